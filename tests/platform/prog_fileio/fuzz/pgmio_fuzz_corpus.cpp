// Writes the seed files of the file-reader fuzz targets, made by the writers, into
// the subdirectories cdf/, sram/ and pgf/ of the directory given as argument.
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_cdf.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "prog_fileio/pgmio_sram_file_writer.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

void put(const std::filesystem::path& dir, const std::string& name, const std::vector<u8>& bytes)
{
    std::filesystem::create_directories(dir);
    // Binary mode keeps the bytes as built: the CR LF pair in hand.cdf and any 0x0A inside an
    // image reach the disk unchanged. Truncation replaces a seed left by an earlier run.
    std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Gives a repeatable byte sequence modulo 256: pattern(3, 1) is 1, 38, 75. Since 37 is odd, 256
// bytes pass before it repeats, and the seed shifts it so that sections differ.
std::vector<u8> pattern(std::size_t n, u8 seed)
{
    std::vector<u8> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<u8>(i * 37 + seed);
    return v;
}

void cdf_seeds(const std::filesystem::path& dir)
{
    // owned keeps the elements alive while chain lends bare pointers to to_text. When owned grows,
    // the unique_ptrs move but the elements do not, so pointers taken earlier stay valid.
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> owned;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    const char* devices[] = {"HV5F30", "GEN-X8", "ZLV-V24", "ASC-S64"};
    for (u32 i = 0; i < 4; ++i) {
        owned.push_back(std::make_unique<PGM_CHAIN_ELEMENT>(PGM_DEVICE_INDEX::lookup_device(devices[i])));
        PGM_CHAIN_ELEMENT* e = owned.back().get();
        // Element 1 has no operation, element 0 a path with a space and element 2 a name with
        // quotes, so the text must carry an empty mask and quoting. i % 2 selects elements 1 and
        // 3.
        e->set_operation_mask(i == 1 ? 0 : PGM_OP_PROGRAM | PGM_OP_VERIFY);
        if (i == 0)
            e->set_file_path(FIO_PATH("images/a b.pgf"));
        if (i == 2)
            e->set_user_display_name("cpld \"two\"");
        e->m_selected = i % 2;
        chain.push_back(e);
    }
    std::string text, error;
    for (int mode : {PGM_JTAG, PGM_ACTIVE_SERIAL}) {
        if (PGMIO_CDF::to_text(static_cast<PGM_PROGRAMMING_MODE>(mode), chain, 5, text, error))
            put(dir, "chain" + std::to_string(mode) + ".cdf", std::vector<u8>(text.begin(), text.end()));
    }
    // Spellings a person may type: a comment, a blank line, indentation, mixed line ends, a
    // lower-case device name and a child list mixing hex with decimal.
    const std::string hand = "# a comment\n\n  DORV-CHAIN 1\r\nmode 2\n"
                             "device \"hv5f30\" file=\"a.pgf\" ops=3 children=0x2,8\n"
                             "device GEN-X8 ops=0x0\n";
    put(dir, "hand.cdf", std::vector<u8>(hand.begin(), hand.end()));
}

void sram_seeds(const std::filesystem::path& dir)
{
    const PGM_DEVICE* fpga = PGM_DEVICE_INDEX::lookup_device("HV5F60");
    // 317 bits need (317 + 7) / 8 = 40 bytes, which leaves three pad bits. 8 and 2048 end on a
    // byte boundary, and a single bit still takes a whole byte.
    const u32 sizes[] = {1, 8, 317, 2048};
    for (u32 n : sizes) {
        const auto image = PGMIO_SRAM_IMAGE::make("HV5F60", fpga->family(), fpga->jtag_info().first_idcode(),
                                                  pattern((n + 7) / 8, static_cast<u8>(n)), n);
        // The fuzz target appends the file CRC itself, so the seeds leave it out.
        std::vector<u8> bytes = PGMIO_SRAM_FILE_WRITER::serialize(image);
        bytes.resize(bytes.size() - 4);
        put(dir, "image" + std::to_string(n) + ".dsb", bytes);
    }
}

// The fuzz target appends the checksum itself, so the seeds leave it out.
void pgf_seed(const std::filesystem::path& dir, const std::string& name, const PGMIO_PROGRAMMING_FILE& f)
{
    std::vector<u8> bytes = f.to_bytes();
    bytes.resize(bytes.size() - 4);
    put(dir, name, bytes);
}

void pgf_seeds(const std::filesystem::path& dir)
{
    PGMIO_PROGRAMMING_FILE device_only;
    device_only.device_name = "HV5F30";
    device_only.operation_mask = PGM_OP_PROGRAM;
    device_only.options["option_byte"] = 0x81;
    device_only.set_device_data(pattern(125, 1), 1000);
    pgf_seed(dir, "device.pgf", device_only);

    // Starting from a copy keeps the device data and option_byte, so this seed differs from
    // device.pgf by the sfl option and the flash section.
    PGMIO_PROGRAMMING_FILE serial = device_only;
    serial.options["sfl"] = 1;
    auto& s = serial.add_flash_section("ASC-S64", PGM_OP_PROGRAM | PGM_OP_VERIFY, pattern(64, 2), 64 * 8);
    s.partitions = {{"factory", 0, 16}, {"user", 32, 32}};
    s.options["page_bytes"] = 256;
    pgf_seed(dir, "serial_flash.pgf", serial);

    PGMIO_PROGRAMMING_FILE parallel;
    parallel.device_name = "HV5F30";
    parallel.options["pfl"] = 1;
    parallel.options["cfi_page"] = 0;
    // No device data is set for this file, so flash sections are all it holds. p0 is filled in
    // before the next add_flash_section call, so nothing depends on the reference staying valid
    // after that.
    auto& p0 = parallel.add_flash_section("CFI-F128", PGM_OP_PROGRAM, pattern(40, 3), 317, 0x2000, 0);
    p0.options["pfl_ip_version"] = 6;
    p0.partitions = {{"page0", 0x2000, 8}, {"option bits", 0x2010, 4}};
    parallel.add_flash_section("CFI-F128", PGM_OP_VERIFY, pattern(16, 4), 128, 0x4000, 0);
    // A section without bytes and with a bit count of 0 is a seed for the empty case.
    parallel.add_flash_section("CFI-F128", PGM_OP_BLANK_CHECK, {}, 0, 0, 1);
    pgf_seed(dir, "parallel_flash.pgf", parallel);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const std::filesystem::path root(argv[1]);
    cdf_seeds(root / "cdf");
    sram_seeds(root / "sram");
    pgf_seeds(root / "pgf");
    return 0;
}
