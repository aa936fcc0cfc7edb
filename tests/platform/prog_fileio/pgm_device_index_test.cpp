/*
 * Checks the device table itself and the lookups that PGM_DEVICE_INDEX offers over it. Two tests
 * walk table_devices() for consistent rows and needed families; others look a device up by name,
 * by the name before a slash, by ID code or by device number. Lookups hand out pointers that the
 * tests compare for identity, so a device has one record whichever key finds it. Records added at
 * run time live in state shared through static methods, which is why each test that adds one also
 * removes it and checks that it is gone or that table rows stay.
 */
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgm_device_table.h"

#include <gtest/gtest.h>

#include <set>

namespace {

constexpr u32 CONFIGURATION_DEVICE_IDCODE = 0x0100A0DD;
constexpr u32 GRENDAL_1147_IDCODE = 0x020A40DD;

TEST(PgmDeviceTable, RowsAreConsistent)
{
    // insert().second is false when the key is already present, so one walk over the table finds a
    // duplicate name, number or ID code.
    std::set<std::string> names;
    std::set<u32> numbers;
    std::set<u32> idcodes;
    for (const PGM_DEVICE* d : PGM_DEVICE_INDEX::table_devices()) {
        SCOPED_TRACE(d->name());
        EXPECT_TRUE(names.insert(d->name()).second) << "duplicate name";
        EXPECT_TRUE(numbers.insert(d->device_number()).second) << "duplicate device number";
        // Family numbers run from 0 to 76. The family test below asks for 76 as its highest, so
        // adding a family 77 means raising both bounds here.
        EXPECT_LT(d->family(), 77u);
        EXPECT_LT(d->base_family(), 77u);
        for (const auto& id : d->jtag_info().idcodes()) {
            // JTAG fixes bit 0 of an ID code at 1. The bypass register captures 0 there, and this
            // is how a chain scan tells a device with an ID code from one without.
            EXPECT_EQ(id.value & 1u, 1u);
            // The configuration devices' silicon answers one ID code whatever its size
            // (the silicon ID tells the size), and flash CPLD 1147's silicon has a fixed
            // code too: neither carries our maker field.
            if (id.value == CONFIGURATION_DEVICE_IDCODE) {
                EXPECT_EQ(d->family(), 72u) << "only configuration devices share their ID code";
                continue;
            }
            // The masked value is the key, because that is the part a lookup can tell apart. Under
            // the mask 0x0FFFFFFF, codes 0x1ABCDEFF and 0x0ABCDEFF both become 0x0ABCDEFF and
            // would count as duplicates.
            EXPECT_TRUE(idcodes.insert(id.value & id.mask).second) << "duplicate ID code";
            if (id.value != GRENDAL_1147_IDCODE) {
                EXPECT_EQ(id.value & 0xFFFu, PGM_TABLE_MAKER_BITS) << "maker field";
            } else {
                EXPECT_EQ(d->device_number(), 1147u);
            }
        }
        const u32 ir = d->ir_length();
        // A row with no instruction register has no codes to check, and the all-ones formula below
        // would give 0 for it.
        if (ir == 0)
            continue;
        // BYPASS is all ones and every code fits the register.
        EXPECT_EQ(d->instr_code(PGM_INSTR_BYPASS), (1u << ir) - 1);
        // Symbols the device lacks hold PGM_INSTR_UNUSED, which need not fit the register and is
        // therefore left out of the range check. For a 10-bit register the codes must stay below 1
        // << 10, that is 0x3FF at most.
        for (u32 s = 0; s < PGM_INSTR_COUNT; ++s) {
            if (d->instr_code(s) != PGM_INSTR_UNUSED) {
                EXPECT_LT(d->instr_code(s), 1u << ir) << "symbol " << s;
            }
        }
        // A device with ID codes has an IDCODE instruction that is not BYPASS.
        if (d->jtag_info().n_idcodes() > 0) {
            EXPECT_NE(d->instr_code(PGM_INSTR_IDCODE), PGM_INSTR_UNUSED);
            // If both symbols had one code, selecting IDCODE would put the one-bit bypass register
            // in the path and no ID code could be read.
            EXPECT_NE(d->instr_code(PGM_INSTR_IDCODE), d->instr_code(PGM_INSTR_BYPASS));
        }
    }
}

TEST(PgmDeviceTable, HoldsADeviceOfEveryFamilyTheEngineNeeds)
{
    const u32 families[] = {8, 10, 15, 19, 25, 26, 41, 44, 45, 46, 47, 48, 49, 50, 55, 58, 64, 69, 71, 72, 75, 76};
    for (const u32 f : families) {
        // The flag is checked after the whole table has been walked, so each missing family gives
        // one failure that names it.
        bool found = false;
        for (const PGM_DEVICE* d : PGM_DEVICE_INDEX::table_devices())
            found = found || d->family() == f;
        EXPECT_TRUE(found) << "family " << f;
    }
}

TEST(PgmDeviceIndex, LookupByName)
{
    struct CASE {
        const char* query;
        const char* found;  // null: nothing
    };
    // A name matches whole and without regard to case: "hv5f30" finds HV5F30, while the prefix
    // "HV5F3" and the empty name find nothing.
    const CASE cases[] = {
        {"HV5F30", "HV5F30"}, {"hv5f30", "HV5F30"}, {"HV5F3", nullptr}, {"", nullptr},
        {"PGM_DUMMY_PART", "PGM_DUMMY_PART"}, {"MULTIPLE", "MULTIPLE"},
    };
    for (const auto& c : cases) {
        // Starts as true so that the check for false below proves the lookup wrote it. For names
        // that are not found the flag is not examined.
        bool user = true;
        const PGM_DEVICE* d = PGM_DEVICE_INDEX::lookup_device(c.query, &user);
        if (c.found == nullptr) {
            EXPECT_EQ(d, nullptr) << c.query;
            continue;
        }
        ASSERT_NE(d, nullptr) << c.query;
        EXPECT_EQ(d->name(), c.found);
        EXPECT_FALSE(user);
    }
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_device(static_cast<const char*>(nullptr)), nullptr);
}

TEST(PgmDeviceIndex, LookupByTheNameBeforeASlash)
{
    struct CASE {
        const char* query;
        const char* found;
    };
    // The text before the first slash is the name, so "GEN-X8/a/b" gives GEN-X8. A query without a
    // slash finds nothing even if it is a full device name, so this lookup does not stand in for
    // lookup_device.
    const CASE cases[] = {
        {"HV5F30/ES", "HV5F30"}, {"GEN-X8/a/b", "GEN-X8"}, {"/HV5F30", nullptr}, {"HV5F30", nullptr}, {"XX/HV5F30", nullptr},
    };
    for (const auto& c : cases) {
        const PGM_DEVICE* d = PGM_DEVICE_INDEX::lookup_device_by_base_name(c.query);
        if (c.found == nullptr)
            EXPECT_EQ(d, nullptr) << c.query;
        else
            EXPECT_TRUE(d != nullptr && d->name() == c.found) << c.query;
    }
}

TEST(PgmDeviceIndex, LookupByIdcodeAndByNumber)
{
    const PGM_DEVICE* fpga = PGM_DEVICE_INDEX::lookup_device("HV5F30");
    ASSERT_NE(fpga, nullptr);
    // In an ID code bits 31 to 28 are the version and bits 27 to 12 the part number. Setting bits
    // 28 to 30 must still find the device, while flipping bit 12 changes the part number and must
    // not.
    const u32 id = fpga->jtag_info().first_idcode();
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_device(id), fpga);
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_device(id | 0x70000000u), fpga);  // another silicon version
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_device(id ^ 0x1000u), nullptr);   // another part number
    // Devices without ID codes report 0 as their first code, so a lookup of 0 must not land on one
    // of them.
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_device(0u), nullptr);

    // Device numbers and ID codes are both plain integers. The PGM_DEVICE_NUMBER wrapper selects
    // the lookup by number; a bare 1147u would be searched for as an ID code.
    const PGM_DEVICE* grd = PGM_DEVICE_INDEX::lookup_device(PGM_DEVICE_NUMBER{1147});
    ASSERT_NE(grd, nullptr);
    EXPECT_EQ(grd->family(), 71u);
    EXPECT_GT(grd->jtag_info().n_idcodes(), 0u);
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_device(PGM_DEVICE_NUMBER{1}), nullptr);
}

TEST(PgmDeviceIndex, DummyPartAndDeviceWithoutIdcode)
{
    const PGM_DEVICE* dummy = PGM_DEVICE_INDEX::lookup_device(PGM_DUMMY_PART_NAME);
    ASSERT_NE(dummy, nullptr);
    EXPECT_EQ(dummy->name(), "PGM_DUMMY_PART");
    EXPECT_EQ(dummy->base_family(), PGM_DUMMY_FAMILY);
    EXPECT_TRUE(dummy->is_dummy());

    const PGM_DEVICE* nid = PGM_DEVICE_INDEX::lookup_device("NID-B4");
    ASSERT_NE(nid, nullptr);
    EXPECT_TRUE(nid->jtag_info().idcodes_not_required());
    EXPECT_EQ(nid->jtag_info().n_idcodes(), 0u);
    // JTAG requires an instruction register of at least two bits, also for a device that has no ID
    // code.
    EXPECT_GE(nid->ir_length(), 2u);
}

TEST(PgmDeviceIndex, UnknownDevicesGetATemporaryRecordUntilRemoved)
{
    // Comparing with a count taken at the start keeps the test independent of user records that
    // exist already.
    const u32 before = PGM_DEVICE_INDEX::n_user_devices();
    const u32 unknown_id = 0x0FEDCEFFu;
    bool created = true;
    // With false as the last argument the call searches but creates nothing, and it still writes
    // the created flag.
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_unknown_device(unknown_id, &created, false), nullptr);
    EXPECT_FALSE(created);

    const PGM_DEVICE* d = PGM_DEVICE_INDEX::lookup_unknown_device(unknown_id, &created, true);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(created);
    EXPECT_TRUE(d->is_user_device());
    // The name is built from the code as eight hex digits with the leading zero kept, so the
    // record can be found by name as well as by code.
    EXPECT_EQ(d->name(), "UNKNOWN_0FEDCEFF");
    EXPECT_EQ(d->jtag_info().first_idcode(), unknown_id);
    EXPECT_EQ(d->family(), 0u);
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_device(unknown_id), d);
    bool user = false;
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_device("UNKNOWN_0FEDCEFF", &user), d);
    EXPECT_TRUE(user);

    // A second position with the same code shares the record and does not own it.
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_unknown_device(unknown_id, &created, true), d);
    EXPECT_FALSE(created);
    EXPECT_EQ(PGM_DEVICE_INDEX::n_user_devices(), before + 1);

    // A known code is the table's record, never a temporary one.
    const PGM_DEVICE* known = PGM_DEVICE_INDEX::lookup_device("GEN-X8");
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_unknown_device(known->jtag_info().first_idcode(), &created, true), known);
    EXPECT_FALSE(created);
    // Code 0 gets no record even when creation is asked for.
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_unknown_device(0, &created, true), nullptr);

    // Removal makes the code unknown again and brings the count back to its starting value, which
    // leaves the shared index as the test found it.
    EXPECT_TRUE(PGM_DEVICE_INDEX::remove_user_device(d));
    EXPECT_FALSE(PGM_DEVICE_INDEX::remove_user_device(d));  // already gone
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_device(unknown_id), nullptr);
    EXPECT_EQ(PGM_DEVICE_INDEX::n_user_devices(), before);
}

TEST(PgmDeviceIndex, UserDevicesAreAddedAndRemovedTableRowsAreNot)
{
    PGM_DEVICE_DESCRIPTION desc;
    desc.name = "T-USER-1";
    desc.family = 72;
    desc.base_family = 72;
    desc.device_number = 9101;
    // The mask leaves the four version bits out of the comparison, as for a JTAG part that exists
    // in several silicon versions.
    desc.jtag_info = PGM_JTAG_INFO(6, {PGM_IDCODE{0x0ABCDEFF, 0x0FFFFFFF}});
    const PGM_DEVICE* d = PGM_DEVICE_INDEX::add_user_device(desc);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_device("t-user-1"), d);
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_device(PGM_DEVICE_NUMBER{9101}), d);
    // The name check ignores case and covers both user records and table rows, so "hv5f30" below
    // is refused as well. A refused addition returns null.
    EXPECT_EQ(PGM_DEVICE_INDEX::add_user_device(desc), nullptr);  // name taken
    desc.name = "hv5f30";
    EXPECT_EQ(PGM_DEVICE_INDEX::add_user_device(desc), nullptr);  // a table row's name
    desc.name = "";
    EXPECT_EQ(PGM_DEVICE_INDEX::add_user_device(desc), nullptr);
    EXPECT_TRUE(PGM_DEVICE_INDEX::remove_user_device(d));

    // Removal works on user records alone: a table row or null gives false, and the row can still
    // be looked up afterwards.
    EXPECT_FALSE(PGM_DEVICE_INDEX::remove_user_device(PGM_DEVICE_INDEX::lookup_device("HV5F30")));
    EXPECT_FALSE(PGM_DEVICE_INDEX::remove_user_device(nullptr));
    EXPECT_NE(PGM_DEVICE_INDEX::lookup_device("HV5F30"), nullptr);
}

// Symbol 23 selects the debug hub's node data register and 24 its node-instruction
// register. The codes are the devices' own: a flash CPLD takes the node
// instruction through IR 0x00E (an 11-bit DR of the code | 0x400) and moves node
// data through IR 0x00C; the FPGAs' hub answers 0x0E8 (data) and 0x0E9
// (instruction).
TEST(PgmDeviceTable, DebugHubSymbolsSelectTheHubRegisters)
{
    struct CASE {
        const char* device;
        u16 hub_data;         // symbol 23
        u16 hub_instruction;  // symbol 24
    };
    const CASE cases[] = {
        {"GRD-M11", 0x00C, 0x00E}, {"GRD-M05", 0x00C, 0x00E}, {"ZLV-V24", 0x00C, 0x00E},
        {"ZLV-V40", 0x00C, 0x00E}, {"ZLV-V40E", 0x00C, 0x00E}, {"HV5F30", 0x0E8, 0x0E9},
        {"KV2G40", 0x0E8, 0x0E9},  {"MG3S16", 0x0E8, 0x0E9},
    };
    for (const auto& c : cases) {
        const PGM_DEVICE* d = PGM_DEVICE_INDEX::lookup_device(c.device);
        // The assertion ends the test at a missing device, because the next lines call through the
        // pointer.
        ASSERT_NE(d, nullptr) << c.device;
        EXPECT_EQ(d->instr_code(23), c.hub_data) << c.device;
        EXPECT_EQ(d->instr_code(24), c.hub_instruction) << c.device;
    }
}

}  // namespace
