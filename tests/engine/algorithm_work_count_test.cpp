// How much work an algorithm finds in a chain: the counts the driver gates its blocks
// and compares its step results with.
#include "framework_test_support.h"

#include <functional>

using namespace framework_test;

namespace {

const PGM_DEVICE* device(const char* name)
{
    const PGM_DEVICE* d = PGM_DEVICE_INDEX::lookup_device(name);
    // A fatal assertion cannot be used in a function that returns a value, so an unknown name is
    // recorded as a failure and the null pointer is still returned.
    EXPECT_NE(d, nullptr) << name;
    return d;
}

PGM_CHILD_ELEMENT child(u32 operation_mask, u32 flash_map_type = 0)
{
    PGM_CHILD_ELEMENT c;
    c.operation_mask = operation_mask;
    c.flash_map_type = flash_map_type;
    return c;
}

// element_ops is what the element asks for and op_mask is what the count is asked about; work
// needs a common bit. The set-up function runs after the element has been added, so it can change
// flags, children and the second device.
struct CASE {
    const char* what;
    const char* algorithm;
    std::vector<u32> families;
    const char* device_name;
    u32 element_ops;
    std::function<void(PGM_CHAIN_ELEMENT&)> setup;
    u32 op_mask;
    bool qpfl_mode;
    bool npfl_mode;
    u32 expected;
};

void no_setup(PGM_CHAIN_ELEMENT&) {}

// A parallel-loader FPGA with five flash children, the CFI page from child 2.
void pfl_element(PGM_CHAIN_ELEMENT& e)
{
    e.set_flag(PGM_FLAG_PFL);
    e.set_sec_device(0, device("CFI-F128"));
    for (u32 ops : {1u, 0u, 1u, 2u, 1u})
        e.add_child(child(ops));
    // The children from index 2 on carry the operations 1, 2 and 1, so a count for operation 1
    // finds two of them. Child 0 also asks for operation 1 but lies before the page and is not
    // counted.
    e.set_cfi_device_page(2);
}

}  // namespace

TEST(AlgorithmWorkCount, ElementWorkByTheRules)
{
    constexpr u32 GEN = DEV_FAMILY_GENERIC;
    constexpr u32 MOSS = DEV_FAMILY_MOSSGRAVE;
    constexpr u32 CFI = DEV_FAMILY_KELVO_CFI;
    constexpr u32 ASC = DEV_FAMILY_ASC;
    // The loader rows marked "by family" use this value with the device HV5F30 and expect work,
    // while GEN-X8 is not served under it.
    constexpr u32 SRAM_FAMILY = 19;
    // Many rows come in pairs that differ in one condition, so a failure points at a single rule.
    // The algorithm's name matters as well as its families: an element with the key flag counts
    // for "EKP" and not for "CPLD", and a plain element the other way round. The bits of 0x1800
    // give no work even when the mask asks for all bits.
    const std::vector<CASE> cases = {
        {"asked operation", "CPLD", {GEN}, "GEN-X8", 1, no_setup, 1, false, false, 1},
        {"other operation", "CPLD", {GEN}, "GEN-X8", 2, no_setup, 1, false, false, 0},
        {"family not served", "CPLD", {SRAM_FAMILY}, "GEN-X8", 1, no_setup, 1, false, false, 0},
        {"skipped element", "CPLD", {GEN}, "GEN-X8", 1, [](PGM_CHAIN_ELEMENT& e) { e.set_flag(PGM_FLAG_SKIP); }, 1,
         false, false, 0},
        {"extra operation values alone are no work", "CPLD", {GEN}, "GEN-X8", 0x1800, no_setup, ~0u, false, false, 0},
        {"work without an operation bit", "CPLD", {GEN}, "GEN-X8", 0,
         [](PGM_CHAIN_ELEMENT& e) { e.set_flag(PGM_FLAG_WORK_WITHOUT_OP); }, 1, false, false, 1},
        {"children's operations count for the element", "CPLD", {GEN}, "GEN-X8", 0,
         [](PGM_CHAIN_ELEMENT& e) { e.add_child(child(4)); }, 4, false, false, 1},
        {"children separate", "CPLD", {GEN}, "GEN-X8", 0,
         [](PGM_CHAIN_ELEMENT& e) {
             e.add_child(child(4));
             // The child is the same as in the row before, where its operation 4 counts for the
             // element. The flag alone brings the count to 0.
             e.set_flag(PGM_FLAG_CHILDREN_SEPARATE);
         },
         4, false, false, 0},
        {"children from the CFI page on are not the element's", "CPLD", {GEN}, "GEN-X8", 0,
         [](PGM_CHAIN_ELEMENT& e) {
             e.add_child(child(0));
             e.add_child(child(4));
             // With the page at 1, the child with operation 4 is the first one behind it and
             // belongs to the flash. Child 0 is left for the element and asks for nothing.
             e.set_cfi_device_page(1);
         },
         4, false, false, 0},
        {"key element for the key algorithm", "EKP", {GEN}, "GEN-X8", 1,
         [](PGM_CHAIN_ELEMENT& e) { e.set_flag(PGM_FLAG_EKP); }, 1, false, false, 1},
        {"key element for another algorithm", "CPLD", {GEN}, "GEN-X8", 1,
         [](PGM_CHAIN_ELEMENT& e) { e.set_flag(PGM_FLAG_EKP); }, 1, false, false, 0},
        {"key algorithm counts no other element", "EKP", {GEN}, "GEN-X8", 1, no_setup, 1, false, false, 0},
        {"SRAM image of a flash FPGA", "SRAM", {MOSS}, "MG3S16", 1,
         [](PGM_CHAIN_ELEMENT& e) { e.set_flag(PGM_FLAG_SRAM_MOSSGRAVE); }, 1, false, false, 1},
        {"flash image is not SRAM work", "SRAM", {MOSS}, "MG3S16", 1,
         [](PGM_CHAIN_ELEMENT& e) { e.set_flag(PGM_FLAG_MOSSGRAVE); }, 1, false, false, 0},
        {"flash FPGA partitions", "Zelm 10", {MOSS}, "MG3S16", 0,
         [](PGM_CHAIN_ELEMENT& e) {
             // Two of the four children count. Types 2 and 8 are partitions asked for operation 1,
             // type 3 is ruled out by its type, and the last child asks for operation 2 only.
             e.set_flag(PGM_FLAG_MOSSGRAVE);
             e.add_child(child(1, 2));
             e.add_child(child(1, 3));  // not a flash partition
             e.add_child(child(1, 8));
             e.add_child(child(2, 4));
         },
         1, false, false, 2},
        {"key image of a flash FPGA", "Zelm 10 EKP", {MOSS}, "MG3S16", 1,
         [](PGM_CHAIN_ELEMENT& e) { e.set_flag(PGM_FLAG_EKP_MOSSGRAVE); }, 1, false, false, 1},
        {"flash FPGA not served", "Zelm 10", {GEN}, "MG3S16", 1,
         [](PGM_CHAIN_ELEMENT& e) { e.set_flag(PGM_FLAG_MOSSGRAVE); }, 1, false, false, 0},
        {"CFI partitions from the page on", "PFL", {CFI}, "HV5F30", 0, pfl_element, 1, false, false, 2},
        {"CFI partitions need the CFI flash behind", "PFL", {CFI}, "HV5F30", 0,
         [](PGM_CHAIN_ELEMENT& e) {
             pfl_element(e);
             // Replaces the CFI flash set by pfl_element, so the children and the page stay as
             // they were and only the device behind the loader is wrong.
             e.set_sec_device(0, device("ASC-S64"));
         },
         1, false, false, 0},
        {"CFI partitions without a page", "PFL", {CFI}, "HV5F30", 0,
         [](PGM_CHAIN_ELEMENT& e) {
             pfl_element(e);
             // A page of -1 means that no child belongs to the flash, so the count is 0 although
             // three children ask for operation 1.
             e.set_cfi_device_page(-1);
         },
         1, false, false, 0},
        {"parallel loader element in quad-SPI mode", "PFL", {CFI}, "HV5F30", 0, pfl_element, 1, true, false, 0},
        {"quad-SPI loader element by family", "QPFL", {SRAM_FAMILY}, "HV5F30", 1,
         [](PGM_CHAIN_ELEMENT& e) { e.set_flag(PGM_FLAG_QPFL); }, 1, true, false, 1},
        {"NAND loader element by family", "NPFL", {SRAM_FAMILY}, "HV5F30", 1,
         [](PGM_CHAIN_ELEMENT& e) { e.set_flag(PGM_FLAG_NPFL); }, 1, false, true, 1},
        {"serial flash loader child", "SFL", {ASC}, "HV5F30", 0,
         [](PGM_CHAIN_ELEMENT& e) {
             e.set_sfl(true);
             e.set_sec_device(0, device("ASC-S64"));
             e.add_child(child(2));
         },
         2, false, false, 1},
        {"serial flash loader child of another flash", "SFL", {ASC}, "HV5F30", 0,
         [](PGM_CHAIN_ELEMENT& e) {
             e.set_sfl(true);
             e.set_sec_device(0, device("CFI-F128"));
             e.add_child(child(2));
         },
         2, false, false, 0},
        {"serial flash loader element by family", "SRAM", {SRAM_FAMILY}, "HV5F30", 1,
         [](PGM_CHAIN_ELEMENT& e) { e.set_sfl(true); }, 1, false, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TEST_CHAIN chain;
        chain.add(device(c.device_name), c.element_ops);
        c.setup(*chain[0]);
        // Neither a programmer nor a JTAG chain is needed: the count depends on the elements, the
        // algorithm's name, its families and the mode flags.
        DORV_ALGORITHM algorithm(nullptr, chain.get(), nullptr, c.algorithm, "d", "1.0", 0);
        for (u32 f : c.families)
            algorithm.set_family_mask(f);
        EXPECT_EQ(algorithm.n_active_devices(c.op_mask, c.qpfl_mode, c.npfl_mode), c.expected);
    }
}

TEST(AlgorithmWorkCount, OneDeviceIndexCountsOnlyThatElement)
{
    TEST_CHAIN chain;
    for (u32 ops : {1u, 0u, 1u, 1u, 2u})
        chain.add(device("GEN-X8"), ops);
    DORV_ALGORITHM algorithm(nullptr, chain.get(), nullptr, "CPLD", "d", "1.0", 0);
    algorithm.set_family_mask(DEV_FAMILY_GENERIC);
    // Elements 0, 2 and 3 ask for operation 1. With an index the result can be only 1 or 0:
    // element 3 counts, element 4 asks for operation 2, and index 9 lies past the five elements
    // and gives 0 without an error.
    EXPECT_EQ(algorithm.n_active_devices(1, false, false), 3u);
    EXPECT_EQ(algorithm.n_active_devices(1, false, false, 3), 1u);
    EXPECT_EQ(algorithm.n_active_devices(1, false, false, 4), 0u);
    EXPECT_EQ(algorithm.n_active_devices(1, false, false, 9), 0u);
}

TEST(AlgorithmWorkCount, BrokenInvariants)
{
    MESSAGE_RECORDER recorder;
    std::vector<PGM_CHAIN_ELEMENT*> with_null = {nullptr};
    DORV_ALGORITHM algorithm(nullptr, &with_null, nullptr, "CPLD", "d", "1.0", 0);
    // The exception is caught by hand because its expression and file are checked too. ADD_FAILURE
    // is reached only when the null element goes unnoticed.
    try {
        algorithm.n_active_devices(1, false, false);
        ADD_FAILURE();
    } catch (const MSG_INTERNAL_ERROR_EXCEPTION& e) {
        EXPECT_EQ(e.expr, "element != NULL");
        EXPECT_EQ(e.file, "dorv_algorithm");
    }
}

// A loader element built with two flash children (by a host or a file) is no loader
// work: the count says 0, and the drive refuses the element as unserved.
TEST(AlgorithmWorkCount, ALoaderElementWithTwoChildrenIsNoWork)
{
    MESSAGE_RECORDER recorder;
    TEST_CHAIN chain;
    chain.add(device("HV5F30"), 0);
    chain[0]->set_sfl(true);
    chain[0]->add_child(child(1));
    chain[0]->add_child(child(1));
    DORV_ALGORITHM sfl(nullptr, chain.get(), nullptr, "SFL", "d", "1.0", 0);
    sfl.set_family_mask(DEV_FAMILY_ASC);
    // Starts at 1 so that the 0 expected below can come only from the call. If the call threw, the
    // value would stay 1 and the last check would fail as well.
    u32 work = 1;
    EXPECT_NO_THROW(work = sfl.n_active_devices(1, false, false));
    EXPECT_EQ(work, 0u);
}
