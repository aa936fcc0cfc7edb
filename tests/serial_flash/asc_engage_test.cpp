// The active-serial road through the board: a configuration flash on the cable's
// active-serial pins programmed, verified, blank-checked and examined, its registers
// set up, its protection and failures handled, the pins always given back.
#include "asc_rig.h"

#include "engine/dorv_messages.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgmio_bitfield.h"
#include "prog_fileio/pgmio_sram_image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

namespace {

// Runs whole programming operations on a test board and judges them by what they leave behind: the
// flash's bytes, registers and operation counters, the message texts and the state of the pins. A
// test builds an ASC_RIG from a part and a device name, arranges faults, settings or register
// contents, hands it a file made from an image, and then calls engage, which does the complete
// run. Everything that should influence a run therefore has to be in place before engage, or be
// changed from the progress callback while it runs.
constexpr u64 MBIT = 1024 * 1024 / 8;  // bytes per Mbit
constexpr u32 PV = PGM_OP_PROGRAM | PGM_OP_VERIFY;
const std::string SUCCEEDED = "Successfully performed operation(s)";
const std::string FAILED = "Operation failed";

// Searching backwards from position 0 can match only at the very start, so the rest of a long
// string is not scanned.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The configuration stream the FPGA reads from its flash: sync, length, options,
// payload and CRC words, least significant bit first (as the image holds it).
std::vector<u8> configuration_stream(const std::vector<u8>& payload, u32 n_bits)
{
    std::vector<u8> s;
    auto word = [&s](u32 w) {
        // Low byte first, whatever the host's own byte order: 0x12345678 goes out as 78 56 34 12.
        for (int i = 0; i < 4; ++i)
            s.push_back(static_cast<u8>(w >> (8 * i)));
    };
    word(PGMIO_SRAM_SYNC_WORD);
    word(n_bits);
    word(0);
    s.insert(s.end(), payload.begin(), payload.end());
    // The CRC covers the payload alone, not the three words before it. The payload must hold at
    // least n_bits bits, since that many are read from it. The finished stream is 16 bytes longer
    // than the payload.
    word(pgmio_sram_crc32_bits(payload.data(), n_bits));
    return s;
}

}  // namespace

// The full good run, from the erase to the FPGA loading itself. The other tests check one aspect
// each; this one also pins the exact number and order of the messages.
TEST_F(ASC_TEST, Mode3ProgramsAndVerifiesA64MbitFlashAndTheFpgaStartsFromIt)
{
    ASC_RIG rig("VANQS64", "ASC-S64");
    std::vector<u8> image = ASC_RIG::make_image(64 * MBIT, 300000, 7);
    const std::vector<u8> payload = ASC_RIG::make_image(ASC_RIG::FPGA_CONFIG_BITS / 8, ASC_RIG::FPGA_CONFIG_BITS / 8, 8);
    const std::vector<u8> stream = configuration_stream(payload, ASC_RIG::FPGA_CONFIG_BITS);
    // The stream replaces the front of the image without changing its size. It has to stay within
    // the first 300000 bytes, or the page count expected at the end no longer holds.
    std::copy(stream.begin(), stream.end(), image.begin());
    ASSERT_TRUE(rig.set_file(ASC_RIG::make_file("ASC-S64", PV, image)));
    EXPECT_TRUE(rig.engage());

    const auto texts = rig.recorder.texts();
    ASSERT_EQ(texts.size(), 8u);
    EXPECT_TRUE(starts_with(texts[0], "Started Programmer operation at "));
    // The ID message is expected twice, here and as the sixth text, because the end of the run
    // identifies the flash again.
    EXPECT_EQ(texts[1], "Device 1 silicon ID is 0x16");
    EXPECT_EQ(texts[2], "Erasing ASP configuration device(s)");
    EXPECT_EQ(texts[3], "Programming device 1");
    EXPECT_EQ(texts[4], "Performing verification on device 1");
    EXPECT_EQ(texts[5], "Device 1 silicon ID is 0x16");
    EXPECT_EQ(texts[6], SUCCEEDED);
    EXPECT_TRUE(starts_with(texts[7], "Ended Programmer operation at "));
    ASSERT_FALSE(rig.progress.empty());
    EXPECT_EQ(rig.progress.back(), 100u);

    EXPECT_EQ(rig.read_back(image.size()), image);
    EXPECT_TRUE(rig.cable_released());
    // The pins are taken once for the whole run, and no exchange may reach the flash while they
    // are released.
    EXPECT_EQ(rig.port->takes(), 1u);
    EXPECT_EQ(rig.port->exchanges_while_released(), 0u);
    EXPECT_EQ(rig.fpga->flash_configurations(), 1u) << "the FPGA read its flash when the pins came back";
    EXPECT_TRUE(rig.fpga->conf_done());
    // Only the payload ends up in the configuration memory; the sync, length, option and CRC words
    // do not.
    EXPECT_EQ(rig.fpga->configuration_memory(), payload);
    // Every sector of the image is erased; blank pages are not programmed.
    EXPECT_EQ(rig.flash->counters().sector_erases, image.size() / 65536);
    // Rounded up to whole 256-byte pages: 300000 / 256 is 1171.9, so 1172 programs. The erase
    // count above is 8388608 / 65536 = 128 sectors, far more than the data alone would need.
    EXPECT_EQ(rig.flash->counters().page_programs, (300000 + 255) / 256);
}

// Parts above 16 MB, where a three-byte address ends at 0xFFFFFF. The 4096 data bytes straddle
// that limit, 2048 on each side, so an address cut to 24 bits would show up in the read-back. The
// flash must also be returned to three-byte addressing.
TEST_F(ASC_TEST, FourByteParts)
{
    struct CASE {
        const char* part;
        const char* device;
        bool bank_register;
    };
    for (const CASE& c : {CASE{"MX25Z256", "ASC-M256", false}, CASE{"S25FLZ256", "ASC-P256", true}}) {
        SCOPED_TRACE(c.part);
        ASC_RIG rig(c.part, c.device);
        // The image reaches past 16 MB: those bytes need 32-bit addresses.
        const std::vector<u8> image = ASC_RIG::make_image(256 * MBIT, 4096, 3, 0x1000000 - 2048);
        ASSERT_TRUE(rig.set_file(ASC_RIG::make_file(c.device, PV, image)));
        EXPECT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
        EXPECT_EQ(rig.read_back(image.size()), image);
        EXPECT_FALSE(rig.flash->four_byte_mode()) << "left in 3-byte addressing";
        EXPECT_TRUE(rig.cable_released());
    }
}

// The same file is run against a flash whose register is wrong and one whose register already
// holds the wanted value. Both must end with 0xAFEE, but the second without a single register
// write.
TEST_F(ASC_TEST, NvcrPartIsWrittenOnceAndACorrectOneNotAtAll)
{
    for (const bool already_right : {false, true}) {
        SCOPED_TRACE(already_right);
        ASC_RIG rig("VANQQ256", "ASC-Q256");
        // Mode code 13 with four-byte addressing: first 0xEE under 0x1F, second 0xAF under 0xF0
        // (first byte = bits 7..0).
        if (already_right)
            rig.flash->set_nvcr(0xAFEE);
        const std::vector<u8> image = ASC_RIG::make_image(256 * MBIT, 1000, 4);
        ASSERT_TRUE(rig.set_file(ASC_RIG::make_file("ASC-Q256", PV, image, {}, {{"sfl_mode", 13}})));
        // The count is taken just before the run and subtracted afterwards, so that only the run's
        // own register writes are compared.
        const u64 writes_before = rig.flash->counters().register_writes;
        EXPECT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
        EXPECT_EQ(rig.flash->nvcr(), 0xAFEE);
        EXPECT_EQ(rig.flash->counters().register_writes - writes_before, already_right ? 0u : 1u);
        EXPECT_EQ(rig.read_back(image.size()), image);
    }
}

TEST_F(ASC_TEST, ConfigurationRegisterPartGetsItsQuadBitAndLatency)
{
    ASC_RIG rig("S25FLZ256", "ASC-P256");
    const std::vector<u8> image = ASC_RIG::make_image(256 * MBIT, 1000, 5);
    ASSERT_TRUE(rig.set_file(ASC_RIG::make_file("ASC-P256", PGM_OP_PROGRAM, image)));
    EXPECT_TRUE(rig.engage());
    // The mask 0xC2 picks bits 7, 6 and 1, and 0x82 asks for bit 7 set, bit 6 clear and bit 1 set.
    // The other bits may have any value here.
    EXPECT_EQ(rig.flash->config_register() & 0xC2, 0x82);
}

// Three runs on one rig: a blank check that passes, one that fails, and an examine that reads the
// flash into the chain's bitfield.
TEST_F(ASC_TEST, BlankCheckAndExamine)
{
    ASC_RIG rig("VANQS16", "ASC-S16");
    const std::vector<u8> image = ASC_RIG::make_image(16 * MBIT, 5000, 9);
    ASSERT_TRUE(rig.set_file(ASC_RIG::make_file("ASC-S16", PGM_OP_BLANK_CHECK, image)));
    EXPECT_TRUE(rig.engage());
    EXPECT_THAT(rig.texts(), Contains("Blank-checking device 1"));

    // A byte written behind the engine's back fails the blank check.
    rig.flash->poke(0x12345, 0x7F);
    // Without clearing, the messages of the run before would still be in the recorder.
    rig.recorder.clear();
    EXPECT_FALSE(rig.engage());
    EXPECT_THAT(rig.texts(), Contains("Blank-Check failed on device 1"));
    EXPECT_TRUE(rig.cable_released());

    // The flash holds each byte with its bits reversed compared to the image, so the reversal is
    // done here by hand; examine has to undo it. The loop covers the whole image and so also
    // replaces the byte poked above.
    for (u64 i = 0; i < image.size(); ++i)
        rig.flash->poke(i, ASC_RIG::reverse8(image[i]));
    rig.set_operations(PGM_OP_EXAMINE);
    rig.recorder.clear();
    EXPECT_TRUE(rig.engage());
    const PGMIO_BITFIELD* examined = rig.chain()[0]->get_bitfield();
    ASSERT_NE(examined, nullptr);
    EXPECT_EQ(examined->name(), "Programmer");
    ASSERT_EQ(examined->get_byte_size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), examined->get_base_address()));
}

// With sector mode off the whole chip is erased by one command, and progress counts polls instead
// of sectors.
TEST_F(ASC_TEST, BulkEraseWithBothSectorSettingsOffReportsEachPollPass)
{
    cfg_set_value("dorv_asc_sector_mode", "off");
    ASC_RIG rig("VANQS16", "ASC-S16");
    // A programmed byte in the last 64 KB of the 2 MB flash, far from the image's 100 data bytes;
    // it reads 0xFF again only if the erase reached the end of the chip.
    rig.flash->poke(0x1F0000, 0x00);
    const std::vector<u8> image = ASC_RIG::make_image(16 * MBIT, 100, 1);
    ASSERT_TRUE(rig.set_file(ASC_RIG::make_file("ASC-S16", PGM_OP_ERASE, image)));
    EXPECT_TRUE(rig.engage());
    EXPECT_EQ(rig.flash->counters().bulk_erases, 1u);
    EXPECT_EQ(rig.flash->peek(0x1F0000), 0xFF);
    // Progress 0, 1, 2, ... one pass per poll call until the erase is seen done, then 100.
    std::vector<u32> passes(rig.progress.begin(), rig.progress.end() - 1);
    // At least two passes are needed, or the loop below would compare nothing.
    ASSERT_GE(passes.size(), 2u);
    EXPECT_LE(passes.front(), 1u);
    for (u32 i = 1; i < passes.size(); ++i)
        EXPECT_EQ(passes[i], passes[i - 1] + 1);
    EXPECT_LT(passes.back(), 100u);
}

// Covers the auto-increment command, which takes an address only with the first word of a run.
// Blank words are left out, so data after a gap needs a new run with its own address.
TEST_F(ASC_TEST, WordProgramPartWithABlankGapRestartsAnAddressedRun)
{
    ASC_RIG rig("VANQW8", "ASC-W8");
    std::vector<u8> image(8 * MBIT, 0xFF);
    for (u32 i = 0; i < 16; ++i)
        image[i] = static_cast<u8>(i + 1);
    // Bytes 0 to 15 give 8 words and bytes 32 to 39 give 4, hence the 12 auto-increment words
    // expected below. The 8 words between them stay 0xFF and are not sent.
    for (u32 i = 32; i < 40; ++i)  // after a gap of 8 blank words
        image[i] = static_cast<u8>(0xA0 + i);
    ASSERT_TRUE(rig.set_file(ASC_RIG::make_file("ASC-W8", PV, image)));
    EXPECT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    EXPECT_EQ(rig.read_back(image.size()), image);
    EXPECT_EQ(rig.flash->counters().aai_words, 12u);
    // Two addressed runs: one write-disable at the gap, one at the end.
    const auto& entries = rig.board.log().entries();
    u32 addressed = 0;
    // Six bytes are the opcode 0xAD, three address bytes and one two-byte word, which is how a run
    // starts. Continuing words carry no address and are shorter, so the size tells the two apart.
    for (const auto& e : entries)
        if (e.function == "scx_active_serial_command" && !e.data.empty() && e.data[0] == 0xAD && e.data.size() == 6)
            ++addressed;
    EXPECT_EQ(addressed, 2u);
}

// The file is twice as large as the flash, yet the run succeeds with a warning and programs the
// first 8 Mbit. The image has data throughout, so a wrong half would be noticed.
TEST_F(ASC_TEST, HalfSizePartTakesTheFirstHalfOfA16MbitFile)
{
    ASC_RIG rig("VANQH8", "ASC-H8");
    std::vector<u8> image = ASC_RIG::make_image(16 * MBIT, 16 * MBIT, 6);
    ASSERT_TRUE(rig.set_file(ASC_RIG::make_file("ASC-H8", PV, image)));
    // The FPGA's configuration from the flash is not the point here.
    EXPECT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    EXPECT_THAT(rig.ids(), Contains(dorv_msg_id::WDORV_DORV_SPI_SPECIAL_SUPPORT));
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 8 * MBIT, rig.read_back(8 * MBIT).begin()));

    rig.set_operations(PGM_OP_EXAMINE);
    EXPECT_TRUE(rig.engage());
    const PGMIO_BITFIELD* examined = rig.chain()[0]->get_bitfield();
    // The examined data keeps the file's size of 16 Mbit; the half that the flash does not have is
    // filled with 0xFF.
    ASSERT_EQ(examined->get_byte_size(), 16 * MBIT);
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 8 * MBIT, examined->get_base_address()));
    EXPECT_TRUE(std::all_of(examined->get_base_address() + 8 * MBIT, examined->get_base_address() + 16 * MBIT,
                            [](u8 b) { return b == 0xFF; }));
}

TEST_F(ASC_TEST, ProtectedFlashIsRefusedUnlessSetting82UnprotectsIt)
{
    // The refusing case has to come first: nothing in the loop switches setting 82 off again.
    for (const bool unprotect : {false, true}) {
        SCOPED_TRACE(unprotect);
        ASC_RIG rig("VANQS64", "ASC-S64");
        // 0x1C sets status bits 4 to 2, the block-protect bits.
        rig.flash->set_status_bits(0x1C);
        // A byte of zeros at address 0 makes an erase visible: it stays 0x00 when the run is
        // refused and has to be erased before the image can be programmed.
        rig.flash->poke(0, 0x00);
        if (unprotect)
            cfg_set_user_ini_int_value(82, 1);
        const std::vector<u8> image = ASC_RIG::make_image(64 * MBIT, 1000, 2);
        ASSERT_TRUE(rig.set_file(ASC_RIG::make_file("ASC-S64", PV, image)));
        const bool result = rig.engage();
        EXPECT_TRUE(rig.cable_released());
        if (!unprotect) {
            EXPECT_FALSE(result);
            EXPECT_THAT(rig.texts(), Contains("Can't erase or program protected sectors in the VANQS/VANQQ device"));
            EXPECT_THAT(rig.texts(), Contains(FAILED));
            EXPECT_EQ(rig.flash->counters().sector_erases, 0u);
            EXPECT_EQ(rig.flash->peek(0), 0x00) << "nothing erased";
        } else {
            EXPECT_TRUE(result) << ::testing::PrintToString(rig.texts());
            EXPECT_EQ(rig.read_back(image.size()), image);
        }
    }
}

TEST_F(ASC_TEST, ASlowStatusWriteIsWaitedForBeforeTheErase)
{
    // A 15-ms status write: an erase sent while it runs would be ignored.
    cfg_set_user_ini_int_value(82, 1);
    ASC_RIG rig("VANQS64", "ASC-S64");
    // 8 ms times 1.88 is about 15 ms.
    rig.flash->set_time_scale_percent(188);  // the part's 8-ms status write takes 15 ms
    // Programming can only clear bits, so if the erase were ignored these zeros would remain and
    // the read-back would differ from the image.
    rig.flash->poke(0, 0x00);
    const std::vector<u8> image = ASC_RIG::make_image(64 * MBIT, 1000, 2);
    ASSERT_TRUE(rig.set_file(ASC_RIG::make_file("ASC-S64", PV, image)));
    EXPECT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    // Counts commands that arrived while the flash was busy; even one means that the engine did
    // not wait long enough.
    EXPECT_EQ(rig.flash->counters().ignored_busy, 0u);
    EXPECT_EQ(rig.read_back(image.size()), image);
}

// Each case makes the run fail for a different reason, then checks the messages, that no page was
// programmed and that the pins were released as often as they were taken.
TEST_F(ASC_TEST, FailuresGiveThePinsBack)
{
    struct CASE {
        const char* name;
        const char* part;
        const char* device;
        u64 image_mbit;
        std::function<void(ASC_RIG&)> arrange;
        std::vector<std::string> expected;  // in order, among the texts
        bool nothing_written;
    };
    // Compared as a whole string, so wording, spaces and full stops must match the engine's
    // message exactly.
    const std::string siid =
        "Can't recognize silicon ID for device 1. A device's silicon ID is different from its JTAG ID. Verify that "
        "all cables are securely connected, select a different device, or check the power on the target system. "
        "Make sure the device pins are connected and configured correctly.";
    const std::vector<CASE> cases = {
        {"unknown flash", "VANQS64", "ASC-S64", 64,
         [](ASC_RIG& r) {
             // Both the signature and the longer ID are replaced, so that neither can identify the
             // part.
             r.flash->set_signature_override(std::optional<u8>{0x55});
             r.flash->set_id_override(std::vector<u8>{0x12, 0x34, 0x56});
         },
         {siid, FAILED}, true},
        {"file larger than the flash", "VANQS16", "ASC-S64", 64, [](ASC_RIG&) {}, {siid, FAILED}, true},
        {"512-Mbit flash with a 128-Mbit file", "VANQQ512", "ASC-Q128", 128, [](ASC_RIG&) {}, {siid, FAILED}, true},
        {"never ready", "VANQS64", "ASC-S64", 64, [](ASC_RIG& r) { r.flash->set_never_ready(true); }, {FAILED}, true},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        ASC_RIG rig(c.part, c.device);
        c.arrange(rig);
        const std::vector<u8> image = ASC_RIG::make_image(c.image_mbit * MBIT, 1000, 8);
        ASSERT_TRUE(rig.set_file(ASC_RIG::make_file(c.device, PV, image)));
        EXPECT_FALSE(rig.engage());
        const auto texts = rig.texts();
        auto at = texts.begin();
        for (const std::string& e : c.expected) {
            // Each search begins where the one before ended, which is what enforces the order.
            // Other messages may stand between the expected ones.
            at = std::find(at, texts.end(), e);
            EXPECT_NE(at, texts.end()) << e << " in " << ::testing::PrintToString(texts);
        }
        EXPECT_THAT(texts, Not(Contains(::testing::HasSubstr("JTAG server"))));
        if (c.nothing_written) {
            EXPECT_EQ(rig.flash->counters().page_programs, 0u);
        }
        EXPECT_TRUE(rig.cable_released());
        EXPECT_EQ(rig.port->takes(), rig.port->releases());
    }
}

// One client error is injected at four different steps, and each time it must be reported by its
// text, with the failure message last.
TEST_F(ASC_TEST, ClientErrorsAtEachStepAreReportedAndThePinsComeBack)
{
    struct CASE {
        const char* name;
        const char* function;
        // Counted separately for each function. The numbers follow the engine's present order of
        // calls: with 12 let through, the 13th command fails, which falls in the verification. If
        // the engine sends more or fewer commands, these counts have to be adjusted or the error
        // lands in another step.
        u32 skip;  // calls of that function let through first
    };
    for (const CASE& c : {CASE{"identification", "scx_active_serial_command", 1},
                          CASE{"erase", "scx_active_serial_command_repeat", 1},
                          CASE{"program", "scx_active_serial_command_repeat", 2},
                          CASE{"verify", "scx_active_serial_command", 12}}) {
        SCOPED_TRACE(c.name);
        ASC_RIG rig("VANQS64", "ASC-S64");
        const std::vector<u8> image = ASC_RIG::make_image(64 * MBIT, 1000, 8);
        ASSERT_TRUE(rig.set_file(ASC_RIG::make_file("ASC-S64", PV, image)));
        rig.board.faults().fail_call(c.function, SCX_ERR_CHAIN_IN_USE, c.skip + 1);
        EXPECT_FALSE(rig.engage());
        EXPECT_THAT(rig.texts(), Contains("Device chain in use"));
        EXPECT_EQ(rig.texts().back(), FAILED);
        EXPECT_TRUE(rig.cable_released());
    }
}

TEST_F(ASC_TEST, AStopFromAnotherThreadCancels)
{
    ASC_RIG rig("VANQS64", "ASC-S64");
    const std::vector<u8> image = ASC_RIG::make_image(64 * MBIT, 8 * MBIT, 8);
    ASSERT_TRUE(rig.set_file(ASC_RIG::make_file("ASC-S64", PV, image)));
    bool stopped = false;
    rig.on_progress = [&](u32 percent) {
        if (percent >= 10 && !stopped) {
            stopped = true;
            // The thread is joined before the callback returns, so the stop is certain to be set
            // when the engine goes on, and the test does not depend on timing.
            std::thread([&] { rig.programmer.set_user_stop(true); }).join();
        }
    };
    EXPECT_FALSE(rig.engage());
    EXPECT_THAT(rig.texts(), Contains("Operation canceled"));
    // A cancelled run returns false like a failed one, but must not also report a failure.
    EXPECT_THAT(rig.texts(), Not(Contains(FAILED)));
    EXPECT_TRUE(rig.cable_released());
}

// The file's own operations are 0 here; what is done comes from the partitions, given as start,
// length and operations. The image has data in both ranges, so the second stays 0xFF only if it is
// really left alone.
TEST_F(ASC_TEST, PartitionsLimitTheWorkToTheirRanges)
{
    ASC_RIG rig("VANQS16", "ASC-S16");
    const std::vector<u8> image = ASC_RIG::make_image(16 * MBIT, 16 * MBIT, 3);
    // The first partition is programmed; the second is outside the operation.
    ASSERT_TRUE(rig.set_file(
        ASC_RIG::make_file("ASC-S16", 0, image, {{0, 0x10000, PV}, {0x10000, 0x10000, 0}})));
    EXPECT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    const std::vector<u8> back = rig.read_back(0x20000);
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 0x10000, back.begin()));
    EXPECT_TRUE(std::all_of(back.begin() + 0x10000, back.end(), [](u8 b) { return b == 0xFF; }));
}

// The flash advances its address only for words it receives. If the run went on across the skipped
// range, the bytes 0x60 to 0x6F meant for 0x20 would land at 0x10, which both of the last two
// checks would catch.
TEST_F(ASC_TEST, ASkippedWordEndsTheAutoIncrementRunLikeABlankOne)
{
    // Three partitions on a word-program part: the middle one is not asked for, so its
    // words are skipped between two programmed ones.
    ASC_RIG rig("VANQW8", "ASC-W8");
    std::vector<u8> image(8 * MBIT, 0xFF);
    for (u32 i = 0; i < 0x30; ++i)
        image[i] = static_cast<u8>(0x40 + i);
    // Each word is matched against the partitions on its own two bytes.
    ASSERT_TRUE(rig.set_file(ASC_RIG::make_file("ASC-W8", 0, image, {{0, 0x10, PV}, {0x10, 0x10, 0}, {0x20, 0x10, PV}})));
    EXPECT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
    const std::vector<u8> back = rig.read_back(0x30);
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 0x10, back.begin()));
    EXPECT_TRUE(std::all_of(back.begin() + 0x10, back.begin() + 0x20, [](u8 b) { return b == 0xFF; }));
    EXPECT_TRUE(std::equal(image.begin() + 0x20, image.begin() + 0x30, back.begin() + 0x20));
}

TEST_F(ASC_TEST, InSocketModeRunsTheStepsInTheSharedBlock)
{
    ASC_RIG rig("VANQS64", "ASC-S64");
    const std::vector<u8> image = ASC_RIG::make_image(64 * MBIT, 5000, 11);
    ASSERT_TRUE(rig.set_file(ASC_RIG::make_file("ASC-S64", PV, image)));
    EXPECT_TRUE(rig.engage(PGM_IN_SOCKET)) << ::testing::PrintToString(rig.texts());
    // ElementsAre allows nothing besides these six texts, so the started and ended messages of a
    // normal run must be absent in this mode.
    EXPECT_THAT(rig.texts(), ElementsAre("Device 1 silicon ID is 0x16", "Erasing ASP configuration device(s)",
                                         "Programming device 1", "Performing verification on device 1",
                                         "Device 1 silicon ID is 0x16", SUCCEEDED));
    EXPECT_EQ(rig.read_back(image.size()), image);
    EXPECT_TRUE(rig.cable_released());
}

// The flash changes its identity between programming and the end step. The error must be reported,
// and the pins still come back, after which the FPGA reads its flash once.
TEST_F(ASC_TEST, AFlashThatNoLongerIdentifiesAtEndStillGetsItsPinsBack)
{
    ASC_RIG rig("VANQS64", "ASC-S64");
    const std::vector<u8> image = ASC_RIG::make_image(64 * MBIT, 1000, 12);
    ASSERT_TRUE(rig.set_file(ASC_RIG::make_file("ASC-S64", PGM_OP_PROGRAM, image)));
    // The flash stops answering its signature after programming.
    rig.on_progress = [&](u32 percent) {
        if (percent == 100)
            return;
        // The first progress report after a programmed page switches the identity. Doing it
        // earlier would make the identification at the start fail instead. Later reports set the
        // same values again, which changes nothing.
        if (rig.flash->counters().page_programs > 0) {
            rig.flash->set_signature_override(std::optional<u8>{0x55});
            rig.flash->set_id_override(std::vector<u8>{0x12, 0x34, 0x56});
        }
    };
    rig.engage();
    EXPECT_THAT(rig.ids(), Contains(dorv_msg_id::EDORV_DEVICE_SIID_ERROR));
    EXPECT_TRUE(rig.cable_released());
    EXPECT_EQ(rig.fpga->flash_configurations(), 1u);
}

// A table of register contents before and after a run, with the number of writes allowed. A
// register that already has the required bits must not be written, even if its other bits differ
// from what a write would leave.
TEST_F(ASC_TEST, RegisterSetUpCases)
{
    struct CASE {
        const char* name;
        const char* part;
        const char* device;
        u32 mode_info;
        std::vector<std::pair<const char*, const char*>> settings;
        u16 nvcr_before;        // NVCR parts
        u8 config_before;       // configuration-register parts
        u16 nvcr_after;
        u8 config_after;
        u64 register_writes;
    };
    // In the rows for another mode, 0xFF becomes 0xEF because only bit 4 has to change. 0xCF
    // already has 0111 in bits 4 to 1, so 0x12CF is kept. The setting 61391 is 0xEFCF; its high
    // byte goes first, into bits 7 to 0, so the register reads 0xCFEF. For the other part, 0xBE &
    // 0xC2 is 0x82, so it passes unwritten, while 0x00 does not.
    const std::vector<CASE> cases = {
        {"mode 13, four-byte", "VANQQ256", "ASC-Q256", 13, {}, 0xFFFF, 0, 0xAFEE, 0, 1},
        {"mode 7, four-byte", "VANQQ256", "ASC-Q256", 7, {}, 0xFFFF, 0, 0x4FEE, 0, 1},
        // Another mode code: bits 4..1 of the first byte compared, bit 0 and the second
        // byte's high nibble kept as read.
        {"other mode, written", "VANQQ256", "ASC-Q256", 0, {}, 0xFFFF, 0, 0xFFEF, 0, 1},
        {"other mode, already right", "VANQQ256", "ASC-Q256", 0, {}, 0x12CF, 0, 0x12CF, 0, 0},
        {"register value setting", "VANQQ256", "ASC-Q256", 13,
         {{"PGM_VANQQ_OVERWRITE_AUTO_SETTING", "on"}, {"PGM_VANQQ_REG_VALUE", "61391"}}, 0xFFFF, 0, 0xCFEF, 0, 1},
        {"configuration register 0x82", "S25FLZ256", "ASC-P256", 0, {}, 0, 0x82, 0, 0x82, 0},
        {"configuration register 0xBE", "S25FLZ256", "ASC-P256", 0, {}, 0, 0xBE, 0, 0xBE, 0},
        {"configuration register 0x00", "S25FLZ256", "ASC-P256", 0, {}, 0, 0x00, 0, 0x82, 1},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one pass of the loop, so the settings of one case do not reach the next.
        CFG_SCOPED_RESET settings;
        for (const auto& [name, value] : c.settings)
            cfg_set_value(name, value);
        ASC_RIG rig(c.part, c.device);
        rig.flash->set_nvcr(c.nvcr_before);
        // With the time scale at 0 the preparing write finishes at once, and the run does not meet
        // a busy flash. The normal scale is restored before the run.
        rig.flash->set_time_scale_percent(0);
        rig.flash->command({0x06});
        // Write enable (0x06) has to come first, or the flash ignores the write. The bytes after
        // 0x01 are the status register and then the configuration register.
        rig.flash->command({0x01, 0x00, c.config_before});
        rig.flash->set_time_scale_percent(100);
        // Read after the preparation, so that the write above is not counted as one of the run's.
        const u64 writes_before = rig.flash->counters().register_writes;
        const std::vector<u8> image = ASC_RIG::make_image(256 * MBIT, 100, 4);
        ASSERT_TRUE(rig.set_file(ASC_RIG::make_file(c.device, PGM_OP_PROGRAM, image, {}, {{"sfl_mode", c.mode_info}})));
        EXPECT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts());
        // The comparison goes through std::string because comparing two char pointers would
        // compare addresses, not text.
        if (std::string(c.part) == "VANQQ256")
            EXPECT_EQ(rig.flash->nvcr(), c.nvcr_after);
        else
            EXPECT_EQ(rig.flash->config_register(), c.config_after);
        EXPECT_EQ(rig.flash->counters().register_writes - writes_before, c.register_writes);
    }
}
