// Certificates of a device with a secure device manager: the debug certificate made
// from the device's UID and challenge and sent back, compact certificates applied and
// read, device information and attestation files. Every file is compared with an image
// encoded here from the formats' layout and the model's own state.
#include "support/le_words.h"
#include "unified_rig.h"

#include "support/pseudo_random_bytes.h"

#include <boost/crc.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

// Turns a list of words into the bytes of a file. Expected images and wrongly filled files both go
// through it, so they differ from each other only in their words.
constexpr auto file_of = &le_words_with_crc;

using ::testing::ElementsAre;
using ::testing::StartsWith;

constexpr u32 FIRST_CERT_COMMAND = 0x060, LAST_CERT_COMMAND = 0x069;

// Gives a length word followed by the characters, four to a word with the first in the lowest byte
// and zeros in the rest of the last word. "payload!!" becomes 9, 0x6C796170, 0x2164616F,
// 0x00000021; an empty text becomes the single word 0.
std::vector<u32> text_words(const std::string& text)
{
    std::vector<u32> words{static_cast<u32>(text.size())};
    words.resize(1 + (text.size() + 3) / 4, 0);
    // The cast through u8 keeps a character above 0x7F from being sign-extended over the other
    // bytes of its word.
    for (std::size_t k = 0; k < text.size(); ++k)
        words[1 + k / 4] |= u32{static_cast<u8>(text[k])} << (8 * (k % 4));
    return words;
}

// A path that cannot be opened gives an empty vector and no error, so tests that expect no file
// ask exists() instead.
std::vector<u8> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so it is flushed and closed when the statement ends, before the
// programmer opens the file.
void write_file(const std::string& path, const std::vector<u8>& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A directory of its own per test, removed afterwards.
struct TEMP_DIR {
    std::filesystem::path path;
    // Takes its name from the running test, so it can only be made inside a test body. Directories
    // made one after the other in a loop share one path, which works because each is removed
    // before the next is made.
    TEMP_DIR()
        : path(std::filesystem::path(testing::TempDir()) /
               ("unified_certs_" + std::to_string(::getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name()))
    {
        // Clears what an earlier run with the same process id may have left; several tests count
        // the files in here or expect none.
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TEMP_DIR() { std::filesystem::remove_all(path); }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// A compact certificate's body as the format gives it: type, subtype, keys (owner,
// parent, 8 key words), payload bytes and words.
struct CCERT {
    u32 type = 2, subtype = 2;
    std::vector<std::array<u32, 10>> keys;
    std::string payload = "payload!!";
    // Three leading words, ten for each key, then the payload with its length. The certificates of
    // ccert_for() have two keys and a payload of 9 bytes: 3 + 20 + 4 = 27 words.
    std::vector<u32> body() const
    {
        std::vector<u32> words{type, subtype, static_cast<u32>(keys.size())};
        for (const auto& key : keys)
            words.insert(words.end(), key.begin(), key.end());
        const std::vector<u32> p = text_words(payload);
        words.insert(words.end(), p.begin(), p.end());
        return words;
    }
    // Puts two header words before the body. The device model holds the body without them, so
    // tests compare a held certificate with body() and a file with file().
    std::vector<u8> file() const
    {
        std::vector<u32> words{0x54524343, 1};
        const std::vector<u32> b = body();
        words.insert(words.end(), b.begin(), b.end());
        return file_of(words);
    }
};

// A chain rooted at the device: the root, then a key vouched for by it.
CCERT ccert_for(const UNIFIED_RIG& rig, u32 type, u32 subtype)
{
    CCERT c;
    c.type = type;
    c.subtype = subtype;
    const u32 idcode = static_cast<u32>(rig.sdm->params().idcode);
    // The root's owner word is the ID code of this rig's device, so a certificate has to be made
    // from the rig it is meant for. Its parent word 0xFFFFFFFF marks that no key stands above it.
    c.keys.push_back({idcode, 0xFFFFFFFFu, 0x01020304, 0x05060708, 9, 10, 11, 12, 13, 14});
    // Parent 0 is the index of the root key. A parent has to come earlier in the list, which one
    // of the refused cases below breaks.
    c.keys.push_back({0x4F574E52, 0, 0xA1A2A3A4, 0xB1B2B3B4, 1, 2, 3, 4, 5, 6});
    return c;
}

// The SDM running its firmware, the element asking for `path` with `ops`; no
// configuration ahead of it.
void ask(UNIFIED_RIG& rig, const std::string& path, u32 ops)
{
    rig.sdm->boot_firmware();
    rig.host[0]->set_operation_mask(0);
    // Assigned and not appended, so a second ask() on the same rig still leaves one path.
    rig.host[0]->sdm().fuse_paths = {path};
    rig.host[0]->sdm().fuse_operation_mask = ops;
}

// Counts the logged commands from the first to the last certificate command, both included. Tests
// of bad files expect 0, which shows that the host refused the file without asking the device.
u32 cert_commands(const UNIFIED_RIG& rig)
{
    return static_cast<u32>(std::count_if(rig.sdm->command_log().begin(), rig.sdm->command_log().end(), [](u32 c) {
        return c >= FIRST_CERT_COMMAND && c <= LAST_CERT_COMMAND;
    }));
}

// ---- the debug certificate ----

std::vector<u8> expected_debug_cert(const VB_SDM_ATTESTATION& device)
{
    std::vector<u32> words{0x54524344, 1, 0x1000000};
    const std::vector<u32> title = text_words("unsigned HPS debug certificate");
    words.insert(words.end(), title.begin(), title.end());
    // UID and challenge each come after their own word count, so a reader can tell where one ends
    // and the other starts; three UID words are preceded by a 3.
    words.push_back(static_cast<u32>(device.uid.size()));
    words.insert(words.end(), device.uid.begin(), device.uid.end());
    words.push_back(static_cast<u32>(device.challenge.size()));
    words.insert(words.end(), device.challenge.begin(), device.challenge.end());
    return file_of(words);
}

TEST(UnifiedCerts, ExamineWritesTheDeviceUidAndChallengeAndTheCertificateOpensDebugOnce)
{
    TEMP_DIR dir;
    const std::string path = dir / "debug.cert";
    UNIFIED_RIG rig(false, false);
    rig.sdm->attestation().uid = {0xDEADBEEF, 0x00C0FFEE, 0x12345678};
    ask(rig, path, PGM_OP_EXAMINE);

    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.recorder.texts());
    EXPECT_THAT(rig.texts_between(), ElementsAre("Successfully performed operation(s)"));
    // Has to come before the certificate is sent back: the expected image is made from the model's
    // present challenge, which is renewed once the certificate is accepted.
    EXPECT_EQ(read_file(path), expected_debug_cert(rig.sdm->attestation()));
    EXPECT_FALSE(rig.sdm->attestation().hps_debug_enabled);
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();

    // Sent back (signed elsewhere; nothing here checks a signature), it opens the debug port.
    rig.recorder.clear();
    // The file that examine wrote is now the input, under the same path.
    ask(rig, path, PGM_OP_PROGRAM);
    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.recorder.texts());
    EXPECT_TRUE(rig.sdm->attestation().hps_debug_enabled);

    // The device renewed its challenge: the same certificate is refused.
    rig.sdm->attestation().hps_debug_enabled = false;
    rig.recorder.clear();
    // Without a new ask() the path and the operation stay as they were, so the very same file goes
    // out again.
    EXPECT_FALSE(rig.engage());
    EXPECT_THAT(rig.texts_between(),
                ElementsAre("Programming error: the SDM refused the certificate: it is not for this device's UID and "
                            "current challenge (device 1)",
                            "Operation failed"));
    // The flag was cleared before this attempt, so false here means that the refused certificate
    // did not open the port again.
    EXPECT_FALSE(rig.sdm->attestation().hps_debug_enabled);
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

TEST(UnifiedCerts, AUidOrChallengePacketWithoutDataIsAnErrorAndNoFile)
{
    const std::vector<std::pair<u32, std::vector<u32>>> cases = {
        {11, {}},                  // no words at all
        {12, {}},
        {11, {0x0000000B}},        // the header word only
        {12, {0x0000000C}},
    };
    for (const auto& [packet, words] : cases) {
        SCOPED_TRACE(packet);
        TEMP_DIR dir;
        const std::string path = dir / "debug.cert";
        UNIFIED_RIG rig(false, false);
        // Only this one packet is replaced, so each case shows that lacking either the UID or the
        // challenge is enough to fail.
        rig.sdm->attestation().packet_override[packet] = words;
        ask(rig, path, PGM_OP_EXAMINE);

        EXPECT_FALSE(rig.engage());

        EXPECT_THAT(rig.texts_between(),
                    ElementsAre("Programming error: device 1 gave no UID or no challenge", "Operation failed"));
        // The host may create the file only when it has both values; a failed examine must not
        // leave a partial certificate behind.
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    }
}

TEST(UnifiedCerts, ABadCertificateFileIsRefusedBeforeTheSdmSeesIt)
{
    // Used only for its device state, from which a well-formed certificate is made; the truncated
    // and the damaged case start from that.
    UNIFIED_RIG reference(false, false);
    const std::vector<u8> good = expected_debug_cert(reference.sdm->attestation());
    struct CASE {
        const char* name;
        std::function<std::vector<u8>()> bytes;  // null: no file
        const char* message;
    };
    // The last three cases are encoded like a good file and wrong only in their words. In the
    // longest one the title length is 0, one UID word is 5, one challenge word is 6, and the final
    // 7 belongs to nothing.
    const CASE cases[] = {
        {"missing", nullptr, "Cannot find "},
        {"empty", [] { return std::vector<u8>{}; }, "File "},
        {"truncated", [&] { return std::vector<u8>(good.begin(), good.begin() + 20); }, "File "},
        {"damaged", [&] { auto b = good; b[40] ^= 1; return b; }, "File "},
        {"not_a_certificate", [] { return file_of({0x11111111, 1, 0, 0, 1, 5, 1, 6}); }, "File "},
        {"no_uid", [] { return file_of({0x54524344, 1, 0, 0, 0, 1, 6}); }, "File "},
        {"bytes_after_the_challenge", [] { return file_of({0x54524344, 1, 0, 0, 1, 5, 1, 6, 7}); }, "File "},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        TEMP_DIR dir;
        const std::string path = dir / "signed.cert";
        // An empty function stands for an absent file: nothing is written, and the directory was
        // just cleared, so the path does not exist.
        if (c.bytes)
            write_file(path, c.bytes());
        UNIFIED_RIG rig(false, false);
        ask(rig, path, PGM_OP_PROGRAM);

        EXPECT_FALSE(rig.engage());

        const std::vector<std::string> texts = rig.texts_between();
        ASSERT_EQ(texts.size(), 2u) << testing::PrintToString(texts);
        EXPECT_THAT(texts[0], StartsWith(c.message));
        // With a file present the whole text is known and compared; without one only the start is.
        if (c.bytes) {
            EXPECT_EQ(texts[0], "File " + path + " is corrupted.");
        }
        EXPECT_EQ(texts[1], "Operation failed");
        EXPECT_EQ(cert_commands(rig), 0u);
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    }
}

TEST(UnifiedCerts, AClientErrorAtAResponsePollFailsClearly)
{
    TEMP_DIR dir;
    UNIFIED_RIG rig(false, false);
    ask(rig, dir / "debug.cert", PGM_OP_EXAMINE);
    // Scan 1 sends the first packet's request, scan 2 polls for its answer.
    rig.board.faults().fail_call("scx_access_dr", 82, 2);

    EXPECT_FALSE(rig.engage());

    // The injected error code 82 has to come back in the text, so the user sees the client's error
    // and not a later consequence of it.
    EXPECT_THAT(rig.texts_between(),
                ElementsAre("Programming error: Reading the mailbox failed with JTAG client error 82 (device 1)",
                            "Operation failed"));
    EXPECT_FALSE(std::filesystem::exists(dir / "debug.cert"));
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

// ---- compact certificates ----

TEST(UnifiedCerts, ACompactCertificateIsAppliedAsTheFileGivesIt)
{
    TEMP_DIR dir;
    const std::string path = dir / "rma.ccert";
    UNIFIED_RIG rig(false, false);
    const CCERT cert = ccert_for(rig, 2, 2);
    write_file(path, cert.file());
    ask(rig, path, PGM_OP_PROGRAM);
    // Asks for a volatile application. The checks below expect the held certificate to be marked
    // so and fuse row 7 to stay at 0.
    rig.host[0]->sdm().volatile_program = true;

    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.recorder.texts());

    // Stops the test when nothing is held under type 2, because at() on the next line would throw.
    ASSERT_TRUE(rig.sdm->attestation().compact_certs.contains(2));
    const VB_SDM_ATTESTATION::COMPACT_CERT& held = rig.sdm->attestation().compact_certs.at(2);
    EXPECT_EQ(held.subtype, 2u);
    EXPECT_EQ(held.body, cert.body());
    EXPECT_TRUE(held.is_volatile);
    EXPECT_EQ(rig.sdm->fuse_row(7), 0u);
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

TEST(UnifiedCerts, ADecommissionCertificateBlowsItsFuseOnce)
{
    TEMP_DIR dir;
    const std::string path = dir / "decommission.ccert";
    UNIFIED_RIG rig(false, false);
    // Type 10 with subtype 26 is the decommission pair; accepting it sets fuse row 7, unlike the
    // volatile certificate of the test before.
    write_file(path, ccert_for(rig, 10, 26).file());
    ask(rig, path, PGM_OP_PROGRAM);

    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.recorder.texts());
    EXPECT_EQ(rig.sdm->fuse_row(7), 1u);

    // Drops the texts of the first engage, so the comparison below sees only those of the second.
    // The request itself is unchanged.
    rig.recorder.clear();
    EXPECT_FALSE(rig.engage());
    EXPECT_THAT(rig.texts_between(),
                ElementsAre("Programming error: the SDM refused the compact certificate (device 1)", "Operation failed"));
    EXPECT_EQ(rig.sdm->fuse_row(7), 1u);
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

TEST(UnifiedCerts, BadCompactCertificatesAreRefusedBeforeTheSdmSeesThem)
{
    struct CASE {
        const char* name;
        // Takes the rig because the root key carries the ID code of its device.
        std::function<std::vector<u8>(const UNIFIED_RIG&)> bytes;  // null: no file
        u32 element_type;  // the host's compact-certificate type (0: read from the file)
        std::string message;  // "%s": the path
    };
    // The inner lambda copies type and subtype. They are parameters of the outer call and gone by
    // the time a case runs, so references to them would dangle.
    auto with = [](u32 type, u32 subtype) {
        return [=](const UNIFIED_RIG& rig) { return ccert_for(rig, type, subtype).file(); };
    };
    const std::string corrupted = "File %s is corrupted.";
    const std::string invalid = "Invalid .ccert input file '%s'. The file is corrupted or not supported for program "
                                "operation on target device.";
    // Two messages are told apart. A file wrong in itself counts as corrupted, even when the host
    // asked for type 10. A well-formed file gets the invalid message when its own type or the
    // host's is 10 but it does not hold the pair 10 and 26.
    const CASE cases[] = {
        {"missing", nullptr, 0, "Cannot find %s. Make sure the file is located at the expected location."},
        {"empty", [](const UNIFIED_RIG&) { return std::vector<u8>{}; }, 0, corrupted},
        {"type_0", with(0, 2), 0, corrupted},
        {"type_above_the_range", with(0x42444351, 2), 0, corrupted},
        {"subtype_0", with(2, 0), 0, corrupted},
        {"subtype_42", with(2, 42), 0, corrupted},
        {"foreign_root",
         [](const UNIFIED_RIG& rig) {
             CCERT c = ccert_for(rig, 2, 2);
             c.keys[0][0] = 0x0BADC0DE;
             return c.file();
         },
         0, corrupted},
        {"parent_after_the_key",
         [](const UNIFIED_RIG& rig) {
             CCERT c = ccert_for(rig, 2, 2);
             // The second key now names index 1, itself, as its parent, so nothing leads from it
             // to the root.
             c.keys[1][1] = 1;
             return c.file();
         },
         0, corrupted},
        {"damaged",
         [](const UNIFIED_RIG& rig) {
             // Changed after encoding: the words that went into the file were right, and only the
             // stored bytes are not.
             std::vector<u8> b = ccert_for(rig, 2, 2).file();
             b[30] ^= 0x80;
             return b;
         },
         0, corrupted},
        {"decommission_type_other_subtype", with(10, 25), 0, invalid},
        {"decommission_asked_other_type", with(3, 26), 10, invalid},
        {"decommission_asked_bad_chain",
         [](const UNIFIED_RIG& rig) {
             CCERT c = ccert_for(rig, 10, 26);
             // The root gets parent 0 in place of 0xFFFFFFFF, while type and subtype stay the
             // decommission pair, so only the chain is wrong.
             c.keys[0][1] = 0;
             return c.file();
         },
         10, corrupted},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        TEMP_DIR dir;
        const std::string path = dir / "c.ccert";
        UNIFIED_RIG rig(false, false);
        if (c.bytes)
            write_file(path, c.bytes(rig));
        ask(rig, path, PGM_OP_PROGRAM);
        // Zero leaves the type to the file; 10 makes the host insist on a decommission certificate
        // whatever the file says.
        rig.host[0]->sdm().ccert_type = c.element_type;

        EXPECT_FALSE(rig.engage());

        std::string message = c.message;
        // Every message in the table needs its "%s": without one find() returns npos and replace()
        // throws.
        message.replace(message.find("%s"), 2, path);
        EXPECT_THAT(rig.texts_between(), ElementsAre(message, "Operation failed"));
        // The refusal has to come before any command, so the log, the fuse row and the held
        // certificates all stay untouched.
        EXPECT_EQ(cert_commands(rig), 0u);
        EXPECT_EQ(rig.sdm->fuse_row(7), 0u);
        EXPECT_TRUE(rig.sdm->attestation().compact_certs.empty());
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    }
}

TEST(UnifiedCerts, ExamineWritesTheCompactCertificateTheDeviceHolds)
{
    for (const u32 type : {3u, 10u}) {
        SCOPED_TRACE(type);
        TEMP_DIR dir;
        const std::string path = dir / "held.ccert";
        UNIFIED_RIG rig(false, false);
        const CCERT held = ccert_for(rig, type, type == 10 ? 26 : 5);
        // Put straight into the model, so the examine is tested without a program operation before
        // it.
        rig.sdm->attestation().compact_certs[type] = {type, held.subtype, held.body(), false};
        ask(rig, path, PGM_OP_EXAMINE);
        rig.host[0]->sdm().ccert_type = type;

        ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.recorder.texts());

        // The model holds only the body; the header words in front have to be added by the host.
        EXPECT_EQ(read_file(path), held.file());
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    }
}

// The read-back of a decommission certificate names its fuse whole: bank, row and the
// one row it spans (the last row of the security bank, row 7 of the model).
TEST(UnifiedCerts, ExamineOfADecommissionCertificateNamesItsFuseRow)
{
    TEMP_DIR dir;
    const std::string path = dir / "held.ccert";
    UNIFIED_RIG rig(false, false);
    MESSAGE_RECORDER debug(true);
    const CCERT held = ccert_for(rig, 10, 26);
    rig.sdm->attestation().compact_certs[10] = {10, held.subtype, held.body(), false};
    ask(rig, path, PGM_OP_EXAMINE);
    rig.host[0]->sdm().ccert_type = 10;

    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.recorder.texts());

    const std::vector<std::string> lines = debug.debug_lines();
    // Searched in two pieces because the bank number stands between them and is left open here.
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& line) {
                               return line.find("decommission fuse: bank ") != std::string::npos &&
                                      line.find(", row 7, 1 row(s)") != std::string::npos;
                           }),
              lines.end())
        << testing::PrintToString(lines);
}

TEST(UnifiedCerts, ExamineOfACompactCertificateTheDeviceLacksFailsWithoutAFile)
{
    TEMP_DIR dir;
    const std::string path = dir / "none.ccert";
    UNIFIED_RIG rig(false, false);
    ask(rig, path, PGM_OP_EXAMINE);
    // Nothing was put into the model, so any type would do; the message has to name the one asked
    // for.
    rig.host[0]->sdm().ccert_type = 4;

    EXPECT_FALSE(rig.engage());

    EXPECT_THAT(rig.texts_between(),
                ElementsAre("Programming error: the device holds no compact certificate of type 4 (device 1)",
                            "Operation failed"));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

// ---- device information ----

TEST(UnifiedCerts, DeviceInformationIsWrittenAsTheDeviceGivesIt)
{
    TEMP_DIR dir;
    const std::string path = dir / "device.info";
    UNIFIED_RIG rig(false, false);
    // Three packets of 2, 0 and 21 words. The empty one in the middle shows that a packet without
    // data keeps its place in the file and does not end the list.
    rig.sdm->attestation().device_info = {{0x00010001, 0xCAFEF00D}, {}, {0x00030003, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
                                                                        11, 12, 13, 14, 15, 16, 17, 18, 19, 20}};
    ask(rig, path, PGM_OP_EXAMINE);
    rig.host[0]->sdm().read_device_info = true;

    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.recorder.texts());

    // Three header words, the last being the number of packets, then each packet after its word
    // count: 3 + (1 + 2) + (1 + 0) + (1 + 21) = 29 words.
    std::vector<u32> words{0x49564444, 1, 3};
    for (const std::vector<u32>& packet : rig.sdm->attestation().device_info) {
        words.push_back(static_cast<u32>(packet.size()));
        words.insert(words.end(), packet.begin(), packet.end());
    }
    EXPECT_EQ(read_file(path), file_of(words));
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

TEST(UnifiedCerts, ADeviceWithoutInformationGivesAnErrorAndNoFile)
{
    TEMP_DIR dir;
    const std::string path = dir / "device.info";
    UNIFIED_RIG rig(false, false);
    ask(rig, path, PGM_OP_EXAMINE);
    rig.host[0]->sdm().read_device_info = true;

    EXPECT_FALSE(rig.engage());

    EXPECT_THAT(rig.texts_between(),
                ElementsAre("Programming error: device 1 gave no device information", "Operation failed"));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

// ---- attestation ----

void ask_attestation(UNIFIED_RIG& rig, const std::string& path, u32 flow, u32 types)
{
    // The operation is program in all attestation tests, also where files are written; the flow
    // number selects what happens. They use 0 for a reload, 1 for certificate files, 2 for the URL
    // list and 3 for a number without an operation.
    ask(rig, path, PGM_OP_PROGRAM);
    rig.host[0]->sdm().run_attestation = true;
    rig.host[0]->sdm().attestation_flow = flow;
    rig.host[0]->sdm().attestation_cert_types = types;
}

TEST(UnifiedCerts, ExamineWritesOneFilePerCertificateAndUnknownTypesDoNotCollide)
{
    TEMP_DIR dir;
    UNIFIED_RIG rig(false, false);
    auto& certs = rig.sdm->attestation().attestation_certs;
    certs[0x1] = pseudo_random_bytes(700, 1);
    certs[0x10] = pseudo_random_bytes(1200, 2);
    certs[0x100] = pseudo_random_bytes(33, 3);
    certs[0x200] = pseudo_random_bytes(34, 4);
    certs[0x60000000] = pseudo_random_bytes(64, 5);
    // This type has two bits set but stands for one certificate, so the mask cannot be split into
    // single bits there: one file is expected for it.
    certs[0x2] = pseudo_random_bytes(10, 6);  // not asked for
    ask_attestation(rig, dir / "a.der", 1, 0x1 | 0x10 | 0x100 | 0x200 | 0x60000000);

    ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.recorder.texts());

    // The suffix goes between the stem and the extension of the path asked for. A type with a name
    // of its own gets that name, another its number in eight hex digits, which keeps 0x100 and
    // 0x200 in separate files.
    EXPECT_EQ(read_file(dir / "a_firmware.der"), certs[0x1]);
    EXPECT_EQ(read_file(dir / "a_alias.der"), certs[0x10]);
    EXPECT_EQ(read_file(dir / "a_0x00000100.der"), certs[0x100]);
    EXPECT_EQ(read_file(dir / "a_0x00000200.der"), certs[0x200]);
    EXPECT_EQ(read_file(dir / "a_msft_device_id_csr.der"), certs[0x60000000]);
    EXPECT_FALSE(std::filesystem::exists(dir / "a_deviceid_self.der"));
    // Exactly the five types asked for: the held type 0x2 must not appear under any name.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 5);
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

TEST(UnifiedCerts, ExamineOfCertificatesTheDeviceLacksFailsWithoutFiles)
{
    TEMP_DIR dir;
    UNIFIED_RIG rig(false, false);
    // The device does hold a certificate, only not of the type asked for, so the error must depend
    // on the request and not on an empty store.
    rig.sdm->attestation().attestation_certs[0x2] = pseudo_random_bytes(10, 6);
    ask_attestation(rig, dir / "a.der", 1, 0x1);

    EXPECT_FALSE(rig.engage());

    EXPECT_THAT(rig.texts_between(),
                ElementsAre("Programming error: the device holds none of the attestation certificates asked for "
                            "(device 1)",
                            "Operation failed"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 0);
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

TEST(UnifiedCerts, TheUrlListAndAReload)
{
    {
        TEMP_DIR dir;
        UNIFIED_RIG rig(false, false);
        rig.sdm->attestation().urls = {"https://certs.example/a/1", "https://certs.example/b/2"};
        ask_attestation(rig, dir / "urls.txt", 2, 0);

        ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.recorder.texts());

        const std::vector<u8> text = read_file(dir / "urls.txt");
        // Each URL ends with a line feed, the last one too.
        EXPECT_EQ(std::string(text.begin(), text.end()), "https://certs.example/a/1\nhttps://certs.example/b/2\n");
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    }
    {
        TEMP_DIR dir;
        UNIFIED_RIG rig(false, false);
        ask_attestation(rig, dir / "a.der", 0, 0x11);

        ASSERT_TRUE(rig.engage()) << testing::PrintToString(rig.recorder.texts());

        EXPECT_EQ(rig.sdm->attestation().reloads, 1u);
        // The mask reaches the device unchanged: 0x11 is types 0x1 and 0x10 in one reload.
        EXPECT_EQ(rig.sdm->attestation().last_reload_types, 0x11u);
        // A reload brings nothing back, so the path given with the request stays unused.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 0);
    }
    {
        // A flow the engine has no operation for does nothing at the device.
        TEMP_DIR dir;
        UNIFIED_RIG rig(false, false);
        ask_attestation(rig, dir / "a.der", 3, 0x11);
        // The result is left open; what counts is that no certificate command went out and no
        // session stayed held.
        rig.engage();
        EXPECT_EQ(cert_commands(rig), 0u);
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    }
}

}  // namespace
