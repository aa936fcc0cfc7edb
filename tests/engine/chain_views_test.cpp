// Views of the device chain with and without dummy JTAG positions, against a board
// with hidden TAPs.
#include "drive_test_support.h"
#include "support/message_recorder.h"

#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_programming_file.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;

namespace {

// Hidden TAPs get an instruction register of another length than the 8 bits of the real devices,
// and no ID code, which is the std::nullopt passed with it.
constexpr u32 HIDDEN_IR_LENGTH = 2;

// Board "real, hidden, real" (or any layout: 'r' real, 'h' hidden).
struct VIEW_BENCH {
    // Builds the board from left to right, one device for each letter. Any letter other than 'h'
    // gives a real device.
    explicit VIEW_BENCH(const std::string& layout)
    {
        PGMDEV_DEV_INFO_MANAGER::install();
        // Counts real devices only. It goes into the top four bits of the ID code, the version
        // field in JTAG, so "rhr" gives 0x0E008EFF and 0x1E008EFF: different codes with the same
        // part number.
        u32 n = 0;
        for (char c : layout) {
            if (c == 'h')
                board.add_hidden_basic_device("DUMMY", HIDDEN_IR_LENGTH, std::nullopt);
            else
                board.add_basic_device("GEN-X8", 8, 0x0E008EFFu + (n++ << 28));
        }
        // The registration is made last, when the board already holds its devices. It is a pointer
        // for that reason, and as the later member it is destroyed before the board it refers to.
        registration = std::make_unique<SCX_HARDWARE_REGISTRATION>(7, "USB-Vextor [USB-0]", board);
    }
    // The chain belongs to the registration, so the pointer must not be used after the bench is
    // gone.
    SCX_CHAIN* chain() const { return registration->chain(); }

    VB_BOARD board;
    std::unique_ptr<SCX_HARDWARE_REGISTRATION> registration;
};

// Reads the position stored in each element, which is separate from the element's index in the
// vector. The tests use it to see whether a view has renumbered the shared elements.
std::vector<u32> positions(const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    std::vector<u32> out;
    for (const PGM_CHAIN_ELEMENT* e : chain)
        out.push_back(e->m_chain_position);
    return out;
}

}  // namespace

TEST(ChainViews, HiddenTapBecomesADummyElementAndDeletingTheViewRestoresTheHostChain)
{
    VIEW_BENCH bench("rhr");
    MESSAGE_RECORDER recorder;
    PGM_CHAIN host{"GEN-X8", "GEN-X8"};

    // The scan finds three TAPs where the host lists two devices. The view keeps the host's own
    // elements for the real ones and puts a new dummy between them, so host[1] moves from position
    // 1 to 2 for as long as the view exists.
    std::vector<PGM_CHAIN_ELEMENT*>* view =
        DORV_PROGRAMMER::get_device_chain_with_dummy_jtag_bit("SFL Japi Engine", host.get(), bench.chain());

    ASSERT_NE(view, nullptr);
    ASSERT_EQ(view->size(), 3u);
    EXPECT_EQ((*view)[0], host[0]);
    EXPECT_EQ((*view)[2], host[1]);
    EXPECT_EQ((*view)[1]->get_name(), PGM_DUMMY_PART_NAME);
    EXPECT_EQ((*view)[1]->get_base_family(), PGM_DUMMY_FAMILY);
    EXPECT_THAT(positions(*view), ElementsAre(0u, 1u, 2u));
    // One hidden TAP in the view gives a count of 1.
    EXPECT_EQ(DORV_PROGRAMMER::get_device_chain_dummy_bits(view), 1u);
    // The argument counts real elements only and the result is the place among all TAPs: real
    // element 0 sits at TAP 0, and real element 1 sits at TAP 2, behind the dummy.
    EXPECT_EQ(DORV_PROGRAMMER::get_tap_position_in_chain_with_dummy_jtag_bit(view, 0), 0u);
    EXPECT_EQ(DORV_PROGRAMMER::get_tap_position_in_chain_with_dummy_jtag_bit(view, 1), 2u);
    // The host has two real elements, so index 2 has no match. That is an internal error and not a
    // special return value; the ADD_FAILURE line is reached only if the call returns.
    try {
        DORV_PROGRAMMER::get_tap_position_in_chain_with_dummy_jtag_bit(view, 2);
        ADD_FAILURE() << "a position past the last real element";
    } catch (const MSG_INTERNAL_ERROR_EXCEPTION& e) {
        EXPECT_EQ(e.expr, "found");
    }
    EXPECT_TRUE(bench.board.sessions().idle()) << bench.board.sessions().describe();

    // The function takes the pointer by reference and clears it. It also renumbers the elements
    // that stay with the host, so a caller that drops a view in another way leaves host[1] at
    // position 2.
    DORV_PROGRAMMER::delete_device_chain_with_dummy_jtag_bit(view);
    EXPECT_EQ(view, nullptr);
    EXPECT_THAT(positions(host.elements()), ElementsAre(0u, 1u));
    EXPECT_TRUE(recorder.records().empty());
}

TEST(ChainViews, WithoutAMatchingScanTheViewIsACopyOfTheHostChain)
{
    struct CASE {
        const char* name;
        const char* layout;
        u32 host_size;
        bool fail_open;
    };
    // A view with dummies needs a successful scan whose number of real devices equals the host's.
    // The first two cases break the count, with 2 real devices against 3 host elements and then 3
    // against 2, and the last one breaks the scan.
    for (const CASE& c : {CASE{"fewer real devices on the board", "rhr", 3, false},
                          CASE{"more real devices on the board", "rrr", 2, false},
                          CASE{"chain cannot be opened", "rhr", 2, true}}) {
        VIEW_BENCH bench(c.layout);
        MESSAGE_RECORDER recorder;
        PGM_CHAIN host(std::vector<std::string>(c.host_size, "GEN-X8"));
        // Position 9 is wrong for every element, so the later checks pass only if the function
        // numbers the elements itself, even when it adds no dummy.
        for (u32 i = 0; i < host.size(); ++i)
            host[i]->m_chain_position = 9;
        // Layout and host size are those that give a dummy when the scan works, so only the failed
        // open can account for a plain copy here.
        if (c.fail_open)
            bench.board.faults().fail_call("scx_open_entire_device_chain", SCX_ERR_CHAIN_IN_USE, 1);

        std::vector<PGM_CHAIN_ELEMENT*>* view =
            DORV_PROGRAMMER::get_device_chain_with_dummy_jtag_bit("SFL Japi Engine", host.get(), bench.chain());

        ASSERT_NE(view, nullptr) << c.name;
        // This compares pointers: the view is a new vector, but it holds the host's elements
        // themselves.
        EXPECT_EQ(*view, host.elements()) << c.name;
        std::vector<u32> expected;
        for (u32 i = 0; i < c.host_size; ++i)
            expected.push_back(i);
        EXPECT_EQ(positions(*view), expected) << c.name;
        EXPECT_EQ(DORV_PROGRAMMER::get_device_chain_dummy_bits(view), 0u) << c.name;
        DORV_PROGRAMMER::delete_device_chain_with_dummy_jtag_bit(view);
        EXPECT_EQ(positions(host.elements()), expected) << c.name;
        // Falling back to the copy is silent, even when the chain could not be opened.
        EXPECT_TRUE(recorder.records().empty()) << c.name;
        EXPECT_TRUE(bench.board.sessions().idle()) << c.name << ": " << bench.board.sessions().describe();
    }
}

TEST(ChainViews, DeletingAViewFreesOnlyTheDummiesItMade)
{
    // A host that keeps its own dummy element: the view must not free it.
    VIEW_BENCH bench("rhr");
    MESSAGE_RECORDER recorder;
    PGM_CHAIN host{"GEN-X8", PGM_DUMMY_PART_NAME};
    std::vector<PGM_CHAIN_ELEMENT*> copy = host.elements();
    // The view is put together by hand, so its dummy was not made by
    // get_device_chain_with_dummy_jtag_bit() and still belongs to the host.
    std::vector<PGM_CHAIN_ELEMENT*>* view = new std::vector<PGM_CHAIN_ELEMENT*>(copy);

    DORV_PROGRAMMER::delete_device_chain_with_dummy_jtag_bit(view);

    EXPECT_EQ(view, nullptr);
    EXPECT_EQ(host[1]->get_name(), PGM_DUMMY_PART_NAME);  // still alive (ASan would object otherwise)
    EXPECT_EQ(host[0]->m_chain_position, 0u);
}

TEST(ChainViews, WithoutDummyViewSharesTheRealElementsAndRenumbersThem)
{
    DORV_PROGRAMMER programmer;
    PGM_CHAIN host{PGM_DUMMY_PART_NAME, "GEN-X8", PGM_DUMMY_PART_NAME, "GEN-X8"};
    programmer.set_device_chain(host.get());
    std::vector<PGM_CHAIN_ELEMENT*> out;

    // The real elements at host positions 1 and 3 come out as 0 and 1. The elements are shared and
    // not copied, so the new numbers show in the host chain too.
    programmer.get_device_chain_without_dummy_jtag_bit(&out);

    EXPECT_THAT(out, ElementsAre(host[1], host[3]));
    EXPECT_THAT(positions(out), ElementsAre(0u, 1u));
}

TEST(ChainViews, RemoveElementTakesTheFirstMatchOutWithoutDeletingIt)
{
    DORV_PROGRAMMER programmer;
    PGM_CHAIN host{"GEN-X8", "GEN-X8"};
    // The first element appears twice, which tells removing the first match apart from removing
    // every match.
    std::vector<PGM_CHAIN_ELEMENT*> chain = {host[0], host[1], host[0]};
    // The programmer works on the caller's vector, which is why removals show up directly in this
    // local variable.
    programmer.set_device_chain(&chain);
    // The stranger has the same device as the chain's elements but another address. Its removal
    // changes nothing, so elements are matched by pointer and not by device.
    PGM_CHAIN_ELEMENT stranger(PGM_DEVICE_INDEX::lookup_device("GEN-X8"));

    programmer.remove_device_chain_element(&stranger);
    EXPECT_THAT(chain, ElementsAre(host[0], host[1], host[0]));
    programmer.remove_device_chain_element(host[0]);
    EXPECT_THAT(chain, ElementsAre(host[1], host[0]));
    // The removed element can still be read because it belongs to the host chain; removal only
    // takes the pointer out of the vector.
    EXPECT_EQ(host[0]->get_name(), "GEN-X8");
}

TEST(ChainViews, ObsoleteAndLegacyLookups)
{
    MESSAGE_RECORDER recorder;
    FIO_PATH path;
    PGM_PROGRAMMING_MODE mode = PGM_JTAG;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    try {
        DORV_PROGRAMMER::old_read_cdf(path, mode, chain);
        ADD_FAILURE();
    } catch (const MSG_INTERNAL_ERROR_EXCEPTION& e) {
        EXPECT_EQ(e.expr, "obsolete function");
    }
    try {
        DORV_PROGRAMMER::old_lookup_device(nullptr);
        ADD_FAILURE();
    } catch (const MSG_INTERNAL_ERROR_EXCEPTION& e) {
        EXPECT_EQ(e.expr, "element != NULL");
    }
    // The element starts without a device, so any device it has later must come from the lookup.
    PGM_CHAIN_ELEMENT element(nullptr);
    element.m_file_path = FIO_PATH("/nonexistent/file.pgf");
    // A file that cannot be read gives false and leaves the element without a device. Only a null
    // element is treated as an internal error.
    EXPECT_FALSE(DORV_PROGRAMMER::old_lookup_device(&element));
    EXPECT_EQ(element.get_device(), nullptr);

    const std::string file = (std::filesystem::temp_directory_path() / "driver_old_lookup.pgf").string();
    PGMIO_PROGRAMMING_FILE image;
    image.device_name = "HV5F30";
    // Two bytes make the 16 bits that the bitstream size below is checked against.
    image.set_device_data({0xA5, 0x3C}, 16);
    ASSERT_TRUE(image.write(FIO_PATH(file)));
    element.m_file_path = FIO_PATH(file);
    // The lookup takes the device name from the file and also loads the data: the element ends up
    // as HV5F30 with a 16-bit stream whose first byte is 0xA5.
    EXPECT_TRUE(DORV_PROGRAMMER::old_lookup_device(&element));
    ASSERT_NE(element.get_device(), nullptr);
    EXPECT_EQ(element.get_name(), "HV5F30");
    ASSERT_NE(element.get_bitfield(), nullptr);
    EXPECT_EQ(element.get_bitstream_size(0, 0), 16u);
    EXPECT_EQ(element.get_bitfield()->get_base_address()[0], 0xA5);
    std::filesystem::remove(file);
}
