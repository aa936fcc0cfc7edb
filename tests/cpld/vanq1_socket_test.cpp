// A VANQ1 configuration EPROM in a programming adapter (mode 1), through engage: the
// adapter set up for the family, the silicon ID read, the words programmed address
// by address and read back, and the model's words compared with the file.
#include "cpld_rig.h"
#include "support/adapter_data_file.h"
#include "support/pseudo_random_bytes.h"

#include "virtual_board/models/socket_adapter_model.h"
#include "virtual_board/models/vanq1_model.h"

#include <gmock/gmock.h>

#include <functional>

namespace {

using TEXTS = std::vector<std::string>;

// EPROM sockets: the device's leads on pins 3..8, sense pin 16 (pin 1 belongs to a
// second seat only).
const char* const DATA = R"(adapter 1 EPROM-8
groups 8
pin tck 3 0
pin tdi 4 1
pin tdo 5 2
pin tms 6 3
device 322
device 323
p2c 322 VCC=7 GND=8
p2c 323 VCC=7 GND=8
end
)";
const std::vector<u32> LEADS = {3, 4, 5, 6, 7, 8, 16};

// The device's geometry, from its data sheet: 1,040 addresses, the first 1,032 of 16
// words (from word index 2) in the image.
constexpr u32 ADDRESSES = 1040;
constexpr u32 DATA_ADDRESSES = 1032;
constexpr u32 WORDS = 16;
constexpr u32 FIRST_INDEX = 2;
// 1,032 * 16 * 16 = 264,192 bits, or 33,024 bytes.
constexpr u64 IMAGE_BITS = u64{DATA_ADDRESSES} * WORDS * 16;

// Word w of address a of an image: 16 bits, least significant first.
u16 image_word(const std::vector<u8>& image, u32 a, u32 w)
{
    // Addresses follow each other without gaps, 32 bytes each: word 0 of address 1024 starts at
    // byte 32,768.
    const size_t at = (size_t{a} * WORDS + w) * 2;
    return static_cast<u16>(image[at] | image[at + 1] << 8);
}

// Puts one VANQ1 model in an adapter on the rig's board, as the only element of the host's chain
// (position 0). A test writes a file for that position, calls engage, then compares messages,
// model words and session state. GoogleTest builds a new fixture for each test, so no device
// contents carry over.
class VANQ1_SOCKET : public ::testing::Test {
public:
    void SetUp() override
    {
        adapter.set_device(&model);
        adapter.seat(LEADS);
        adapter.jtag_pins_unconnected();
        // "VQ1-C16 " and the number 0x116, one character per word.
        model.set_id_words(0x51, {'V', 'Q', '1', '-', 'C', '1', '6', ' ', 0x16, 0x01, 0x00, 0x00});
        rig.add_socket_element("VQ1-C16");
        // Features and mode come before attach, because attach hands the features to the hardware
        // at that moment.
        rig.set_features(SCX_FEATURE_SOCKET_PROGRAMMER);
        rig.set_mode(PGM_IN_SOCKET);
        rig.attach();
    }

    // A random image whose address 0 is left erased (no erased-words adjustment).
    std::vector<u8> plain_image(u8 seed)
    {
        std::vector<u8> image = pseudo_random_bytes(IMAGE_BITS / 8, seed);
        // The first 32 bytes are the 16 words of address 0. With them erased the device must match
        // the file word for word, which is what expect_holds compares; tests of the adjustment
        // overwrite some of these bytes.
        std::fill(image.begin(), image.begin() + WORDS * 2, 0xFF);
        return image;
    }

    // A failed ASSERT leaves this helper at the first wrong word, which keeps the output short,
    // but the calling test goes on.
    void expect_holds(const std::vector<u8>& image)
    {
        for (u32 a = 0; a < DATA_ADDRESSES; ++a)
            for (u32 w = 0; w < WORDS; ++w)
                ASSERT_EQ(model.word(a, w), image_word(image, a, w)) << "address " << a << " word " << w;
        // The 8 addresses from 1032 to 1039 have no data in the image and must still read erased
        // after programming.
        for (u32 a = DATA_ADDRESSES; a < ADDRESSES; ++a)
            for (u32 w = 0; w < WORDS; ++w)
                ASSERT_EQ(model.word(a, w), 0xFFFF) << "address " << a;
    }

    ADAPTER_DATA_FILE data{DATA};
    CPLD_RIG rig;
    VB_SOCKET_ADAPTER adapter{rig.board, 1, 34};
    VB_VANQ1_MODEL model{ADDRESSES, FIRST_INDEX, WORDS};
};

}  // namespace

TEST_F(VANQ1_SOCKET, ProgramAndVerifyLeaveTheFileInTheDevice)
{
    const std::vector<u8> image = plain_image(1);
    rig.write_image(0, image, IMAGE_BITS, PGM_OP_PROGRAM | PGM_OP_VERIFY);
    EXPECT_TRUE(rig.engage());
    // The number is put together low byte first from the ID words 0x16 and 0x01, giving 116 in
    // hexadecimal. The two spaces before it are the ID's own padding space and the separator.
    EXPECT_EQ(rig.texts_between(), (TEXTS{"Device 1 silicon ID is VQ1-C16  (116)", "Programming device 1",
                                          "Performing verification on device 1",
                                          "Successfully performed operation(s)"}));
    expect_holds(image);
    // Programming pass 12, its read-back 11, then the verify's 3.
    EXPECT_EQ(model.selectors(), (std::vector<u32>{0x0C, 1, 2}));
    EXPECT_EQ(model.programmed_addresses(), DATA_ADDRESSES);
    // 1,040 - 1,032 = 8 addresses.
    EXPECT_EQ(model.passed_addresses(), ADDRESSES - DATA_ADDRESSES);  // "K" for addresses without data
    EXPECT_EQ(model.last_address_value(), 0x5Au);
    EXPECT_EQ(rig.progress.back(), 100u);
    // An idle session table shows that the run gave back what it opened on the board; the failure
    // tests check the same.
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    EXPECT_EQ(rig.chain()[0]->get_adapter_mapping_index(), 0u);
}

TEST_F(VANQ1_SOCKET, AVerifyOnlyRunTakesTheErasedWordsAdjustmentAndLeavesTheFileAlone)
{
    // Address 0 written, the mark at address 1024 and bit 11 of word 1 set: the run
    // takes that bit as 0.
    std::vector<u8> image = plain_image(2);
    // Any value other than erased at address 0 will do; it is what brings the adjustment into
    // play.
    image[0] = 0x12;
    image[2] |= 0x00;
    image[3] |= 0x08;  // word 1, bit 11
    image[size_t{1024} * WORDS * 2] |= 0x01;
    for (u32 a = 0; a < DATA_ADDRESSES; ++a)
        for (u32 w = 0; w < WORDS; ++w)
            model.set_word(a, w, image_word(image, a, w));
    // This bit is now the one difference between device and file, so the run can pass only if it
    // compares against the adjusted word.
    model.set_word(0, 1, static_cast<u16>(image_word(image, 0, 1) & ~0x800u));
    rig.write_image(0, image, IMAGE_BITS, PGM_OP_VERIFY);

    EXPECT_TRUE(rig.engage());
    EXPECT_EQ(rig.texts_between(), (TEXTS{"Device 1 silicon ID is VQ1-C16  (116)",
                                          "Performing verification on device 1",
                                          "Successfully performed operation(s)"}));
    // One selector in the list: a verify-only run makes no programming pass and no read-back of
    // one.
    EXPECT_EQ(model.selectors(), std::vector<u32>{2});
    EXPECT_EQ(model.programmed_addresses(), 0u);
    // The element's file words are what the file holds.
    const PGMIO_BITFIELD* bitfield = rig.chain()[0]->get_bitfield();
    ASSERT_NE(bitfield, nullptr);
    // The adjustment must be made on a working copy; if it reached the element's bitfield, byte 3
    // would have lost its 0x08 here.
    EXPECT_EQ(std::vector<u8>(bitfield->get_base_address(), bitfield->get_base_address() + image.size()), image);

    // The same device against the file as it is, without the mark: bit 11 differs.
    image[size_t{1024} * WORDS * 2] &= 0xFE;
    // The device has to follow the change to the mark, or address 1024 would differ as well and
    // the failure would prove nothing about bit 11.
    model.set_word(1024, 0, image_word(image, 1024, 0));
    rig.write_image(0, image, IMAGE_BITS, PGM_OP_VERIFY);
    // Drops the messages of the passing run, so that the check below sees this run's only.
    rig.recorder.clear();
    EXPECT_FALSE(rig.engage());
    EXPECT_THAT(rig.texts_between(), ::testing::Contains("Verification failed for device number 1"));
}

TEST_F(VANQ1_SOCKET, ProgrammingClearsTheAdjustedBitAndKeepsTheFile)
{
    std::vector<u8> image = plain_image(3);
    image[0] = 0x00;
    // Byte 3 is the high byte of word 1, so 0x08 there is 0x0800, bit 11. Setting it by force
    // matters because the image is random: with the bit already 0 the adjustment would change
    // nothing.
    image[3] |= 0x08;
    image[size_t{1024} * WORDS * 2] |= 0x01;
    rig.write_image(0, image, IMAGE_BITS, PGM_OP_PROGRAM);
    EXPECT_TRUE(rig.engage());
    // Bit 11 was set in the file, so finding it clear in the device shows that the adjusted word
    // was programmed; the next word shows that the change stays within word 1.
    EXPECT_EQ(model.word(0, 1), image_word(image, 0, 1) & ~0x800u);
    EXPECT_EQ(model.word(0, 2), image_word(image, 0, 2));
    const PGMIO_BITFIELD* bitfield = rig.chain()[0]->get_bitfield();
    EXPECT_EQ(std::vector<u8>(bitfield->get_base_address(), bitfield->get_base_address() + image.size()), image);
    EXPECT_EQ(model.selectors(), std::vector<u32>{0x0C});  // no verify asked: no read-back
}

// Programming and verifying in one run a file that takes the adjustment: the verify
// judges the words as they were programmed, and a later verify-only run agrees.
TEST_F(VANQ1_SOCKET, ProgramAndVerifyOfAFileTakingTheAdjustmentPass)
{
    std::vector<u8> image = plain_image(4);
    image[0] = 0x00;
    image[3] |= 0x08;
    image[size_t{1024} * WORDS * 2] |= 0x01;
    rig.write_image(0, image, IMAGE_BITS, PGM_OP_PROGRAM | PGM_OP_VERIFY);

    EXPECT_TRUE(rig.engage()) << ::testing::PrintToString(rig.texts_between());
    EXPECT_EQ(model.word(0, 1), image_word(image, 0, 1) & ~0x800u);
    const PGMIO_BITFIELD* bitfield = rig.chain()[0]->get_bitfield();
    EXPECT_EQ(std::vector<u8>(bitfield->get_base_address(), bitfield->get_base_address() + image.size()), image);

    // The same image with verify alone: this run has to work out the adjustment afresh, with no
    // programming step before it.
    rig.write_image(0, image, IMAGE_BITS, PGM_OP_VERIFY);
    rig.recorder.clear();
    EXPECT_TRUE(rig.engage());
    // One stale word fails it.
    model.set_word(700, 3, static_cast<u16>(model.word(700, 3) ^ 0x0100));
    // The exclusive-or above flips bit 8 whatever the random word holds, so address 700 is sure to
    // differ from the file.
    rig.recorder.clear();
    EXPECT_FALSE(rig.engage());
    EXPECT_THAT(rig.texts_between(), ::testing::Contains("Verification failed for device number 1"));
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

// Each case starts from a fresh model and adapter, sets up one fault, and expects an exact list of
// messages and an exact count of programmed addresses. A plain programming run on the same rig
// then has to succeed, which shows that the failed run left nothing locked or half set.
TEST_F(VANQ1_SOCKET, FailuresEndCleanlyAndTheNextRunFindsTheChainFree)
{
    // arrange gets the fixture for faults in the model or the client calls, and the case's own
    // adapter for faults at the pins. programmed is the number of addresses the model must have
    // taken by the time the run fails.
    struct CASE {
        const char* what;
        u32 operations;
        std::function<void(VANQ1_SOCKET&, VB_SOCKET_ADAPTER&)> arrange;
        TEXTS expected;
        u32 programmed;
    };
    const std::string siid_error =
        "Can't recognize silicon ID for device 1. A device's silicon ID is different from its JTAG ID. Verify that "
        "all cables are securely connected, select a different device, or check the power on the target system. "
        "Make sure the device pins are connected and configured correctly.";
    const std::string id = "Device 1 silicon ID is VQ1-C16  (116)";
    // A bad programming status still leaves all 1,032 data addresses programmed, because the
    // addresses are handed to the adapter before the status is read. Faults met while the device
    // is probed or set up leave the count at 0. Status 3 is set at address 1035, past the data, so
    // a failure there must count as well.
    const std::vector<CASE> cases = {
        {"program status 0 at one address", PGM_OP_PROGRAM | PGM_OP_VERIFY,
         [](VANQ1_SOCKET& t, VB_SOCKET_ADAPTER&) { t.model.set_program_status(700, 0); },
         {id, "Programming device 1", "Operation failed"}, DATA_ADDRESSES},
        {"program status 3", PGM_OP_PROGRAM, [](VANQ1_SOCKET& t, VB_SOCKET_ADAPTER&) { t.model.set_program_status(1035, 3); },
         {id, "Programming device 1", "Operation failed"}, DATA_ADDRESSES},
        {"a stuck bit", PGM_OP_PROGRAM | PGM_OP_VERIFY, [](VANQ1_SOCKET& t, VB_SOCKET_ADAPTER&) {
             // The image is random, so a single stuck bit could happen to hold the value wanted.
             // Sticking all 16 bits of the word makes a match very unlikely.
             for (u32 bit = 0; bit < 16; ++bit)
                 t.model.stick_bit(9, 4, bit);
         },
         {id, "Programming device 1", "Performing verification on device 1",
          "Verification failed for device number 1", "Operation failed"},
         DATA_ADDRESSES},
        {"wrong silicon ID", PGM_OP_PROGRAM,
         [](VANQ1_SOCKET& t, VB_SOCKET_ADAPTER&) { t.model.set_id_words(0x51, {'V', 'Q', '1', '-', 'C', '3', '2', ' ', 0x32}); },
         {siid_error, "Operation failed"}, 0},
        {"client error at F", PGM_OP_PROGRAM,
         [](VANQ1_SOCKET& t, VB_SOCKET_ADAPTER&) { t.rig.board.faults().fail_call("scx_set_parameter", 86, 1, {}, -1, "F"); },
         {"JTAG Server can't access selected programming hardware", "Operation failed"}, 0},
        // The probe's set-up reads "b" first.
        {"client error at b", PGM_OP_PROGRAM,
         [](VANQ1_SOCKET& t, VB_SOCKET_ADAPTER&) {
             t.rig.board.faults().fail_call("scx_get_parameter", 86, 2, {}, -1, "b");
         },
         {"Operation failed"}, 0},
        {"client error at f", PGM_OP_PROGRAM,
         [](VANQ1_SOCKET& t, VB_SOCKET_ADAPTER&) { t.rig.board.faults().fail_call("scx_get_parameter", 86, 5, {}, -1, "f"); },
         {id, "Programming device 1", "Operation failed"}, DATA_ADDRESSES},
        {"client error at e", PGM_OP_VERIFY,
         [](VANQ1_SOCKET& t, VB_SOCKET_ADAPTER&) { t.rig.board.faults().fail_call("scx_get_parameter", 86, 40, {}, -1, "e"); },
         {id, "Performing verification on device 1", "Verification failed for device number 1",
          "Operation failed"},
         0},
        // The VANQ2 probe's set-up checks the socket too, on both of its mappings.
        {"an open lead", PGM_OP_PROGRAM, [](VANQ1_SOCKET&, VB_SOCKET_ADAPTER& a) { a.open_pin(7); },
         {"Device has pin continuity failure", "Device has pin continuity failure",
          "Device has pin continuity failure", "Operation failed"},
         0},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        VANQ1_SOCKET& t = *this;
        // Assigning into the member keeps the object at its address, so the pointers the adapters
        // hold to the model stay valid while its words, status and stuck bits start again.
        t.model = VB_VANQ1_MODEL(ADDRESSES, FIRST_INDEX, WORDS);
        t.model.set_id_words(0x51, {'V', 'Q', '1', '-', 'C', '1', '6', ' ', 0x16, 0x01, 0x00, 0x00});
        // Built inside the loop, so a pin opened in one case is gone with its adapter before the
        // next.
        VB_SOCKET_ADAPTER fresh(rig.board, 1, 34);
        fresh.set_device(&model);
        fresh.seat(LEADS);
        c.arrange(t, fresh);
        const std::vector<u8> image = plain_image(4);
        rig.write_image(0, image, IMAGE_BITS, c.operations);
        // The list below is compared whole, so messages left from the previous case's good run
        // would break it.
        rig.recorder.clear();
        EXPECT_FALSE(rig.engage());
        EXPECT_EQ(rig.texts_between(), c.expected);
        EXPECT_EQ(model.programmed_addresses(), c.programmed);
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
        EXPECT_EQ(rig.chain()[0]->get_n_adapter_mappings(), 1u);  // the element's own pin table back
        // The chain is free for the next run.
        rig.board.faults().clear_call_errors();
        fresh.mend_pins();
        fresh.jtag_pins_unconnected();
        // The good run starts from an erased model again; otherwise a stuck word or bad status
        // from the case would fail it too.
        t.model = VB_VANQ1_MODEL(ADDRESSES, FIRST_INDEX, WORDS);
        t.model.set_id_words(0x51, {'V', 'Q', '1', '-', 'C', '1', '6', ' ', 0x16, 0x01, 0x00, 0x00});
        rig.write_image(0, image, IMAGE_BITS, PGM_OP_PROGRAM);
        rig.recorder.clear();
        EXPECT_TRUE(rig.engage());
        // A session left open by the failed run would show here as a message that the hardware or
        // chain is in use, even though the run itself passed.
        EXPECT_THAT(rig.texts_between(), ::testing::Not(::testing::Contains(::testing::HasSubstr("in use"))));
    }
}

TEST_F(VANQ1_SOCKET, AnImageOfTheWrongLengthIsRefusedBeforeAnyAddress)
{
    // Two bytes short is one word short: 264,192 - 16 = 264,176 bits. The silicon ID message still
    // comes first, so the length is judged after the device is recognized and before it is
    // written.
    rig.write_image(0, std::vector<u8>(IMAGE_BITS / 8 - 2, 0), IMAGE_BITS - 16, PGM_OP_PROGRAM);
    EXPECT_FALSE(rig.engage());
    EXPECT_EQ(rig.texts_between(),
              (TEXTS{"Device 1 silicon ID is VQ1-C16  (116)",
                     "Programming error: device 1: the image holds 264176 bits, the device takes 264192",
                     "Operation failed"}));
    EXPECT_EQ(model.programmed_addresses(), 0u);
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

TEST_F(VANQ1_SOCKET, BlankCheckAndExamine)
{
    // The file's random contents don't matter here: the model is still erased, so the check passes
    // on the device's words alone.
    rig.write_image(0, plain_image(5), IMAGE_BITS, PGM_OP_BLANK_CHECK);
    EXPECT_TRUE(rig.engage());
    EXPECT_EQ(rig.texts_between(), (TEXTS{"Device 1 silicon ID is VQ1-C16  (116)", "Blank-checking device 1",
                                          "Successfully performed operation(s)"}));

    // The last word the image covers, with one bit cleared. It is reported in hexadecimal as 0407
    // for address 1031 and 0011 for word 15 + FIRST_INDEX = 17, so the message counts words by the
    // device's index, not the image's.
    model.set_word(1031, 15, 0xFFFE);
    rig.recorder.clear();
    EXPECT_FALSE(rig.engage());
    EXPECT_THAT(rig.texts_between(), ::testing::Contains("Blank-Check failed on device 1"));
    EXPECT_THAT(rig.recorder.debug_lines(), ::testing::Contains("Blank-check failed at address 0407:0011"));

    // Examine hands the device's words over as the element's image.
    const std::vector<u8> content = plain_image(6);
    for (u32 a = 0; a < DATA_ADDRESSES; ++a)
        for (u32 w = 0; w < WORDS; ++w)
            model.set_word(a, w, image_word(content, a, w));
    // The file gets seed 7 while the device holds seed 6, so the comparison below can only pass if
    // the words came from the device.
    rig.write_image(0, plain_image(7), IMAGE_BITS, PGM_OP_EXAMINE);
    EXPECT_TRUE(rig.engage());
    const PGMIO_BITFIELD* bitfield = rig.chain()[0]->get_bitfield();
    ASSERT_NE(bitfield, nullptr);
    EXPECT_EQ(bitfield->name(), "Programmer");
    // The examined image has the size of a file image; the 8 addresses without data are left out.
    EXPECT_EQ(bitfield->get_bit_size(), IMAGE_BITS);
    EXPECT_EQ(std::vector<u8>(bitfield->get_base_address(), bitfield->get_base_address() + content.size()), content);
}

TEST_F(VANQ1_SOCKET, AStopInTheAddressLoopCancels)
{
    rig.write_image(0, plain_image(8), IMAGE_BITS, PGM_OP_PROGRAM);
    // From 10 percent on, the run is past its start and inside the address loop; 100 is left out
    // because a stop at the end would have nothing left to cancel.
    rig.on_progress = [&](u32 percent) {
        if (percent >= 10 && percent < 100)
            rig.programmer.set_user_stop(true);
    };
    EXPECT_FALSE(rig.engage());
    const TEXTS texts = rig.texts_between();
    ASSERT_FALSE(texts.empty());
    // Only the last message is fixed, since how far the run gets before it reads the stop isn't.
    EXPECT_EQ(texts.back(), "Operation canceled");
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

TEST(Vanq1InSocket, ASeatedVanq2IsRefusedBeforeAnythingIsWritten)
{
    ADAPTER_DATA_FILE data(DATA);
    CPLD_RIG rig;
    // On the board but not in the host's chain, so the VQ1-C16 added below is element 0. With
    // rev_c false the model answers with the device's second ID, the VQD02 expected in the
    // messages.
    VB_VANQ2_MODEL& vanq2 = rig.add_vanq2("VQ2-C64", false, false);
    VB_SOCKET_ADAPTER adapter(rig.board, 1, 34);
    // No model is set in the adapter, and unlike in the fixture its JTAG pins aren't marked
    // unconnected: the device to be found is the VANQ2 on the board's chain.
    adapter.seat(LEADS);
    rig.add_socket_element("VQ1-C16");
    rig.set_features(SCX_FEATURE_SOCKET_PROGRAMMER);
    rig.set_mode(PGM_IN_SOCKET);
    // The image has the full length for a VQ1-C16, so the refusal can't come from the length
    // check.
    rig.write_image(0, std::vector<u8>(IMAGE_BITS / 8, 0x5A), IMAGE_BITS, PGM_OP_PROGRAM | PGM_OP_VERIFY);

    EXPECT_FALSE(rig.engage());
    // The probe shows what it found, then the run is refused.
    EXPECT_EQ(rig.texts_between(),
              (TEXTS{"Device 1 contains JTAG ID code 0x0C264EFF", "Device 1 silicon ID is VQD02",
                     "Can't program VANQ2 device with VANQ1 Programmer Object File in current version of the Morvane "
                     "software",
                     "Operation failed"}));
    EXPECT_EQ(vanq2.words_programmed(), 0u);
    // The VANQ2's own count shows only what reached that model; the adapter's event log is
    // searched too, so that no "o", "I" or "K" was sent to the socket either.
    for (const VB_ADAPTER_EVENT& e : adapter.events())
        EXPECT_TRUE(e.letter != "o" && e.letter != "I" && e.letter != "K") << e.letter;
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}
