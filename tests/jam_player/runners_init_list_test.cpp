// The init list of the action runners: which DO_ variables each action sets from the
// operation mask, the element's options, the JAM device type, the setting and the
// hardware's speed.
#include "support/message_recorder.h"

#include "base_settings/cfg_settings.h"
#include "engine/dorv_programmer.h"
#include "jam_player/dorv_jbi_context.h"
#include "jam_player/dorv_jbi_init_list.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "scan_client/scan_client.h"
#include "virtual_board/vb_board.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks the list of DO_ variables that make_jam_init_list builds for a mode, an operation mask
// and a chain element. The table test sets up the element, the settings and one of two contexts
// for a row, then ones() builds the list and reduces it to the names set to 1. That text is
// compared with the row's expected text, so the order of this array has to match the order of the
// list entries. The fixture supplies a context opened on a fast clock and one that is never
// opened. The remaining tests cover the source of the configuration start, missing inputs and
// rejected arguments.
const std::vector<std::string> NAMES = {
    "DO_ERASE",      "DO_BLANKCHECK",  "DO_PROGRAM",       "DO_VERIFY",   "DO_SECURE",
    "DO_SECURE_ALL", "DO_CONFIGURE",   "DO_BLANK_CHECK",   "DO_READ_USERCODE", "DO_READ_UES",
    "DO_INIT_CONFIGURATION", "DO_EXAMINE", "DO_REAL_TIME_ISP", "DO_KEY_SECURE", "DO_HALT_ON_CHIP_CC",
    "DO_PFL_AT_HIGH_SPEED"};

// The list the runner would build, checked for its shape, as the names set to 1.
std::string ones(const DORV_JBI_CONTEXT* context, u32 mode, u32 mask, const PGM_CHAIN_ELEMENT* element)
{
    // JAM_INIT_LIST_CAPACITY covers the variables plus the null entries that follow them.
    const char* list[JAM_INIT_LIST_CAPACITY];
    // Prefilled with text that is neither null nor a valid entry, so a slot the builder leaves
    // unwritten fails the checks below.
    for (auto& entry : list)
        entry = "garbage";
    make_jam_init_list(context, list, mode, mask, element);
    std::string out;
    for (u32 i = 0; i < JAM_INIT_LIST_VARIABLES; ++i) {
        // Building a std::string from a null pointer is undefined, so a null slot becomes text
        // that fails the comparison instead.
        const std::string entry = list[i] != nullptr ? list[i] : "(null)";
        // An entry counts as set only when it is the exact name with "=1"; otherwise it must be
        // the exact name with "=0". The prefix "DO_" is cut for the result, so "DO_ERASE=1" adds
        // "ERASE".
        if (entry == NAMES[i] + "=1")
            out += (out.empty() ? "" : " ") + NAMES[i].substr(3);
        else
            EXPECT_EQ(entry, NAMES[i] + "=0") << "entry " << i;
    }
    // Each slot after the variables must be null, which lets a reader of the list find its end.
    for (u32 i = JAM_INIT_LIST_VARIABLES; i < JAM_INIT_LIST_CAPACITY; ++i)
        EXPECT_EQ(list[i], nullptr) << "entry " << i;
    return out;
}

// One row of the table. The text in expected lists the names in the order of NAMES, separated by
// single blanks; an empty text means that every variable is 0.
struct CASE {
    u32 mode;
    u32 mask;
    u8 options;
    u32 device_type;
    bool halt_setting;
    bool fast_clock;
    const char* expected;
};

class INIT_LIST : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Settings outlive a test, so they are cleared on both sides of it.
        cfg_reset();
        board.add_basic_device("A", 8, 0x0A724EFFu);
        // The clock has to be in place before the chain is opened below; the last assertion
        // confirms that this value counts as high speed.
        board.parameters().set("JtagClock", 10'000'001);
        registration = std::make_unique<SCX_HARDWARE_REGISTRATION>(7, "USB-Vextor [USB-0]", board);
        ASSERT_TRUE(programmer.set_hardware(7));
        ASSERT_TRUE(fast.open_chain(programmer.get_chain_id()));
        ASSERT_TRUE(fast.is_high_speed());
    }
    void TearDown() override
    {
        // Ends the opened context while the programmer and the board it works with still exist.
        fast.end();
        cfg_reset();
    }

    MESSAGE_RECORDER messages;
    VB_BOARD board;
    // Declared after the board it refers to, so it is destroyed first.
    std::unique_ptr<SCX_HARDWARE_REGISTRATION> registration;
    DORV_PROGRAMMER programmer;
    // Both contexts point to the programmer and therefore follow it here; only this one is opened,
    // in SetUp.
    DORV_JBI_CONTEXT fast{&programmer};
    DORV_JBI_CONTEXT slow{&programmer};  // never opened: normal speed
    PGM_CHAIN chain{"ZLV-V24"};
};

// The mode narrows the mask: mask 0x17 sets erase, program, verify, blank check and security
// variables in mode 1, but in mode 2 only VERIFY and the two read variables. The same holds for
// options: 0x80 gives HALT_ON_CHIP_CC in mode 4 and nothing in mode 6.
TEST_F(INIT_LIST, EachActionSetsItsVariables)
{
    const std::vector<CASE> cases = {
        // program
        {1, 0x01, 0x00, 0, false, false, "ERASE PROGRAM READ_USERCODE READ_UES"},
        {1, 0x17, 0x00, 0, false, false,
         "ERASE BLANKCHECK PROGRAM VERIFY SECURE SECURE_ALL BLANK_CHECK READ_USERCODE READ_UES"},
        {1, 0x01, 0x01, 0, false, false, "ERASE PROGRAM READ_USERCODE READ_UES INIT_CONFIGURATION"},
        {1, 0x01, 0x83, 0x80, true, true,
         "ERASE PROGRAM READ_USERCODE READ_UES INIT_CONFIGURATION REAL_TIME_ISP PFL_AT_HIGH_SPEED"},
        // verify, blank check, configure
        {2, 0x17, 0x01, 0, false, false, "VERIFY READ_USERCODE READ_UES"},
        {3, 0x17, 0x00, 0, false, false, "BLANKCHECK BLANK_CHECK"},
        {4, 0x01, 0x00, 0, false, false, "CONFIGURE READ_USERCODE"},
        {4, 0x01, 0x80, 0, false, false, "CONFIGURE READ_USERCODE HALT_ON_CHIP_CC"},
        {4, 0x01, 0x00, 0, true, false, "CONFIGURE READ_USERCODE HALT_ON_CHIP_CC"},
        {4, 0x01, 0x01, 0, false, true, "CONFIGURE READ_USERCODE PFL_AT_HIGH_SPEED"},
        // checksum: only the real-time ISP option and the speed
        {5, 0xFF, 0x83, 0xFF, true, false, "REAL_TIME_ISP"},
        {5, 0xFF, 0x00, 0xFF, true, true, "PFL_AT_HIGH_SPEED"},
        // examine
        {6, 0x08, 0x80, 0, true, false, "EXAMINE"},
        // key programming and configuring: the key-secure bit of the device type
        {7, 0x01, 0x00, 0x20, false, false, ""},
        {7, 0x01, 0x00, 0xA0, false, false, "KEY_SECURE"},
        {8, 0x01, 0x00, 0xC0, false, false, "KEY_SECURE"},
        {1, 0x01, 0x00, 0xA0, false, false, "ERASE PROGRAM READ_USERCODE READ_UES"},
        // erase
        {9, 0x80, 0x00, 0, false, false, "ERASE"},
        {9, 0x84, 0x01, 0, false, false, "ERASE BLANKCHECK BLANK_CHECK"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " mask " << c.mask << " options " << int(c.options)
                                          << " type " << c.device_type << (c.halt_setting ? " halt" : "")
                                          << (c.fast_clock ? " fast" : ""));
        // The rows share the settings and one element, so each row resets the settings and
        // replaces the option byte and the bitfield; nothing carries over from the row before.
        cfg_reset();
        if (c.halt_setting)
            cfg_set_value("HALT_ON_CHIP_CC", "on");
        PGM_CHAIN_ELEMENT* element = chain[0];
        element->set_option_byte(c.options);
        auto bitfield = std::make_unique<PGMIO_BITFIELD>("design.jbc");
        bitfield->set_option(PGMIO_BITFIELD::OPT_JAM_DEVICE_TYPE, c.device_type);
        element->set_bitfield(std::move(bitfield));
        EXPECT_EQ(ones(c.fast_clock ? &fast : &slow, c.mode, c.mask, element), c.expected);
    }
}

// Only option bit 0 asks a program run to start the configuration; the element's
// initiate-configuration flag from its file does not.
TEST_F(INIT_LIST, InitConfigurationComesFromOptionBitZeroAlone)
{
    PGM_CHAIN_ELEMENT* element = chain[0];
    element->set_option_byte(0x00);
    // Flag and option bit are set to opposite values, first flag on and bit off, then the reverse,
    // so the result shows which of the two decides.
    element->set_flag(PGM_FLAG_INITIATE_CONFIGURATION);
    EXPECT_EQ(ones(&slow, 1, 0x01, element), "ERASE PROGRAM READ_USERCODE READ_UES");
    element->set_option_byte(0x01);
    element->set_flag(PGM_FLAG_INITIATE_CONFIGURATION, false);
    EXPECT_EQ(ones(&slow, 1, 0x01, element), "ERASE PROGRAM READ_USERCODE READ_UES INIT_CONFIGURATION");
    // Only a program run starts the configuration.
    EXPECT_EQ(ones(&slow, 4, 0x01, element), "CONFIGURE READ_USERCODE");
}

// The element never got a bitfield, so there is no JAM device type to read, and without a context
// there is no speed to ask for. Both must count as plain defaults rather than errors.
TEST_F(INIT_LIST, AnElementWithoutFileOrContextGivesThePlainList)
{
    EXPECT_EQ(ones(nullptr, 2, 0x02, chain[0]), "VERIFY READ_USERCODE READ_UES");
}

// Modes 0 and 10 lie just outside the range 1 to 9 that the table above uses. The null element
// comes with the valid mode 1, so the element alone causes that error.
TEST_F(INIT_LIST, ANullElementOrAModeOutOfRangeIsAnInternalError)
{
    const char* list[JAM_INIT_LIST_CAPACITY];
    struct CASE {
        u32 mode;
        const PGM_CHAIN_ELEMENT* element;
        const char* expression;
    };
    for (const auto& c : {CASE{1, nullptr, "element != NULL"}, CASE{0, chain[0], "make_jam_init_list"},
                          CASE{10, chain[0], "make_jam_init_list"}}) {
        SCOPED_TRACE(c.mode);
        try {
            make_jam_init_list(&slow, list, c.mode, 0, c.element);
            // Reached only if the call returns normally, which would otherwise let the case pass
            // unnoticed.
            ADD_FAILURE() << "no internal error";
        } catch (const MSG_INTERNAL_ERROR_EXCEPTION& e) {
            EXPECT_EQ(e.expr, c.expression);
            EXPECT_EQ(e.tag, "DORV");
            EXPECT_EQ(e.file, "dorv_jbi");
        }
    }
}

}  // namespace
