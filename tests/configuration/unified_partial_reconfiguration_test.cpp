// Partial reconfiguration through the secure device manager: a region of the running
// base design replaced, and the streams and files the device or the engine refuses.
#include "support/le_words.h"
#include "unified_rig.h"

#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "support/pseudo_random_bytes.h"

#include <boost/crc.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Short names for the shared helpers. put32 appends to the vector it is given, so the order of the
// calls below is the layout of the stream.
constexpr auto crc32_of = &crc32_of_bytes;
constexpr auto put32 = &le_put32;

// A partial stream written from its format: the stream header, then one section of
// kind 3 whose data are the base design's ID, the region's byte offset and the region.
std::vector<u8> partial_stream(u32 idcode, u32 subdevice_id, u32 base_design, u32 offset, const std::vector<u8>& region)
{
    // The section's data are built first because the section header needs their size and CRC.
    std::vector<u8> data;
    put32(data, base_design);
    put32(data, offset);
    data.insert(data.end(), region.begin(), region.end());
    std::vector<u8> out;
    put32(out, 0x4D445344);
    put32(out, 1);
    put32(out, 0);
    put32(out, 1);
    // The CRC is computed over the four words already in the vector, 16 bytes, before its own word
    // is appended.
    put32(out, crc32_of(out));
    // The section header is five words: kind, device ID code, sub-device ID, data size and data
    // CRC. With the 20-byte stream header before it, the data start at byte 40.
    put32(out, 3);
    put32(out, idcode);
    put32(out, subdevice_id);
    // The size leaves out the padding added at the end.
    put32(out, static_cast<u32>(data.size()));
    put32(out, crc32_of(data));
    out.insert(out.end(), data.begin(), data.end());
    // Pads with zeros to whole 4-byte words. A 5-byte region would give 40 + 8 + 5 = 53 bytes,
    // rounded up to 56; a 1024-byte region gives 1072 and needs no padding.
    out.resize((out.size() + 3) & ~std::size_t{3}, 0);
    return out;
}

// The constructor only chooses a name, made unique among live objects by the address in it. The
// file exists once write is called, so a test can leave it missing; the destructor's remove then
// finds nothing, and its result is ignored.
struct TEMP_FILE {
    std::string path;
    explicit TEMP_FILE(const char* extension)
        : path(testing::TempDir() + "unified_pr_" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + extension)
    {
    }
    void write(const std::vector<u8>& bytes) const
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    ~TEMP_FILE() { std::remove(path.c_str()); }
};

// Looked up from the device the rig itself uses, so the streams made here match it.
u32 sdm_idcode() { return PGM_DEVICE_INDEX::lookup_device(UNIFIED_RIG::SDM_DEVICE)->jtag_info().first_idcode(); }

// The base design's ID is the CRC of its fabric data, section 1 of the rig's stream. The tests
// call write_sdm_file first; at() throws if the section is not there.
u32 fabric_crc(const UNIFIED_RIG& rig) { return crc32_of(rig.stream.sections.at(1).data); }

// The configuration asked for by write_sdm_file stays in place. One engage therefore loads the
// base design first and then applies the partial stream to it.
void ask_for_pr(UNIFIED_RIG& rig, const std::string& path)
{
    rig.host[0]->sdm().pr_file = path;
    rig.host[0]->sdm().pr_operation_mask = PGM_OP_PROGRAM;
}

// Searches the log from its beginning, so a command from an earlier run on the same rig counts as
// well.
bool sent(const UNIFIED_RIG& rig, u32 command)
{
    const std::vector<u32>& log = rig.sdm->command_log();
    return std::find(log.begin(), log.end(), command) != log.end();
}

// The region replaced in the configured design; the rest as the base design has it.
TEST(UnifiedPartialReconfiguration, TheRegionOfTheRunningDesignIsReplaced)
{
    for (const char* extension : {".rbf", ".prb"}) {
        SCOPED_TRACE(extension);
        UNIFIED_RIG rig(false, false);
        rig.write_sdm_file();
        const std::vector<u8> region = pseudo_random_bytes(1024, 41);
        const u32 offset = 2048;
        // Built after write_sdm_file, since the base design's ID is taken from the stream that the
        // rig holds by then.
        const std::vector<u8> stream =
            partial_stream(sdm_idcode(), UNIFIED_RIG::SUBDEVICE_ID, fabric_crc(rig), offset, region);
        TEMP_FILE file(extension);
        if (std::string(extension) == ".prb") {
            // Our programming file with the partial stream as its device data.
            PGMIO_PROGRAMMING_FILE pf;
            pf.device_name = UNIFIED_RIG::SDM_DEVICE;
            pf.operation_mask = PGM_OP_PROGRAM;
            // The second argument is the length in bits: 1072 bytes are 8576 bits.
            pf.set_device_data(stream, stream.size() * 8);
            ASSERT_TRUE(pf.write(FIO_PATH(file.path)));
        } else {
            file.write(stream);
        }
        ask_for_pr(rig, file.path);

        ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.recorder.texts());

        // The base design's data with bytes 2048 to 3071 replaced, which is the 1024-byte region
        // at its offset.
        std::vector<u8> expected = rig.stream.sections.at(1).data;
        std::copy(region.begin(), region.end(), expected.begin() + offset);
        EXPECT_EQ(rig.sdm->configuration_memory(), expected);
        EXPECT_TRUE(rig.sdm->user_mode());
        // A partial reconfiguration has a counter of its own and does not add to the full
        // configurations.
        EXPECT_EQ(rig.sdm->configurations(), 1u);
        EXPECT_EQ(rig.sdm->partial_reconfigurations(), 1u);
        EXPECT_THAT(rig.texts_between(), ElementsAre("Successfully performed operation(s)"));
        ASSERT_FALSE(rig.progress.empty());
        EXPECT_EQ(rig.progress.back(), 100u);
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    }
}

// Streams the device refuses leave the running design as it was.
TEST(UnifiedPartialReconfiguration, TheDeviceRefusesStreamsThatDoNotFitItsDesign)
{
    struct CASE {
        const char* name;
        u32 base_delta;  // added to the base design's ID
        u32 offset;
        u32 subdevice_id;
        const char* reason;
    };
    const u32 fabric_bytes = UNIFIED_RIG::FABRIC_BITS / 8;
    // Each case changes one field and keeps the others valid, so the reason in the message can
    // come only from that field. In the second case the 1024-byte region starts 512 bytes before
    // the fabric's end and so runs 512 bytes past it.
    const CASE cases[] = {
        {"another_base_design", 1, 0, UNIFIED_RIG::SUBDEVICE_ID, "the partial bitstream is for another base design"},
        {"region_past_the_fabric", 0, fabric_bytes - 512, UNIFIED_RIG::SUBDEVICE_ID,
         "the partial bitstream's region lies outside the fabric"},
        {"another_sub_device", 0, 0, 0x7777, "the bitstream's sub-device ID does not match the device"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        UNIFIED_RIG rig(false, false);
        rig.write_sdm_file();
        TEMP_FILE file(".rbf");
        file.write(partial_stream(sdm_idcode(), c.subdevice_id, fabric_crc(rig) + c.base_delta, c.offset,
                                  pseudo_random_bytes(1024, 5)));
        ask_for_pr(rig, file.path);

        EXPECT_FALSE(rig.engage());

        EXPECT_THAT(rig.texts_between(),
                    ElementsAre(std::string("Programming error: the SDM refused the partial reconfiguration: ") +
                                    c.reason + " (device 1)",
                                "Operation failed"));
        // The base design was loaded by this same engage, so its full contents must still be there
        // after the refusal.
        EXPECT_EQ(rig.sdm->configuration_memory(), rig.stream.sections.at(1).data);
        EXPECT_TRUE(rig.sdm->user_mode());
        EXPECT_EQ(rig.sdm->partial_reconfigurations(), 0u);
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    }
}

TEST(UnifiedPartialReconfiguration, AnUnconfiguredDeviceTakesNoPartialStream)
{
    UNIFIED_RIG rig(false, false);
    rig.write_sdm_file();
    // This first run configures the device normally, which shows that the rig works before the
    // power cycle takes the design away.
    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.recorder.texts());
    const u32 base = fabric_crc(rig);
    rig.sdm->power_cycle();
    rig.sdm->boot_firmware();
    // Without this the next engage would load the base design again, and the partial stream would
    // find a configured device.
    rig.host[0]->set_operation_mask(0);
    TEMP_FILE file(".rbf");
    // The stream itself is valid for the base design, so the missing configuration is the only
    // ground for refusing it.
    file.write(partial_stream(sdm_idcode(), UNIFIED_RIG::SUBDEVICE_ID, base, 0, pseudo_random_bytes(256, 6)));
    ask_for_pr(rig, file.path);
    rig.recorder.clear();

    EXPECT_FALSE(rig.engage());

    EXPECT_THAT(rig.texts_between(),
                ElementsAre("Programming error: the SDM refused the partial reconfiguration: the device is not "
                            "configured (device 1)",
                            "Operation failed"));
    EXPECT_FALSE(rig.sdm->conf_done());
    // The power cycle cleared the memory, and the refused stream must not have written any of its
    // region there.
    EXPECT_TRUE(std::all_of(rig.sdm->configuration_memory().begin(), rig.sdm->configuration_memory().end(),
                            [](u8 b) { return b == 0; }));
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

// A client error at the partial stream's data chunk: a clear message, nothing changed
// in the running design, nothing held.
TEST(UnifiedPartialReconfiguration, AClientErrorAtTheDataChunkFailsCleanly)
{
    UNIFIED_RIG rig(false, false);
    rig.write_sdm_file();
    TEMP_FILE file(".rbf");
    file.write(
        partial_stream(sdm_idcode(), UNIFIED_RIG::SUBDEVICE_ID, fabric_crc(rig), 0, pseudo_random_bytes(512, 8)));
    ask_for_pr(rig, file.path);
    bool armed = false;
    // The fault is set from the progress callback because the same engage loads the base design
    // first. Set before the run, it could strike one of those scans instead. The armed flag makes
    // sure that it is set only once.
    rig.on_progress = [&](u32) {
        // Reported once the SDM opened the partial stream: the next scan carries its data.
        if (!armed && sent(rig, VB_SDM_FPGA_MODEL::CMD_PR_BEGIN)) {
            armed = true;
            rig.board.faults().fail_call("scx_access_dr", 82, 1);
        }
    };

    EXPECT_FALSE(rig.engage());

    // Proves that the partial stream was opened and the fault was set, so the failure above did
    // not come from an earlier step.
    EXPECT_TRUE(armed);
    EXPECT_THAT(rig.texts_between(),
                ElementsAre("Programming error: Sending to the mailbox failed with JTAG client error 82 (device 1)",
                            "Operation failed"));
    // The chunk that failed left no trace: the memory equals the base design's data, byte for
    // byte.
    EXPECT_EQ(rig.sdm->configuration_memory(), rig.stream.sections.at(1).data);
    EXPECT_EQ(rig.sdm->partial_reconfigurations(), 0u);
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

// Files that cannot be a partial stream: the reason, false, and nothing of them sent.
TEST(UnifiedPartialReconfiguration, UnusableFilesAreRefusedBeforeTheSdmSeesThem)
{
    struct CASE {
        const char* name;
        std::vector<u8> bytes;  // none: the file does not exist
        bool exists;
        const char* message;    // before the path
        const char* after;      // after the path
    };
    // The last file has 5 bytes, which is not a whole number of 4-byte words. The missing file
    // gets another message than the two that exist but cannot be used.
    const CASE cases[] = {
        {"missing", {}, false, "Cannot find ", ". Make sure the file is located at the expected location."},
        {"empty", {}, true, "File ", " is corrupted."},
        {"odd_sized", {1, 2, 3, 4, 5}, true, "File ", " is corrupted."},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        UNIFIED_RIG rig(false, false);
        rig.write_sdm_file();
        TEMP_FILE file(".rbf");
        // Otherwise the name stays without a file, which is the missing case.
        if (c.exists)
            file.write(c.bytes);
        ask_for_pr(rig, file.path);

        EXPECT_FALSE(rig.engage());

        EXPECT_THAT(rig.texts_between(), ElementsAre(c.message + file.path + c.after, "Operation failed"));
        EXPECT_FALSE(sent(rig, VB_SDM_FPGA_MODEL::CMD_PR_BEGIN));
        // The base design is loaded even though the partial file is unusable: the engage fails as
        // a whole, but the configuration the element also asked for is in place.
        EXPECT_EQ(rig.sdm->configuration_memory(), rig.stream.sections.at(1).data);
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    }
}

}  // namespace
