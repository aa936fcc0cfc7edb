// The quad-SPI loader's word builders, encoded by hand from the SPI wire order: a
// command goes out most significant bit first; in quad protocol IO3..IO0 carry bits
// 7..4 then 3..0, in dual protocol IO1/IO0 carry bit pairs from the top.
#include "serial_flash/dorv_qpfl_algorithm.h"
#include "serial_flash/dorv_qpfl_flash_info.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(QpflPieces, TheCommandWordCarriesOpcodeAndOperandInWireOrder)
{
    u8 word[7];
    DORV_QPFL_ALGORITHM::build_command(word, 0x05, 0, 0);
    const u8 status_read[7] = {0xA0, 0, 0, 0, 0, 0, 0};  // 0000 0101 from bit 0
    EXPECT_EQ(std::memcmp(word, status_read, 7), 0);
    DORV_QPFL_ALGORITHM::build_command(word, 0x01, 0x0002, 16);
    const u8 status_write[7] = {0x80, 0x00, 0x40, 0, 0, 0, 0};  // 0x01, then 0x0002 from bit 8
    EXPECT_EQ(std::memcmp(word, status_write, 7), 0);
    DORV_QPFL_ALGORITHM::build_command(word, 0xDC, 0x01020304, 32);
    const u8 erase[7] = {0x3B, 0x80, 0x40, 0xC0, 0x20, 0, 0};
    EXPECT_EQ(std::memcmp(word, erase, 7), 0);
}

TEST(QpflPieces, RawLineSequencesPutWriteEnableFirstAndEndWithTheLinesHigh)
{
    // Quad 0x81 with 8 data bits 0xFB: 2 + 2 + 2 + 3 entries.
    EXPECT_EQ(DORV_QPFL_ALGORITHM::raw_line_sequence(0x81, 8, 0xFB, 4),
              (std::vector<u8>{0x1F, 0x0, 0x6, 0x1F, 0x1, 0x8, 0xF, 0xD, 0x1F}));
    // Dual 0x61 with 0xCF: idle lines IO3/IO2 held high.
    EXPECT_EQ(DORV_QPFL_ALGORITHM::raw_line_sequence(0x61, 8, 0xCF, 2),
              (std::vector<u8>{0x1F, 0x3, 0x3, 0xB, 0x7, 0x1F, 0xB, 0x7, 0x3, 0xB, 0xF, 0x3, 0xF, 0xF, 0x1F}));
    // Quad 0xB1 with 16 bits: 4 + 2 + 2 + 3.
    EXPECT_EQ(DORV_QPFL_ALGORITHM::raw_line_sequence(0xB1, 16, 0xFFEF, 4).size(), 11u);
}

TEST(QpflPieces, TheFlashTableHasItsRowsAndSentinel)
{
    std::size_t rows = 0;
    while (DORV_QPFL_FLASH_TABLE[rows].sector_bytes != 0)
        ++rows;
    EXPECT_EQ(rows, 55u);
    const DORV_QPFL_FLASH_INFO& end = DORV_QPFL_FLASH_TABLE[55];
    EXPECT_EQ(end.maker_id, 0u);
    EXPECT_EQ(end.device_id, 0u);
    EXPECT_STREQ(end.part_name, "");
    // Rows every test of this folder does not reach, spot-checked against the table.
    EXPECT_STREQ(DORV_QPFL_FLASH_TABLE[40].part_name, "QSPI_2Gb");
    EXPECT_EQ(DORV_QPFL_FLASH_TABLE[40].page_program_time, 1800u);
    EXPECT_EQ(DORV_QPFL_FLASH_TABLE[40].sector_erase_time, 1u);
    EXPECT_EQ(DORV_QPFL_FLASH_TABLE[48].program_opcode, 0x12u);
    EXPECT_EQ(DORV_QPFL_FLASH_TABLE[48].read_opcode, 0x13u);
    EXPECT_EQ(DORV_QPFL_FLASH_TABLE[48].sector_erase_opcode, 0xDCu);
    EXPECT_EQ(DORV_QPFL_FLASH_TABLE[22].page_program_time, 1000u);
}
