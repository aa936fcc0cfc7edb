// The NAND model on its own bus: identification, parameter page, pointer areas,
// program and erase with busy times, what a busy part takes, the loader node's
// information word and page header.
#include "virtual_board/hub/npfl_loader_node.h"
#include "virtual_board/models/nand_flash_model.h"

#include <gtest/gtest.h>

namespace {

// Bus cycles of a page address: 1 column + 3 row bytes (small page), 2 + 2 (large page).
void page_address(VB_NAND_FLASH& nand, u32 block, u32 page, u32 column, u64 t)
{
    if (nand.params().small_page) {
        const u32 row = block * 32 + page;
        for (u8 b : {static_cast<u8>(column), static_cast<u8>(row), static_cast<u8>(row >> 8), static_cast<u8>(row >> 16)})
            nand.address(b, t);
    } else {
        const u32 row = block * 64 + page;
        for (u8 b : {static_cast<u8>(column), static_cast<u8>(column >> 8), static_cast<u8>(row), static_cast<u8>(row >> 8)})
            nand.address(b, t);
    }
}

// Pointer to the first half, program setup, the page address, one data byte, program.
void program_byte(VB_NAND_FLASH& nand, u32 block, u32 page, u32 column, u8 value, u64 t)
{
    nand.command(0x00, t);
    nand.command(0x80, t);
    page_address(nand, block, page, column, t);
    nand.write_data(value, t);
    nand.command(0x10, t);
}

TEST(NandModel, IdentifiesItselfAndAnswersTheOnfiParameterPage)
{
    VB_NAND_FLASH nand(VB_NAND_PARAMS::large(1024, 16));
    nand.command(0x90, 0);
    nand.address(0x00, 0);
    EXPECT_EQ(nand.read_data(0), 0x05u);
    EXPECT_EQ(nand.read_data(0), 0x6Au);
    nand.command(0x90, 0);
    nand.address(0x20, 0);
    std::string signature;
    for (int i = 0; i < 4; ++i)
        signature += static_cast<char>(nand.read_data(0));
    EXPECT_EQ(signature, "ONFI");

    nand.command(0xEC, 0);
    nand.address(0x00, 0);
    EXPECT_FALSE(nand.ready(1000));
    std::vector<u8> page;
    for (int i = 0; i < 256; ++i)
        page.push_back(static_cast<u8>(nand.read_data(100000)));
    EXPECT_EQ(std::string(page.begin(), page.begin() + 4), "ONFI");
    EXPECT_EQ(page[6] & 1, 1);  // 16-bit bus
    EXPECT_EQ(page[80] | (page[81] << 8), 2048);
    EXPECT_EQ(page[84], 64);
    EXPECT_EQ(page[92], 64);
    EXPECT_EQ(page[96] | (page[97] << 8), 1024);
    // CRC-16, polynomial 0x8005, initial 0x4F4E, over bytes 0..253.
    u16 crc = 0x4F4E;
    for (int i = 0; i < 254; ++i) {
        crc ^= static_cast<u16>(page[i] << 8);
        for (int b = 0; b < 8; ++b)
            crc = (crc & 0x8000) ? static_cast<u16>((crc << 1) ^ 0x8005) : static_cast<u16>(crc << 1);
    }
    EXPECT_EQ(page[254] | (page[255] << 8), crc);
}

TEST(NandModel, ProgramOnlyClearsBitsAndTakesItsTime)
{
    VB_NAND_FLASH nand(VB_NAND_PARAMS::small(16));
    nand.poke_page(3, 2, 10, {0xF0});
    program_byte(nand, 3, 2, 10, 0x3C, 0);
    EXPECT_FALSE(nand.ready(100000));
    nand.command(0x70, 100000);
    EXPECT_EQ(nand.read_data(100000) & 0x41, 0x00);  // busy, no failure yet
    EXPECT_TRUE(nand.ready(200000));
    EXPECT_EQ(nand.page_data(3, 2)[10], 0x30);
    EXPECT_EQ(nand.read_data(200000), 0xE0u);  // still the status: ready, not protected
}

TEST(NandModel, AnErasedBlockReadsOnesAndProgramsFromOnesAgain)
{
    VB_NAND_FLASH nand(VB_NAND_PARAMS::small(16));
    nand.poke_page(3, 2, 10, {0x0F, 0x00});
    nand.poke_page(3, 31, 0, {0x12});
    nand.command(0x60, 0);
    for (u8 b : {0x60, 0x00, 0x00})  // block 3
        nand.address(b, 0);
    nand.command(0xD0, 0);
    EXPECT_TRUE(nand.ready(10000000));
    EXPECT_TRUE(nand.block_erased(3));
    EXPECT_EQ(nand.page_data(3, 2)[10], 0xFF);
    EXPECT_EQ(nand.page_data(3, 31)[0], 0xFF);

    program_byte(nand, 3, 2, 11, 0xA5, 10000000);
    EXPECT_TRUE(nand.ready(20000000));
    EXPECT_FALSE(nand.block_erased(3));
    EXPECT_EQ(nand.page_data(3, 2)[10], 0xFF);
    EXPECT_EQ(nand.page_data(3, 2)[11], 0xA5);  // not what the block held before its erase
    EXPECT_EQ(nand.page_data(3, 31)[0], 0xFF);
}

TEST(NandModel, BusyPartTakesOnlyStatusAndReset)
{
    VB_NAND_FLASH nand(VB_NAND_PARAMS::small(16));
    nand.command(0x60, 0);
    for (u8 b : {0x40, 0x00, 0x00})  // block 2
        nand.address(b, 0);
    nand.command(0xD0, 0);
    nand.command(0x90, 10);
    EXPECT_EQ(nand.protocol_errors(), 1u);
    nand.command(0x70, 10);
    EXPECT_EQ(nand.read_data(10) & 0x40, 0u);
    nand.command(0xFF, 20);
    EXPECT_TRUE(nand.ready(20));
}

TEST(NandModel, SmallPagePointersReachBothHalvesAndTheSpareArea)
{
    VB_NAND_FLASH nand(VB_NAND_PARAMS::small(16));
    nand.poke_page(1, 0, 256 + 4, {0xA5});
    nand.poke_page(1, 0, 512 + 5, {0x00});
    nand.command(0x01, 0);
    page_address(nand, 1, 0, 4, 0);
    EXPECT_EQ(nand.read_data(20000), 0xA5u);
    nand.command(0x50, 20000);
    page_address(nand, 1, 0, 5, 20000);
    EXPECT_EQ(nand.read_data(40000), 0x00u);
    EXPECT_EQ(nand.protocol_errors(), 0u);
}

TEST(NpflNode, InformationWordAndHeaderOfThePageRegister)
{
    VB_NAND_FLASH nand(VB_NAND_PARAMS::large(128, 8));
    VB_NPFL_NODE node({12, 1, 0x3C, 2, -1, 0}, nand);
    EXPECT_EQ(node.info_word(), 0x3Cu | (1u << 14));
    // Groups 0 and 5 uniform zero in all four 512-byte parts; the rest of the page random.
    for (u32 part = 0; part < 4; ++part) {
        std::vector<u8> bytes(512);
        for (u32 i = 0; i < 512; ++i)
            bytes[i] = static_cast<u8>(0x11 + i);
        std::fill(bytes.begin(), bytes.begin() + 32, 0x00);
        std::fill(bytes.begin() + 160, bytes.begin() + 192, 0x00);
        nand.poke_page(0, 0, part * 512, bytes);
    }
    nand.command(0x00, 0);
    page_address(nand, 0, 0, 0, 0);
    nand.command(0x30, 0);
    node.update_instruction(22);
    node.run_test_idle(133);
    u8 h0 = 0, h1 = 0;
    node.capture_dr(22, 6, &h0, 8);
    node.capture_dr(22, 6, &h1, 8);  // without its idle clocks: not valid
    EXPECT_EQ(h0, 0x80);             // group 0 uniform, value 0
    EXPECT_EQ(node.early_header_reads(), 1u);
    node.run_test_idle(133);
    u8 h2 = 0;
    node.capture_dr(22, 6, &h2, 8);  // the third byte: groups 8..11
    EXPECT_EQ(h2, 0x00);
}

}  // namespace
