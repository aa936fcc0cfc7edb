// The two legality tables: the chain check of engage (per element, by the operations
// it asks for) and device_is_legal (per device, the operations it allows).
#include "support/message_recorder.h"

#include "base_files/fio_extension_type.h"
#include "base_settings/cfg_settings.h"
#include "engine/dorv_check_chain.h"
#include "engine/dorv_programmer.h"
#include "prog_devices/pgmdev_device_info.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgm_programming_mode.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace {

// Test devices: one per family the tables name, plus the device-information records
// the rows read (passive-serial flag, SRAM initialise time, extra operations).
struct TEST_DEVICE {
    const char* name;
    u32 family;
    u32 base_family;
    PGMDEV_DEVICE_INFO info;
    // When false, SetUpTestSuite registers no information record, so test_info answers null for
    // the device. T-FAMILY80 is set up that way, to stand for a device the information source
    // knows nothing about.
    bool has_info = true;
};

// Sets just the three fields the rows read and leaves the rest of the record at its defaults, so a
// table line shows everything that makes its device different.
PGMDEV_DEVICE_INFO info_with(bool passive_serial, u32 init_us, bool extra)
{
    PGMDEV_DEVICE_INFO info;
    info.passive_serial = passive_serial;
    info.jtag_program_initialize_microsec = init_us;
    info.extra_operations = extra;
    return info;
}

// The info records live inside this array and info_map keeps pointers to them, so the array must
// keep static storage and must not be copied into a shorter-lived container. The cases find their
// devices by the name in the first column, so a name changed here must change there too.
const TEST_DEVICE TEST_DEVICES[] = {
    {"T-ASC", 10, 10, info_with(false, 0, false)},
    {"T-VANQ1", 25, 25, info_with(false, 0, false)},
    {"T-CFI", 41, 41, info_with(false, 0, false)},
    {"T-Z3000A", 44, 44, info_with(false, 0, false)},
    {"T-Z7000A", 45, 45, info_with(false, 0, false)},
    {"T-Z7000B", 47, 47, info_with(false, 0, false)},
    {"T-Z7000S", 48, 48, info_with(false, 0, false)},
    {"T-Z9000", 49, 49, info_with(false, 0, false)},
    {"T-ZELMV", 50, 50, info_with(false, 0, false)},
    {"T-SDMMC", 58, 58, info_with(false, 0, false)},
    {"T-GRENDAL", 71, 71, info_with(false, 0, false)},
    {"T-ASHCOMBE", 72, 72, info_with(false, 0, false)},
    {"T-MOSSGRAVE", 75, 75, info_with(false, 0, false)},
    {"T-SRAM", 19, 19, info_with(false, 100, false)},
    {"T-SRAM-EXTRA", 64, 64, info_with(false, 100, true)},
    {"T-PS", 8, 8, info_with(true, 0, false)},
    {"T-GENERIC", 76, 76, info_with(false, 0, false)},
    {"T-NOFAMILY", 0, 0, info_with(false, 0, false)},
    {"T-FAMILY80", 80, 80, info_with(false, 0, false), false},
};

// Maps a registered device to its record in TEST_DEVICES; it owns neither side. The map is a
// function-local static, so it is built on first use and doesn't depend on the order in which
// globals are initialised.
std::map<const PGM_DEVICE*, const PGMDEV_DEVICE_INFO*>& info_map()
{
    static std::map<const PGM_DEVICE*, const PGMDEV_DEVICE_INFO*> map;
    return map;
}

// Installed as the information provider for the whole suite, so it is asked about devices by
// address and not by name. A device without an entry gives null, as T-FAMILY80 does.
const PGMDEV_DEVICE_INFO* test_info(const PGM_DEVICE& device)
{
    const auto it = info_map().find(&device);
    return it == info_map().end() ? nullptr : it->second;
}

class ChainRules : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The devices are registered here and not per
    // test because the tests only read them; each one gets its own number, counting from 9100 up
    // to 9118 for the 19 rows.
    static void SetUpTestSuite()
    {
        // The provider is replaced before the first device is added, and the old one is kept so
        // that TearDownTestSuite can put it back for other suites in the same test program.
        s_previous = PGM_DEVICE::set_info_provider(&test_info);
        u32 number = 9100;
        for (const TEST_DEVICE& t : TEST_DEVICES) {
            PGM_DEVICE_DESCRIPTION d;
            d.name = t.name;
            d.family = t.family;
            d.base_family = t.base_family;
            d.device_number = number++;
            const PGM_DEVICE* device = PGM_DEVICE_INDEX::add_user_device(d);
            ASSERT_NE(device, nullptr) << t.name;
            // The map takes the address of the record in the static table, which is why the loop
            // variable has to be a reference: a copy would be gone after this pass and leave a
            // dangling pointer.
            if (t.has_info)
                info_map()[device] = &t.info;
        }
    }
    // Undoes the setup: the devices leave the index by name, then the map drops its device
    // pointers, which mean nothing once the devices are removed, and last the previous provider
    // returns.
    static void TearDownTestSuite()
    {
        for (const TEST_DEVICE& t : TEST_DEVICES)
            PGM_DEVICE_INDEX::remove_user_device(PGM_DEVICE_INDEX::lookup_device(t.name));
        info_map().clear();
        PGM_DEVICE::set_info_provider(s_previous);
    }
    // Runs after each test, so a setting one of them makes, such as DORV_ALLOW_INVALID_FAMILY,
    // can't change the answers the next one gets.
    void TearDown() override { cfg_reset(); }

    static const PGM_DEVICE* device(const char* name) { return PGM_DEVICE_INDEX::lookup_device(name); }

    // Static because the suite-wide setup and teardown are static functions and have no fixture
    // object to keep it in.
    static inline PGM_DEVICE::INFO_PROVIDER s_previous = nullptr;
    // A new recorder for each test, since the framework builds a new fixture object every time; a
    // test that expects no messages therefore sees only its own.
    MESSAGE_RECORDER m_recorder;
};

// One element of a chain-check case, built from the device name and what it asks.
struct ELEMENT_DESC {
    const char* device;
    u32 mask;
    // Operation masks of the child elements, one child per entry. The field order matters, as the
    // cases use positional initialisers: {"T-ASC", 0x0, {0x8}, true} is own mask 0, one child with
    // mask 0x8, and sfl set.
    std::vector<u32> child_masks = {};
    bool sfl = false;
    bool loader = false;
    bool sram_image = false;
};

// Turns a description into a real element. The children get nothing but an operation mask, which
// is all these cases vary in them, and sfl and loader are set separately because the table tries
// each of them on its own.
std::unique_ptr<PGM_CHAIN_ELEMENT> make_element(const ELEMENT_DESC& desc)
{
    auto element = std::make_unique<PGM_CHAIN_ELEMENT>(PGM_DEVICE_INDEX::lookup_device(desc.device));
    element->set_operation_mask(desc.mask);
    for (u32 child_mask : desc.child_masks) {
        PGM_CHILD_ELEMENT child;
        child.operation_mask = child_mask;
        element->add_child(child);
    }
    element->set_sfl(desc.sfl);
    element->set_flag(PGM_FLAG_SFL_LOADER, desc.loader);
    element->set_flag(PGM_FLAG_SRAM_MOSSGRAVE, desc.sram_image);
    return element;
}

struct CHAIN_RULE_CASE {
    ELEMENT_DESC element;
    bool legal[4];  // modes 0, 1, 2, 3
};

}  // namespace

TEST_F(ChainRules, ElementLegalityFollowsTheFirstMatchingRow)
{
    // In the masks 0x1 is program and 0x8 is examine, so 0x9 asks for both at once. Take T-ASC
    // with own mask 0x0 and child mask 0x9: modes 1 and 3 go by the element's own empty mask and
    // accept it, while mode 2 goes by the child and refuses the mix. With child mask 0x8 mode 2
    // accepts it too.
    const CHAIN_RULE_CASE cases[] = {
        // MOSSGRAVE: passive serial always; JTAG by the allowed set (SRAM image: program only).
        {{"T-MOSSGRAVE", 0}, {true, false, true, false}},
        {{"T-MOSSGRAVE", 0x2}, {true, false, true, false}},
        {{"T-MOSSGRAVE", 0x2, {}, false, false, true}, {true, false, false, false}},
        {{"T-MOSSGRAVE", 0x0, {0x2}, false, false, true}, {true, false, false, false}},
        {{"T-MOSSGRAVE", 0x20}, {true, false, false, false}},
        // ... a loader element is judged by its one child: examine only alone.
        {{"T-MOSSGRAVE", 0x1, {0x9}, true}, {true, false, false, false}},
        {{"T-MOSSGRAVE", 0x0, {0x8}, false, true}, {true, false, true, false}},
        // Extra operations on their own: JTAG only (before the SRAM row).
        {{"T-SRAM-EXTRA", 0x800}, {false, false, true, false}},
        {{"T-SRAM-EXTRA", 0x8}, {false, false, true, false}},
        {{"T-SRAM-EXTRA", 0x1}, {true, false, true, false}},
        // SRAM FPGAs: passive serial, or JTAG configure (bit 0x200 is ignored).
        {{"T-SRAM", 0x1}, {true, false, true, false}},
        {{"T-SRAM", 0x201}, {true, false, true, false}},
        {{"T-SRAM", 0x0}, {true, false, true, false}},
        {{"T-SRAM", 0x2}, {true, false, false, false}},
        // CPLD and flash families: in-socket and JTAG, examine alone (blank-check bit allowed).
        {{"T-Z7000B", 0x48}, {false, true, true, false}},
        {{"T-Z7000B", 0x09}, {false, false, false, false}},
        {{"T-Z7000B", 0x93}, {false, true, true, false}},
        {{"T-ASHCOMBE", 0x8}, {false, true, true, false}},
        // Serial configuration devices.
        {{"T-ASC", 0x8}, {false, true, false, true}},
        {{"T-ASC", 0x48}, {false, false, false, false}},
        {{"T-ASC", 0x9}, {false, false, false, false}},
        {{"T-ASC", 0x3}, {false, true, false, true}},
        {{"T-ASC", 0x0, {0x8}, true}, {false, true, true, true}},
        {{"T-ASC", 0x0, {0x9}, true}, {false, true, false, true}},
        {{"T-ASC", 0x1, {0x3}, true}, {false, true, true, true}},
        // Anything else only without operations, or as the placeholder device.
        {{"T-GENERIC", 0x0}, {true, true, true, true}},
        {{"T-GENERIC", 0x1}, {false, false, false, false}},
        {{"T-NOFAMILY", 0x0}, {true, true, true, true}},
        {{"T-CFI", 0x1}, {false, false, false, false}},
        {{"T-FAMILY80", 0x0}, {false, false, false, false}},
        {{"MULTIPLE", 0x1}, {true, true, true, true}},
    };
    // The four listed modes are compared with the table, then the nearest numbers on either side,
    // 4 and -1, must be refused for every row, even for those that are legal in all four modes.
    for (const CHAIN_RULE_CASE& c : cases) {
        const auto element = make_element(c.element);
        for (i32 mode = 0; mode < 4; ++mode)
            EXPECT_EQ(dorv_chain_element_is_legal(mode, element.get()), c.legal[mode])
                << c.element.device << " mask 0x" << std::hex << c.element.mask << " mode " << mode;
        EXPECT_FALSE(dorv_chain_element_is_legal(4, element.get()));
        EXPECT_FALSE(dorv_chain_element_is_legal(-1, element.get()));
    }
    // Neither a missing element nor an element without a device may be dereferenced; both are
    // simply not legal, even in the JTAG mode.
    EXPECT_FALSE(dorv_chain_element_is_legal(2, nullptr));
    PGM_CHAIN_ELEMENT no_device(nullptr);
    EXPECT_FALSE(dorv_chain_element_is_legal(2, &no_device));
}

// A loader element serves one flash: one built with another number of children (by a
// host or a file) is refused as illegal, not an internal error.
TEST_F(ChainRules, ALoaderElementWithoutExactlyOneChildIsIllegal)
{
    // The two ways to miss the count of one: two children, then none. Each child mask and own mask
    // is plain program, so the operations themselves give no ground for a refusal.
    for (const ELEMENT_DESC& desc : {ELEMENT_DESC{"T-MOSSGRAVE", 0x1, {0x1, 0x1}, true},
                                     ELEMENT_DESC{"T-ASC", 0x1, {}, true}}) {
        const auto element = make_element(desc);
        // Starts as true so that the check below passes only if the call really returned false;
        // after an exception the variable would still be true and the test would fail twice.
        bool legal = true;
        EXPECT_NO_THROW(legal = dorv_chain_element_is_legal(2, element.get())) << desc.device;
        EXPECT_FALSE(legal) << desc.device;
    }
}

namespace {

struct LEGAL_CASE {
    i32 mode;
    const char* device;
    std::string extension;
    bool refuse_without_file;
    bool program_only;
    bool legal;
    // The operations expected in the answer. It counts only when legal is true; for a refused
    // device the test expects the caller's variable to be untouched, so the 0 in those rows is
    // never compared.
    u32 mask;
};

std::string ext(u32 type) { return FIO_EXTENSION_TYPE_INFO::get_extension_string(type); }
// Drops the first character, which lets the table try an extension both with and without its dot.
// The string must not be empty, since substr(1) throws on an empty one.
std::string without_dot(const std::string& e) { return e.substr(1); }

}  // namespace

TEST_F(ChainRules, DeviceIsLegalAnswersTheLegalOperations)
{
    // Neighbouring rows change one input at a time. T-MOSSGRAVE with ".pof" answers 0xCF, and the
    // same row with program_only answers 0x1; T-SDMMC with no extension answers 0x8C, and is
    // refused once refuse_without_file is set. An extension of just "." counts as no file name
    // extension at all.
    const LEGAL_CASE cases[] = {
        {0, "T-PS", "", false, false, true, 0x1},
        {0, "T-SRAM", ext(FIO_EXT_RAW_BITSTREAM), false, false, true, 0x1},
        {0, "T-SRAM", without_dot(ext(FIO_EXT_RAW_BITSTREAM)), false, false, true, 0x1},
        {0, "T-SRAM", ext(FIO_EXT_SRAM_IMAGE), false, false, false, 0},
        {1, "T-ASC", "", false, false, true, 0x8F},
        {1, "T-Z3000A", "", false, false, true, 0xBF},
        {1, "T-Z7000B", "", false, false, true, 0xBF},
        {1, "T-Z7000S", "", false, false, true, 0x17},
        {1, "T-SRAM", "", false, false, false, 0},
        {2, "T-MOSSGRAVE", ext(FIO_EXT_SRAM_IMAGE), false, false, true, 0x1},
        {2, "T-MOSSGRAVE", without_dot(ext(FIO_EXT_INDIRECT_FLASH_IMAGE)), false, false, true, 0x1},
        {2, "T-MOSSGRAVE", ".pof", false, false, true, 0xCF},
        {2, "T-MOSSGRAVE", ".pof", false, true, true, 0x1},
        {2, "T-SRAM", "", false, false, true, 0x1},
        {2, "T-ASC", ext(FIO_EXT_PROGRAMMING_IMAGE), false, false, true, 0x8F},
        {2, "T-ASC", without_dot(ext(FIO_EXT_PROGRAMMING_IMAGE)), false, false, true, 0x8F},
        {2, "T-SDMMC", "", false, false, true, 0x8C},
        {2, "T-SDMMC", ".", false, false, true, 0x8C},
        {2, "T-SDMMC", "", true, false, false, 0},
        {2, "T-ASC", ext(FIO_EXT_RAW_BITSTREAM), false, false, false, 0},
        {2, "T-CFI", "", false, false, true, 0x8F},
        {2, "T-Z3000A", "", false, false, true, 0xBF},
        {2, "T-Z7000A", "", false, false, true, 0x17},
        {2, "T-Z7000B", "", false, false, true, 0xFF},
        {2, "T-ZELMV", "", false, false, true, 0xDF},
        {2, "T-GRENDAL", "", false, false, true, 0xDF},
        {2, "T-GENERIC", "", false, false, true, 0x0},
        {2, "T-NOFAMILY", "", false, false, false, 0},
        {3, "T-ASC", "", false, false, true, 0x8F},
        {3, "T-ASHCOMBE", "", false, false, false, 0},
    };
    for (const LEGAL_CASE& c : cases) {
        // A value no row expects, so it shows whether the call wrote to the mask.
        unsigned int mask = 0xDEAD;
        const bool legal = DORV_PROGRAMMER::device_is_legal(static_cast<PGM_PROGRAMMING_MODE>(c.mode), device(c.device),
                                                            &mask, c.extension, c.refuse_without_file, c.program_only);
        EXPECT_EQ(legal, c.legal) << c.device << " mode " << c.mode << " ext '" << c.extension << "'";
        EXPECT_EQ(mask, c.legal ? c.mask : 0xDEADu) << c.device << " mode " << c.mode << " ext '" << c.extension << "'";
    }
}

TEST_F(ChainRules, DeviceWithoutFamilyIsLegalInJtagModeOnlyWhenAllowed)
{
    // Without this setting the same device in the same mode is refused, as the T-NOFAMILY row of
    // the table above shows. The setting makes it legal but grants no operation: the mask must
    // come back as 0.
    cfg_set_value("DORV_ALLOW_INVALID_FAMILY", "on");
    unsigned int mask = 0xDEAD;
    EXPECT_TRUE(DORV_PROGRAMMER::device_is_legal(PGM_JTAG, device("T-NOFAMILY"), &mask, "", false, false));
    EXPECT_EQ(mask, 0u);
}

TEST_F(ChainRules, DeviceIsLegalGuardsItsArgumentsAndRange)
{
    unsigned int mask = 0;
    // Each case breaks one argument and leaves the other valid, so the expression text in the
    // exception tells which guard fired.
    const struct {
        i32 mode;
        const PGM_DEVICE* device;
        unsigned int* mask;
        const char* expression;
    } cases[] = {
        {2, nullptr, &mask, "device != NULL"},
        {2, device("T-GENERIC"), nullptr, "legal_mask != NULL"},
    };
    for (const auto& c : cases) {
        try {
            DORV_PROGRAMMER::device_is_legal(static_cast<PGM_PROGRAMMING_MODE>(c.mode), c.device, c.mask, "", false,
                                             false);
            // Reached only when the call returns normally. Without it a guard that stopped
            // throwing would let the test pass in silence.
            ADD_FAILURE() << c.expression;
        } catch (const MSG_INTERNAL_ERROR_EXCEPTION& e) {
            EXPECT_EQ(e.expr, c.expression);
            EXPECT_EQ(e.tag, "DORV");
        }
    }
    // The guards report through the exception alone and post nothing to the message recorder.
    EXPECT_TRUE(m_recorder.records().empty());
}

// A mode out of range (a chain-description file may hold any number) and a family
// past the known ones (a host's own device record) are not legal: a plain false.
TEST_F(ChainRules, DeviceIsLegalRefusesAnUnknownModeOrFamily)
{
    // T-GENERIC is legal in mode 2 in the table above, so its two rows here fail on the mode
    // number alone; T-FAMILY80 is tried with valid modes, so there it is the family that is
    // refused.
    const struct {
        i32 mode;
        const char* device;
    } cases[] = {{4, "T-GENERIC"}, {-1, "T-GENERIC"}, {2, "T-FAMILY80"}, {1, "T-FAMILY80"}, {0, "T-FAMILY80"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.device) + " in mode " + std::to_string(c.mode));
        unsigned int mask = 0xDEAD;
        bool legal = true;
        EXPECT_NO_THROW(legal = DORV_PROGRAMMER::device_is_legal(static_cast<PGM_PROGRAMMING_MODE>(c.mode),
                                                                 device(c.device), &mask, "", false, false));
        EXPECT_FALSE(legal);
        EXPECT_EQ(mask, 0xDEADu) << "the mask is left alone";
    }
    EXPECT_TRUE(m_recorder.records().empty());
}
