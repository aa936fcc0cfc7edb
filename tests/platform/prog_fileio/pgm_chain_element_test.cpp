/*
 * Checks the state a chain element keeps on top of its shared device record: instruction codes,
 * child blocks, flags, option bits and adapter mappings, and then the chain that builds elements
 * from names. Elements start from a record found in the device index, or from null. Setters change
 * the element while the record stays as it was. Many checks concern the edges, where an index or
 * symbol out of range must give a neutral value or be ignored.
 */
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"

#include <gtest/gtest.h>

namespace {

const PGM_DEVICE* device(const char* name)
{
    // EXPECT_NE is used because ASSERT_NE needs a function returning void. A failed lookup is
    // therefore reported with the name, but the null still goes back to the caller.
    const PGM_DEVICE* d = PGM_DEVICE_INDEX::lookup_device(name);
    EXPECT_NE(d, nullptr) << name;
    return d;
}

TEST(PgmChainElement, InstructionsAreTheDeviceCodesInIrLengthBits)
{
    struct CASE {
        const char* device;
        u32 symbol;
        u32 ir_bits;  // expected value of the IR bit array
    };
    // BYPASS is all ones over the instruction length: 10 bits give 0x3FF, 8 bits 0xFF and 4 bits
    // 0xF. Symbols without a code fall back to it, as the IDCODE row of NID-B4 shows.
    const CASE cases[] = {
        {"HV5F30", PGM_INSTR_BYPASS, 0x3FF},
        {"HV5F30", PGM_INSTR_IDCODE, device("HV5F30")->instr_code(PGM_INSTR_IDCODE)},
        {"HV5F30", 12, device("HV5F30")->instr_code(12)},
        {"HV5F30", 50, 0x3FF},              // unused symbol: BYPASS
        {"HV5F30", PGM_INSTR_COUNT, 0x3FF},  // out of range: BYPASS
        {"GEN-X8", PGM_INSTR_BYPASS, 0xFF},
        {"GEN-X8", PGM_INSTR_IDCODE, device("GEN-X8")->instr_code(PGM_INSTR_IDCODE)},
        {"NID-B4", PGM_INSTR_IDCODE, 0xF},  // no IDCODE instruction
    };
    for (const auto& c : cases) {
        const PGM_CHAIN_ELEMENT e(device(c.device));
        const PGM_BIT_ARRAY& ir = e.instr(c.symbol);
        EXPECT_EQ(ir.n_bits(), device(c.device)->ir_length()) << c.device << " " << c.symbol;
        EXPECT_EQ(ir.get_data_in_dword(), c.ir_bits) << c.device << " " << c.symbol;
    }
}

TEST(PgmChainElement, ElementTableCanBeOverriddenAndFollowsTheDevice)
{
    PGM_CHAIN_ELEMENT e(device("HV5F30"));
    // The override must reach both the stored code and the bit array derived from it, or the two
    // would disagree about what is shifted.
    e.set_instr_code(12, 0x123);
    EXPECT_EQ(e.instr_code(12), 0x123);
    EXPECT_EQ(e.instr(12).get_data_in_dword(), 0x123u);
    EXPECT_EQ(device("HV5F30")->instr_code(12) == 0x123, false);  // the device record is untouched

    // A change of device reloads the whole table: the register shrinks from 10 to 8 bits, and the
    // 0x123 set for symbol 12 is gone.
    e.set_device(device("GEN-X8"));
    EXPECT_EQ(e.instr(PGM_INSTR_BYPASS).n_bits(), 8u);
    EXPECT_EQ(e.instr_code(12), PGM_INSTR_UNUSED);

    // Without a device the getters return 0, an empty name or null, and the instruction register
    // still has one bit.
    const PGM_CHAIN_ELEMENT none(nullptr);
    EXPECT_EQ(none.get_family(), 0u);
    EXPECT_EQ(none.get_name(), "");
    EXPECT_EQ(none.get_jtag_info(), nullptr);
    EXPECT_EQ(none.instr(0).n_bits(), 1u);  // never an empty register
}

TEST(PgmChainElement, ChildrenOfTheFlashKind)
{
    PGM_CHAIN_ELEMENT e(device("HV5F30"));
    const auto child = [](u32 kind, u32 mask, u32 map_type, const char* file, u64 start) {
        PGM_CHILD_ELEMENT c;
        c.block_kind = kind;
        c.operation_mask = mask;
        c.flash_map_type = map_type;
        c.file_name = file;
        c.start_address = start;
        return c;
    };
    // Child indexes count within one kind. The child of kind 3 sits between the two flash
    // children, yet index 1 is "b.bin", the third one added.
    e.add_child(child(PGM_CHILD_BLOCK_FLASH, PGM_OP_PROGRAM, 2, "a.bin", 0));
    e.add_child(child(3, PGM_OP_VERIFY, 0, "", 0));  // another kind
    e.add_child(child(PGM_CHILD_BLOCK_FLASH, PGM_OP_VERIFY, 4, "b.bin", 0x1000));
    EXPECT_EQ(e.get_n_children(), 2u);
    EXPECT_EQ(e.get_n_children(3), 1u);
    EXPECT_EQ(e.get_child_operation_mask(0), PGM_OP_PROGRAM);
    EXPECT_EQ(e.get_child_operation_mask(1), PGM_OP_VERIFY);
    EXPECT_EQ(e.get_child_flash_map_type(1), 4u);
    EXPECT_EQ(e.get_child_filename(1), "b.bin");
    EXPECT_EQ(e.get_child_start_addr(1), 0x1000u);
    EXPECT_EQ(e.get_child_operation_mask(2), 0u);  // past the end
    e.set_child_operation_mask(PGM_OP_ERASE, 1);
    e.set_child_operation_mask(PGM_OP_ERASE, 5);   // ignored
    EXPECT_EQ(e.get_child_operation_mask(1), PGM_OP_ERASE);
    EXPECT_EQ(e.find_cfi_device_page(), -1);

    EXPECT_EQ(e.get_sec_device(0), nullptr);
    // Setting entry 1 first leaves a gap at entry 0, which must read as null.
    e.set_sec_device(1, device("ASC-S64"));
    EXPECT_EQ(e.get_sec_device(0), nullptr);
    EXPECT_EQ(e.get_sec_device(1)->family(), 10u);
}

TEST(PgmChainElement, FlagsAndOptions)
{
    PGM_CHAIN_ELEMENT e(device("MG3S16"));
    EXPECT_FALSE(e.is_sram_mossgrave());
    // This flag is separate from the one behind is_mossgrave, which must stay false.
    // PGM_FLAG_COUNT is not a valid flag: it reads as false and setting it has no effect.
    e.set_flag(PGM_FLAG_SRAM_MOSSGRAVE);
    e.set_sfl(true);
    EXPECT_TRUE(e.is_sram_mossgrave());
    EXPECT_TRUE(e.is_sfl());
    EXPECT_FALSE(e.is_mossgrave());
    EXPECT_FALSE(e.get_flag(PGM_FLAG_COUNT));
    e.set_flag(PGM_FLAG_COUNT);  // ignored

    EXPECT_FALSE(e.has_programming_file());
    // No path is set on this element, so the flag alone makes has_programming_file true.
    e.set_flag(PGM_FLAG_FILE_SUBSTITUTE);
    EXPECT_TRUE(e.has_programming_file());

    e.set_halt_option(0x80);
    EXPECT_EQ(e.get_halt_option(), 0x80);
    EXPECT_EQ(e.get_key_flags(), 0);

    EXPECT_FALSE(e.osmundves_special_treat(0));
    e.set_special_treat(2, true);
    EXPECT_TRUE(e.osmundves_special_treat(2));
    EXPECT_FALSE(e.osmundves_special_treat(40));
}

TEST(PgmChainElement, OptionBits)
{
    PGM_CHAIN_ELEMENT e(device("HV5F30"));
    struct CASE {
        u32 option;
        u32 value;
        u32 size;
        bool ok;
        u32 n_bits;
        u32 stored;
    };
    // The rows share one element, so their order counts. Row one stores 1; row two offers 0xFE,
    // whose lowest bit is 0, and so clears it. A size of 0 succeeds, writes no bits and leaves the
    // 0 in place.
    const CASE cases[] = {
        {70, 1, 4, true, 1, 1},
        {70, 0xFE, 1, true, 1, 0},  // only the option's one bit is written
        {70, 1, 0, true, 0, 0},
        {71, 1, 4, false, 0, 0},    // unknown option
    };
    for (const auto& c : cases) {
        // Starting at 99 shows whether the call sets the count even when it refuses or writes
        // nothing.
        u32 n = 99;
        EXPECT_EQ(e.modify_option_bit(c.option, &c.value, c.size, n), c.ok) << c.option;
        EXPECT_EQ(n, c.n_bits);
        EXPECT_EQ(e.get_option_bit(c.option), c.stored);
    }
    u32 n = 99;
    EXPECT_FALSE(e.modify_option_bit(70, nullptr, 4, n));  // no value to read
    EXPECT_EQ(n, 0u);
    // With size 0 the pointer is not needed, so null is accepted here.
    EXPECT_TRUE(e.modify_option_bit(70, nullptr, 0, n));
}

TEST(PgmChainElement, AdapterMappings)
{
    PGM_CHAIN_ELEMENT e(device("ZLS-S32"));
    EXPECT_EQ(e.runtime_info().current_mapping(), nullptr);
    e.runtime_info().adapter_mappings.push_back(PGMIO_ADAPTER_PIN_TABLE({1, 2, 7}, 0x0B732EFF, 0x0FFFFFFF));
    e.runtime_info().adapter_mappings.push_back(PGMIO_ADAPTER_PIN_TABLE({4, 5}, 0x1234, 0xFFFF));
    // Index 1 picks the table {4, 5}. Pins count from 0, so pin(1) is 5, and pin(9) lies past the
    // end and gives 0. The ID matches because 0xFFFF1234 & 0xFFFF is 0x1234.
    e.set_adapter_mapping_index(1);
    ASSERT_NE(e.runtime_info().current_mapping(), nullptr);
    EXPECT_EQ(e.runtime_info().current_mapping()->pin(1), 5);
    EXPECT_EQ(e.runtime_info().current_mapping()->pin(9), 0);
    EXPECT_TRUE(e.runtime_info().current_mapping()->id_matches(0xFFFF1234));
    EXPECT_EQ(e.get_n_adapter_mappings(), 2u);
}

TEST(PgmChain, BuildsElementsByNameInChainOrder)
{
    // The lower-case name must find the same record, as the check for "HV5F60" below shows.
    PGM_CHAIN chain{"HV5F30", "GEN-X8", "hv5f60"};
    ASSERT_TRUE(chain.all_known());
    ASSERT_EQ(chain.size(), 3u);
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(chain[i]->m_chain_position, i);
        EXPECT_EQ(chain[i]->get_operation_mask(), 0u);
        EXPECT_EQ(chain.elements()[i], chain[i]);
    }
    EXPECT_EQ(chain[2]->get_name(), "HV5F60");
    EXPECT_EQ(chain.get()->size(), 3u);

    // An unknown name still gets an element, with a null device, so the positions of its
    // neighbours do not shift.
    PGM_CHAIN with_unknown{"HV5F30", "NO-SUCH-DEVICE"};
    EXPECT_FALSE(with_unknown.all_known());
    EXPECT_EQ(with_unknown[1]->get_device(), nullptr);
}

}  // namespace
