// The flash configuration devices' data: block layout per silicon ID, and a file whose
// image is not the device's size refused before anything is scanned.
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_ashcombe_info.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "support/message_recorder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <unistd.h>

namespace {

TEST(AshcombeDeviceData, BootBlocksBelowTheBoundaryThenMainBlocksToTheEnd)
{
    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device("ASH-F04");
    // Fatal, because every later line dereferences the pointer.
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(pgmio_ashcombe_bit_count(*device), 4u * 1024 * 1024);
    ASSERT_EQ(pgmio_ashcombe_silicon_ids(*device), (std::vector<u16>{0x00A4}));
    PGMIO_ASHCOMBE_CONSTANTS c;
    ASSERT_TRUE(pgmio_get_ashcombe_constants(*device, 0x00A4, c));
    // 8 blocks of 4,096 words, then 32,768-word blocks up to 262,144 words.
    EXPECT_EQ(c.boundary, 32768u);
    // Eight boot blocks plus (262144 - 32768) / 32768 = 7 main blocks. Fatal, since the checks
    // below index up to block 14.
    ASSERT_EQ(c.n_blocks, 15);
    EXPECT_EQ(c.starts[1], 4096u);
    EXPECT_EQ(c.starts[8], 32768u);
    // The last block: 32768 + 6 * 32768 = 229376, and one more block of 32768 words ends exactly
    // at 262144.
    EXPECT_EQ(c.starts[14], 229376u);
    // An ID outside the device's own list gets no layout, even though the device itself is known.
    EXPECT_FALSE(pgmio_get_ashcombe_constants(*device, 0x00A8, c));
}

TEST(AshcombeDeviceData, AnImageOfAnotherSizeIsRefusedWithItsReason)
{
    // Must exist before the element is created. Its whole list is compared below, so an extra
    // message fails the test too.
    MESSAGE_RECORDER recorder(true);
    PGMIO_PROGRAMMING_FILE file;
    file.device_name = "ASH-F04";
    file.operation_mask = PGM_OP_PROGRAM;
    // 1024 bytes are 8192 bits, so the data and its stated length agree and only the device's size
    // differs.
    file.set_device_data(std::vector<u8>(1024, 0xFF), 8192);
    // The process ID keeps test processes running at the same time from sharing the file.
    const std::string path =
        (std::filesystem::temp_directory_path() / ("ashcombe_size_" + std::to_string(::getpid()) + ".dpf")).string();
    ASSERT_TRUE(file.write(FIO_PATH(path)));
    PGM_CHAIN chain{"ASH-F04"};
    chain[0]->m_file_path = FIO_PATH(path);
    EXPECT_FALSE(PGM_CHAIN_ELEMENT::create_chain_element(chain[0], false, nullptr, false, PGMIO_CONFIG_SCHEME_DEFAULT, 0,
                                                         false, 0));
    // The expectation above is not fatal, so the file is removed even when it fails.
    std::remove(path.c_str());
    EXPECT_EQ(recorder.texts(), (std::vector<std::string>{"Programming file " + path +
                                                          " is not valid: the image holds 8192 bits, device ASH-F04 "
                                                          "holds 4194304"}));
    EXPECT_EQ(chain[0]->get_bitfield(), nullptr);
}

}  // namespace
