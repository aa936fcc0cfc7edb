// PUF helper data and wrapped keys of a device with a secure device manager, through
// engage: `.puf` and `.wkey` files checked before anything reaches the SDM, helper data
// loaded into or read from the SDM, wrapped keys written to its flash and read back from
// there or from the SDM for a compact certificate of its own.
#include "support/le_words.h"
#include "unified_rig.h"

#include <boost/crc.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

constexpr auto put32 = &le_put32;
constexpr auto crc_of = &crc32_of_bytes;

// The addresses are worked out here and not taken from the code under test. With 0x800000 bytes of
// flash the wrapped key goes to 0x7F0000, the last 64 KiB, and helper data to 0x7E0000, the 64 KiB
// before it.
constexpr u64 FLASH_BYTES = 8ull << 20;  // the rig's 64-Mbit flash
constexpr u64 WKEY_ADDRESS = FLASH_BYTES - 64 * 1024;
constexpr u64 PUF_ADDRESS = FLASH_BYTES - 128 * 1024;
// 227 in decimal, the number that appears in the refusal text of the helper data test.
constexpr u32 CMD_PUF_LOAD_HELPER = 0x0E3;

// A `.puf` file as the format gives it: "DPUF", version 1, flags, record words, the
// record, CRC of every byte before it.
std::vector<u8> puf_file(const std::vector<u32>& record, u32 flags)
{
    std::vector<u8> bytes;
    // The words go out low byte first, so 0x46555044 becomes 44 50 55 46, which reads "DPUF". The
    // header takes 16 bytes and a record of n words gives a file of 4 * (n + 5) bytes.
    for (u32 v : {0x46555044u, 1u, flags, static_cast<u32>(record.size())})
        put32(bytes, v);
    for (u32 w : record)
        put32(bytes, w);
    // The CRC is computed before put32 appends it, so it covers the header and the record but not
    // itself.
    put32(bytes, crc_of(bytes));
    return bytes;
}

// Nothing is added around the words: whatever lets a reader recognise or check a wrapped key has
// to be in what wrap returned.
std::vector<u8> wkey_file(const std::vector<u32>& words)
{
    std::vector<u8> bytes;
    for (u32 w : words)
        put32(bytes, w);
    return bytes;
}

// A compact certificate as the format gives it: "CCRT", version 1, type, subtype, key
// count, per key owner, parent and 8 key words, payload length 0, CRC.
using KEY_WORDS = std::array<u32, 10>;
// The CRC is worked out for whatever fields are passed in, so a certificate with a wrong type or
// key still has a matching one. One key gives 20 + 40 + 8 = 68 bytes, two give 108.
std::vector<u8> ccert_file(u32 type, u32 subtype, const std::vector<KEY_WORDS>& keys)
{
    std::vector<u8> bytes;
    for (u32 v : {0x54524343u, 1u, type, subtype, static_cast<u32>(keys.size())})
        put32(bytes, v);
    for (const KEY_WORDS& key : keys)
        for (u32 w : key)
            put32(bytes, w);
    put32(bytes, 0);
    put32(bytes, crc_of(bytes));
    return bytes;
}

class UnifiedPuf : public testing::Test {
protected:
    // Without the classic and the bypassed device the chain holds the SDM FPGA alone, so it is
    // host[0] here and "device 1" in the messages. Its own file has no flash section, which leaves
    // the PUF and key files as the reason for any flash write.
    UnifiedPuf() : rig(false, false)
    {
        rig.write_sdm_file();
        // The directory carries the test's name, so tests of this fixture do not share files. It
        // is emptied first because several tests check that a file was not created, and a leftover
        // of an aborted run would upset them.
        dir = std::filesystem::path(testing::TempDir()) /
              ("unified_puf_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    ~UnifiedPuf() override { std::filesystem::remove_all(dir); }

    std::string write(const char* name, const std::vector<u8>& bytes)
    {
        const std::string path = (dir / name).string();
        // The temporary stream is closed at the end of the statement, so the bytes are on disk
        // before engage opens the file. An empty vector leaves a file of 0 bytes, which is a
        // different case from a missing one.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    // A file that does not exist reads as an empty vector, so a comparison with real contents
    // fails without a separate check for existence.
    static std::vector<u8> read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Sets up the next engage: the path is the input for PGM_OP_PROGRAM and the file to be created
    // for PGM_OP_EXAMINE. Clearing the recorder limits the texts to that one run. The certificate
    // path is left alone, so a test that sets ccert_path keeps it over later calls.
    void ask(const std::string& path, u32 mask, bool from_flash = false)
    {
        rig.host[0]->sdm().fuse_paths = {path};
        rig.host[0]->sdm().fuse_operation_mask = mask;
        rig.host[0]->sdm().puf_from_flash = from_flash;
        rig.recorder.clear();
    }
    // Counts over the whole command log. ask does not reset it, so a test with earlier runs has to
    // compare against a count it took before.
    u32 commands(u32 command) const
    {
        return static_cast<u32>(std::count(rig.sdm->command_log().begin(), rig.sdm->command_log().end(), command));
    }

    // A key this board's SDM wrapped, stored where the SDM keeps it; its file.
    std::vector<u8> store_wrapped_key(u64 seed)
    {
        // The seed decides whose silicon wraps the key: the board's own puf_seed gives a key its
        // SDM can open, that seed + 1 gives one of another device. Programming succeeds for both,
        // as the key is only stored.
        VB_SDM_PUF silicon(seed, 1);
        const std::vector<u8> file = wkey_file(silicon.wrap({0x0BADF00D, 0xC0FFEE00, 0x12345678}));
        ask(write("stored.wkey", file), PGM_OP_PROGRAM);
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and this method
        // returns the file.
        EXPECT_TRUE(rig.engage()) << testing::PrintToString(rig.recorder.texts());
        return file;
    }
    u32 idcode() const { return static_cast<u32>(rig.sdm->params().idcode); }

    UNIFIED_RIG rig;
    std::filesystem::path dir;
};

TEST_F(UnifiedPuf, ExamineWritesTheDevicesHelperData)
{
    const std::string path = (dir / "device.puf").string();
    ask(path, PGM_OP_EXAMINE);
    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.recorder.texts());
    // The model's helper record, in a file of family 51 (flags bit 0).
    EXPECT_EQ(read(path), puf_file(rig.sdm->puf().helper_record(), 1));
    EXPECT_TRUE(rig.sdm->puf().enrolled());
}

// The same run is made with two well-formed files that differ in the silicon they come from, so
// the second failure comes from the SDM's answer and not from the file checks.
TEST_F(UnifiedPuf, ProgramLoadsHelperDataOnlyIntoItsOwnDevice)
{
    ask(write("own.puf", puf_file(rig.sdm->puf().helper_record(), 1)), PGM_OP_PROGRAM);
    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.recorder.texts());
    EXPECT_EQ(rig.sdm->puf().helper_loads(), 1u);

    const VB_SDM_PUF other(rig.sdm->sdm_params().puf_seed + 1, 1);
    ask(write("other.puf", puf_file(other.helper_record(), 1)), PGM_OP_PROGRAM);
    EXPECT_FALSE(rig.engage());
    EXPECT_THAT(rig.texts_between(),
                testing::ElementsAre("Programming error: The SDM refused command 227: the PUF helper data is not this "
                                     "device's (device 1)",
                                     "Operation failed"));
    // Still the one load of the first run: the refused data did not count as loaded.
    EXPECT_EQ(rig.sdm->puf().helper_loads(), 1u);
}

// With puf_from_flash set, the file goes to the flash as it is. The comparison over file.size()
// bytes shows that header and CRC are stored too, so Examine can give the same file back.
TEST_F(UnifiedPuf, HelperDataKeptInFlash)
{
    const std::vector<u8> file = puf_file(rig.sdm->puf().helper_record(), 0);
    ask(write("kept.puf", file), PGM_OP_PROGRAM, true);
    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.recorder.texts());
    EXPECT_EQ(rig.flash->read_range(PUF_ADDRESS, file.size()), file);
    EXPECT_EQ(rig.sdm->puf().helper_loads(), 0u);  // the flash keeps it; the SDM was not asked

    const std::string back = (dir / "back.puf").string();
    ask(back, PGM_OP_EXAMINE, true);
    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.recorder.texts());
    EXPECT_EQ(read(back), file);
}

// Follows one key through both directions: file to flash, the model opening what is stored there,
// then flash to a new file.
TEST_F(UnifiedPuf, WrappedKeyToFlashAndBack)
{
    // The same silicon as the board's SDM wraps a key: only that device opens it.
    VB_SDM_PUF same(rig.sdm->sdm_params().puf_seed, 1);
    const std::vector<u32> key = {0x10203040, 0x50607080, 0x90A0B0C0, 0xD0E0F000};
    const std::vector<u8> file = wkey_file(same.wrap(key));
    ask(write("device.wkey", file), PGM_OP_PROGRAM);
    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.recorder.texts());
    EXPECT_EQ(rig.flash->read_range(WKEY_ADDRESS, file.size()), file);
    // An SDM that could not open the key would give an empty optional, which does not equal the
    // key. This shows that the stored bytes are usable and not merely identical.
    EXPECT_EQ(rig.sdm->unwrap_stored_key(), std::optional<std::vector<u32>>(key));

    const std::string back = (dir / "back.wkey").string();
    ask(back, PGM_OP_EXAMINE);
    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.recorder.texts());
    EXPECT_EQ(read(back), file);
}

// Nothing was programmed before, so the key sector is still erased. The failed run must not leave
// an output file behind that could be taken for a key.
TEST_F(UnifiedPuf, ExamineOfAnEmptyKeySectorFails)
{
    const std::string back = (dir / "none.wkey").string();
    ask(back, PGM_OP_EXAMINE);
    EXPECT_FALSE(rig.engage());
    EXPECT_THAT(rig.texts_between(), testing::ElementsAre("Programming error: the flash holds no wrapped key (device 1)",
                                                          "Operation failed"));
    EXPECT_FALSE(std::filesystem::exists(back));
}

TEST_F(UnifiedPuf, MalformedFilesAreRefusedBeforeTheSdmSeesThem)
{
    VB_SDM_PUF same(rig.sdm->sdm_params().puf_seed, 1);
    const std::vector<u8> good_wkey = wkey_file(same.wrap({1, 2}));
    const std::vector<u8> good_puf = puf_file(rig.sdm->puf().helper_record(), 1);
    // Both helpers take the bytes by value, so the good files stay intact for the later cases.
    auto spoiled = [](std::vector<u8> bytes, std::size_t at) {
        bytes[at] ^= 0x01;
        return bytes;
    };
    auto cut = [](std::vector<u8> bytes) {
        bytes.resize(bytes.size() - 4);
        return bytes;
    };
    struct CASE {
        const char* name;
        std::vector<u8> bytes;
    };
    // Byte 20 of the `.puf` file lies after the 16-byte header, so its magic, version, flags and
    // length stay right. Cutting 4 bytes keeps whole words, as do the garbage sizes 64 and 60, so
    // an odd length is not what gives these files away. The last case is a sound `.puf` file under
    // the other extension.
    const std::vector<CASE> cases = {
        {"empty.puf", {}},
        {"garbage.puf", std::vector<u8>(64, 0x5A)},
        {"cut.puf", cut(good_puf)},
        {"crc.puf", spoiled(good_puf, 20)},
        {"empty.wkey", {}},
        {"garbage.wkey", std::vector<u8>(60, 0x5A)},
        {"cut.wkey", cut(good_wkey)},
        {"crc.wkey", spoiled(good_wkey, 22)},
        {"puf_as.wkey", good_puf},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write(c.name, c.bytes);
        ask(path, PGM_OP_PROGRAM);
        EXPECT_FALSE(rig.engage());
        EXPECT_THAT(rig.texts_between(), testing::ElementsAre("File " + path + " is corrupted.", "Operation failed"));
    }
    // A missing file has its own text, while an empty one counts as corrupted.
    const std::string missing = (dir / "missing.wkey").string();
    ask(missing, PGM_OP_PROGRAM);
    EXPECT_FALSE(rig.engage());
    EXPECT_THAT(rig.texts_between(),
                testing::ElementsAre("Cannot find " + missing + ". Make sure the file is located at the expected location.",
                                     "Operation failed"));
    // These counts cover all the runs above, the missing file included. The flash is read directly
    // as well: 0xFF is its erased state.
    EXPECT_EQ(commands(CMD_PUF_LOAD_HELPER), 0u);
    EXPECT_EQ(commands(VB_SDM_FPGA_MODEL::CMD_QSPI_WRITE), 0u);
    EXPECT_EQ(rig.flash->read_range(WKEY_ADDRESS, 4), (std::vector<u8>{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(UnifiedPuf, WrappedKeyReadBackByTheSdmForAMadeCertificate)
{
    const std::vector<u8> file = store_wrapped_key(rig.sdm->sdm_params().puf_seed);
    // Taken after the key was stored, so that flash reads made while storing it do not count
    // against the Examine below.
    const u32 flash_reads = commands(VB_SDM_FPGA_MODEL::CMD_QSPI_READ);
    const std::string back = (dir / "back.wkey").string();
    ask(back, PGM_OP_EXAMINE);
    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.recorder.texts());
    EXPECT_EQ(read(back), file);
    // Type 2, subtype 1, one root key of the device: its ID code eight times.
    const u32 id = idcode();
    // No ccert_path is set, so the certificate is one the host made. 0xFFFFFFFF in the parent word
    // marks a root key.
    EXPECT_EQ(rig.sdm->last_wkey_certificate(),
              ccert_file(2, 1, {{id, 0xFFFFFFFFu, id, id, id, id, id, id, id, id}}));
    EXPECT_EQ(commands(VB_SDM_FPGA_MODEL::CMD_QSPI_READ), flash_reads);  // the SDM read it, not the host

    // Kept in flash, the host reads it itself.
    const std::string direct = (dir / "direct.wkey").string();
    // The same request with puf_from_flash set takes the other route, and now the count of flash
    // reads must grow.
    ask(direct, PGM_OP_EXAMINE, true);
    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.recorder.texts());
    EXPECT_EQ(read(direct), file);
    EXPECT_GT(commands(VB_SDM_FPGA_MODEL::CMD_QSPI_READ), flash_reads);
}

// A certificate named by the element takes the place of the made one and reaches the SDM byte for
// byte. Its second key has parent 0, the index of the root before it, and an owner other than the
// ID code.
TEST_F(UnifiedPuf, WrappedKeyReadBackForTheElementsCertificate)
{
    const std::vector<u8> file = store_wrapped_key(rig.sdm->sdm_params().puf_seed);
    const std::vector<u8> cert = ccert_file(2, 7,
                                            {{idcode(), 0xFFFFFFFFu, 1, 2, 3, 4, 5, 6, 7, 8},
                                             {0x4F574E52, 0, 0xA1A2A3A4, 9, 10, 11, 12, 13, 14, 15}});
    rig.host[0]->sdm().ccert_path = write("reader.ccert", cert);
    const std::string back = (dir / "back.wkey").string();
    ask(back, PGM_OP_EXAMINE);
    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.recorder.texts());
    EXPECT_EQ(read(back), file);
    EXPECT_EQ(rig.sdm->last_wkey_certificate(), cert);
}

TEST_F(UnifiedPuf, CertificatesThatCannotReadTheWrappedKeyAreRefusedBeforeTheSdmSeesThem)
{
    // A readable key is in place, so each failure below is due to the certificate alone.
    store_wrapped_key(rig.sdm->sdm_params().puf_seed);
    const u32 id = idcode();
    const KEY_WORDS root{id, 0xFFFFFFFFu, 1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<u8> good = ccert_file(2, 1, {root});
    std::vector<u8> spoiled = good;
    // Byte 20 is the first after the five header words, the low byte of the root's owner. The CRC
    // is not computed again and no longer matches.
    spoiled[20] ^= 0x01;
    std::vector<u8> cut = good;
    cut.resize(cut.size() - 4);
    struct CASE {
        const char* name;
        std::vector<u8> bytes;
    };
    // From type1.ccert on the CRC is right and the contents are at fault: type 1 or 10 where 2 is
    // needed, an owner that differs from the ID code in bit 20, a first key naming parent 0 and so
    // itself, a second key naming parent 1, also itself, and a root with eight zero key words. A
    // parent has to come earlier in the list.
    const std::vector<CASE> cases = {
        {"empty.ccert", {}},
        {"garbage.ccert", std::vector<u8>(64, 0x5A)},
        {"crc.ccert", spoiled},
        {"cut.ccert", cut},
        {"type1.ccert", ccert_file(1, 1, {root})},
        {"decommission.ccert", ccert_file(10, 26, {root})},
        {"other_device.ccert", ccert_file(2, 1, {{id ^ 0x00100000u, 0xFFFFFFFFu, 1, 2, 3, 4, 5, 6, 7, 8}})},
        {"no_root.ccert", ccert_file(2, 1, {{id, 0, 1, 2, 3, 4, 5, 6, 7, 8}})},
        {"later_parent.ccert", ccert_file(2, 1, {root, {id, 1, 1, 2, 3, 4, 5, 6, 7, 8}})},
        {"zero_key.ccert", ccert_file(2, 1, {{id, 0xFFFFFFFFu, 0, 0, 0, 0, 0, 0, 0, 0}})},
    };
    const std::string back = (dir / "back.wkey").string();
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write(c.name, c.bytes);
        rig.host[0]->sdm().ccert_path = path;
        ask(back, PGM_OP_EXAMINE);
        EXPECT_FALSE(rig.engage());
        EXPECT_THAT(rig.texts_between(), testing::ElementsAre("File " + path + " is corrupted.", "Operation failed"));
    }
    const std::string missing = (dir / "missing.ccert").string();
    rig.host[0]->sdm().ccert_path = missing;
    ask(back, PGM_OP_EXAMINE);
    EXPECT_FALSE(rig.engage());
    EXPECT_THAT(rig.texts_between(),
                testing::ElementsAre("Cannot find " + missing + ". Make sure the file is located at the expected location.",
                                     "Operation failed"));
    // Zero over all the runs: each certificate was turned down on the host's side. In the next
    // test the same count is 1.
    EXPECT_EQ(commands(VB_SDM_FPGA_MODEL::CMD_PUF_WKEY_READ), 0u);
    EXPECT_FALSE(std::filesystem::exists(back));
}

// The text is the same as for an empty sector, so the command count is what tells the two apart:
// the SDM was asked once and gave nothing out.
TEST_F(UnifiedPuf, TheSdmGivesOutOnlyAWrappedKeyOfItsOwn)
{
    store_wrapped_key(rig.sdm->sdm_params().puf_seed + 1);  // another device's key in its flash
    const std::string back = (dir / "back.wkey").string();
    ask(back, PGM_OP_EXAMINE);
    EXPECT_FALSE(rig.engage());
    EXPECT_THAT(rig.texts_between(), testing::ElementsAre("Programming error: the flash holds no wrapped key (device 1)",
                                                          "Operation failed"));
    EXPECT_EQ(commands(VB_SDM_FPGA_MODEL::CMD_PUF_WKEY_READ), 1u);
    EXPECT_FALSE(std::filesystem::exists(back));
}

}  // namespace
