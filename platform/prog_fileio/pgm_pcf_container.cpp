// The programming-image descriptions: one row per device memory.
#include "prog_fileio/pgm_pcf_container.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr u64 MBIT = 1024ull * 1024ull;

struct PCF_ROW {
    const char* device;  // lower case
    PGMIO_PCF_FILE_INFO info;
};

// The ICB option list of both ZELM 10 parts: {type, ICB bit, ICB bits, backup bit,
// backup bits, keep}.
std::vector<PGMIO_ICB_OPTION> zelm10_icb_options()
{
    return {{1, 0, 4, 0, 0, false},  {2, 4, 4, 0, 0, true},   {22, 8, 8, 0, 8, false},
            {23, 32, 32, 8, 1, false}, {32, 64, 16, 9, 16, false}, {33, 80, 1, 25, 1, false},
            {36, 81, 2, 26, 2, false}, {37, 83, 1, 28, 1, false},  {38, 84, 1, 29, 1, false}};
}

const std::vector<PCF_ROW>& rows()
{
    static const std::vector<PCF_ROW> table = {
        // Flash FPGA: its configuration memory, then its internal flash (sector 8 holds
        // the factory-ID location).
        {"mg3s16", PGMIO_PCF_FILE_INFO(16 * MBIT)},
        {"mg3s16", PGMIO_PCF_FILE_INFO(32 * MBIT, {{8, 64, 4096}})},
        // ZELM 10 flash FPGAs: the SRAM image (with the two clamp cells), then the flash constants. Blocks 1..6
        // (UFM1, UFM0, CFM2, CFM1, CFM0, ICB) give (size in bits, start byte address);
        // block 8 gives (flash width, byte address of the first done word); the done words
        // follow the ICB, before the user flash. The second record also carries the ICB
        // option list.
        {"zl10-m08", PGMIO_PCF_FILE_INFO(131072).with_clamp_cells(6, 7)},
        {"zl10-m08", PGMIO_PCF_FILE_INFO(360448, {{6, 16384, 0}, {1, 32768, 4096}, {2, 32768, 8192},
                                                  {3, 65536, 12288}, {4, 65536, 20480}, {5, 131072, 28672},
                                                  {8, 64, 2048}})
                         .with_icb_options(zelm10_icb_options())},
        {"zl10-m16", PGMIO_PCF_FILE_INFO(262144).with_clamp_cells(6, 7)},
        {"zl10-m16", PGMIO_PCF_FILE_INFO(458752, {{6, 32768, 0}, {1, 32768, 8192}, {2, 32768, 12288},
                                                  {3, 65536, 16384}, {4, 131072, 24576}, {5, 131072, 40960},
                                                  {8, 128, 4096}})
                         .with_icb_options(zelm10_icb_options())},
        // Serial configuration devices and parallel flash behind an FPGA.
        {"asc-s16", PGMIO_PCF_FILE_INFO(16 * MBIT)},
        {"asc-s64", PGMIO_PCF_FILE_INFO(64 * MBIT)},
        {"asc-q256", PGMIO_PCF_FILE_INFO(256 * MBIT)},
        {"asc-s1", PGMIO_PCF_FILE_INFO(1 * MBIT)},
        {"asc-s4", PGMIO_PCF_FILE_INFO(4 * MBIT)},
        {"asc-s32", PGMIO_PCF_FILE_INFO(32 * MBIT)},
        {"asc-s128", PGMIO_PCF_FILE_INFO(128 * MBIT)},
        {"asc-q128", PGMIO_PCF_FILE_INFO(128 * MBIT)},
        {"asc-m256", PGMIO_PCF_FILE_INFO(256 * MBIT)},
        {"asc-p256", PGMIO_PCF_FILE_INFO(256 * MBIT)},
        {"asc-g64", PGMIO_PCF_FILE_INFO(64 * MBIT)},
        {"asc-q1g", PGMIO_PCF_FILE_INFO(1024 * MBIT)},
        {"asc-q512", PGMIO_PCF_FILE_INFO(512 * MBIT)},
        {"asc-q768", PGMIO_PCF_FILE_INFO(768 * MBIT)},
        {"asc-q1536", PGMIO_PCF_FILE_INFO(1536 * MBIT)},
        {"asc-h8", PGMIO_PCF_FILE_INFO(8 * MBIT)},
        {"asc-w8", PGMIO_PCF_FILE_INFO(8 * MBIT)},
        {"cfi-f128", PGMIO_PCF_FILE_INFO(128 * MBIT)},
        // Quad-SPI flash images of the quad-SPI flash loader.
        {"qspi_4mb", PGMIO_PCF_FILE_INFO(4ull * MBIT)},
        {"qspi_8mb", PGMIO_PCF_FILE_INFO(8ull * MBIT)},
        {"qspi_16mb", PGMIO_PCF_FILE_INFO(16ull * MBIT)},
        {"qspi_32mb", PGMIO_PCF_FILE_INFO(32ull * MBIT)},
        {"qspi_64mb", PGMIO_PCF_FILE_INFO(64ull * MBIT)},
        {"qspi_128mb", PGMIO_PCF_FILE_INFO(128ull * MBIT)},
        {"qspi_256mb", PGMIO_PCF_FILE_INFO(256ull * MBIT)},
        {"qspi_512mb", PGMIO_PCF_FILE_INFO(512ull * MBIT)},
        {"qspi_1024mb", PGMIO_PCF_FILE_INFO(1024ull * MBIT)},
        {"qspi_2gb", PGMIO_PCF_FILE_INFO(2048ull * MBIT)},
        // VANQ2 configuration devices: 26,496 words of 64 bits.
        {"vq2-c64", PGMIO_PCF_FILE_INFO(26496ull * 64ull)},
        {"vq2-c64l", PGMIO_PCF_FILE_INFO(26496ull * 64ull)},
        // The CFI densities of the parallel flash loader, with their flash database.
        {"cfi_8mb", PGMIO_PCF_FILE_INFO(8 * MBIT, {}, &pgmio_cfi_constants_of_density(3))},
        {"cfi_16mb", PGMIO_PCF_FILE_INFO(16 * MBIT, {}, &pgmio_cfi_constants_of_density(4))},
        {"cfi_32mb", PGMIO_PCF_FILE_INFO(32 * MBIT, {}, &pgmio_cfi_constants_of_density(5))},
        {"cfi_64mb", PGMIO_PCF_FILE_INFO(64 * MBIT, {}, &pgmio_cfi_constants_of_density(6))},
        {"cfi_128mb", PGMIO_PCF_FILE_INFO(128 * MBIT, {}, &pgmio_cfi_constants_of_density(7))},
        {"cfi_256mb", PGMIO_PCF_FILE_INFO(256 * MBIT, {}, &pgmio_cfi_constants_of_density(8))},
        {"cfi_512mb", PGMIO_PCF_FILE_INFO(512 * MBIT, {}, &pgmio_cfi_constants_of_density(9))},
        {"cfi_1gb", PGMIO_PCF_FILE_INFO(1024 * MBIT, {}, &pgmio_cfi_constants_of_density(10))},
        {"cfi_2gb", PGMIO_PCF_FILE_INFO(2048 * MBIT, {}, &pgmio_cfi_constants_of_density(11))},
        // The NAND parts of the same density records (device number 690 + k), and the
        // NAND densities themselves.
        {"cfi_8mb", PGMIO_PCF_FILE_INFO(8 * MBIT, {}, nullptr, &pgmio_nand_parts_of_density(3))},
        {"cfi_16mb", PGMIO_PCF_FILE_INFO(16 * MBIT, {}, nullptr, &pgmio_nand_parts_of_density(4))},
        {"cfi_32mb", PGMIO_PCF_FILE_INFO(32 * MBIT, {}, nullptr, &pgmio_nand_parts_of_density(5))},
        {"cfi_64mb", PGMIO_PCF_FILE_INFO(64 * MBIT, {}, nullptr, &pgmio_nand_parts_of_density(6))},
        {"cfi_128mb", PGMIO_PCF_FILE_INFO(128 * MBIT, {}, nullptr, &pgmio_nand_parts_of_density(7))},
        {"cfi_256mb", PGMIO_PCF_FILE_INFO(256 * MBIT, {}, nullptr, &pgmio_nand_parts_of_density(8))},
        {"cfi_512mb", PGMIO_PCF_FILE_INFO(512 * MBIT, {}, nullptr, &pgmio_nand_parts_of_density(9))},
        {"cfi_1gb", PGMIO_PCF_FILE_INFO(1024 * MBIT, {}, nullptr, &pgmio_nand_parts_of_density(10))},
        {"nand_8mb", PGMIO_PCF_FILE_INFO(8 * MBIT)},
        {"nand_16mb", PGMIO_PCF_FILE_INFO(16 * MBIT)},
        {"nand_32mb", PGMIO_PCF_FILE_INFO(32 * MBIT)},
        {"nand_64mb", PGMIO_PCF_FILE_INFO(64 * MBIT)},
        {"nand_128mb", PGMIO_PCF_FILE_INFO(128 * MBIT)},
        {"nand_256mb", PGMIO_PCF_FILE_INFO(256 * MBIT)},
        {"nand_512mb", PGMIO_PCF_FILE_INFO(512 * MBIT)},
        {"nand_1gb", PGMIO_PCF_FILE_INFO(1024 * MBIT)},
    };
    return table;
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

const PGM_PCF_CONTAINER& PGM_PCF_CONTAINER::get()
{
    static const PGM_PCF_CONTAINER container;
    return container;
}

std::vector<const PGMIO_PCF_FILE_INFO*> PGM_PCF_CONTAINER::get_pcf_file_info(const std::string& name) const
{
    std::vector<const PGMIO_PCF_FILE_INFO*> out;
    for (const auto& r : rows())
        if (name == r.device)
            out.push_back(&r.info);
    return out;
}

bool PGM_PCF_CONTAINER::has_device(const std::string& device_name) const
{
    return !get_pcf_file_info(lower(device_name)).empty();
}
