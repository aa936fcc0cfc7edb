/*
 * Builds virtual boards with flash devices, writes the files a programmer will load for them, and
 * predicts the flash contents a good run leaves. Devices come first: each add call that describes
 * a part appends to a name list and an image list in step, so one position indexes both. The file
 * writers look up the part name at that position, and the flash writer also stores its image
 * there, from which the expected final flash is later derived. Engaging attaches the hardware and
 * runs the chain in JTAG mode.
 */
#include "zelm10_rig.h"

#include "prog_fileio/pgmio_programming_file.h"
#include "prog_fileio/pgmio_sram_file_writer.h"
#include "prog_fileio/pgmio_sram_image.h"
#include "support/device_by_name.h"
#include "support/pseudo_random_bytes.h"
#include "virtual_board/fixtures/vb_sram_fpga_params.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <unistd.h>
#include <stdexcept>

namespace {

// Static, so all rigs in one process share it; atomic, so concurrent use is no data race.
std::atomic<u32> g_next_hardware_id{8800};

// 0xF0A51236 shifted most significant bit first, as the flash stores it.
constexpr u32 DONE_WORD_STORED = 0x6C48A50F;

}  // namespace

// Arrays are indexed by block type, so entry 0 is only a filler. Blocks 1 to 5 lie back to back:
// in the M08, block 3 starts at 12288 and holds 8192 bytes, so block 4 starts at 20480. Type 6
// sits at byte 0, below them all. A name other than these two throws, which also stops the callers
// that depend on a layout.
const ZELM10_LAYOUT& zelm10_layout(const std::string& device_name)
{
    static const ZELM10_LAYOUT m08{64,
                                   {0, 4096, 8192, 12288, 20480, 28672, 0},
                                   {0, 4096, 4096, 8192, 8192, 16384, 2048},
                                   2048};
    static const ZELM10_LAYOUT m16{128,
                                   {0, 8192, 12288, 16384, 24576, 40960, 0},
                                   {0, 4096, 4096, 8192, 16384, 16384, 4096},
                                   4096};
    if (device_name == "ZL10-M08")
        return m08;
    if (device_name == "ZL10-M16")
        return m16;
    throw std::runtime_error("no ZELM 10 layout for " + device_name);
}

// Deletes the SRAM files this rig wrote; the result of remove is ignored, so a file already gone
// does no harm.
ZELM10_RIG::~ZELM10_RIG()
{
    for (const std::string& path : m_sram_files)
        std::remove(path.c_str());
}

VB_ZELM10_MODEL& ZELM10_RIG::add_zelm10(const std::string& device_name,
                                        const std::function<void(VB_ZELM10_PARAMS&)>& tweak)
{
    const PGM_DEVICE& device = device_by_name(device_name);
    const ZELM10_LAYOUT& layout = zelm10_layout(device_name);
    VB_ZELM10_PARAMS p;
    p.sram = vb_sram_fpga_params(device_name);
    p.flash_width = layout.width;
    for (u32 t = 1; t <= 6; ++t) {
        p.block_start[t] = layout.start[t];
        p.block_bytes[t] = layout.bytes[t];
    }
    p.done_address = layout.done_address;
    // The low half is bits 12 to 27 of the IDCODE: 0x12345678 would give 0x2345, hence 0x4D472345.
    p.factory_id = 0x4D470000u | ((device.jtag_info().first_idcode() >> 12) & 0xFFFFu);
    // The instruction codes are read from the host's own device description, so the model and the
    // programmer agree on them without a second table here.
    p.ins_isp_enable = device.instr_code(5);
    p.ins_isp_clamp = device.instr_code(6);
    p.ins_isp_exit = device.instr_code(7);
    p.ins_address = device.instr_code(10);
    p.ins_erase = device.instr_code(11);
    p.ins_read_low = device.instr_code(13);
    p.ins_read_high = device.instr_code(14);
    p.ins_read = device.instr_code(15);
    p.ins_realtime_enable = device.instr_code(25);
    p.ins_realtime_exit = device.instr_code(26);
    p.ins_program = device.instr_code(44);
    p.ins_icb_program = device.instr_code(45);
    p.ins_dsm_clear = device.instr_code(47);
    p.ins_status = device.instr_code(48);
    // Runs after every default is set and before the model is built, so a test can override any
    // parameter; an empty function is skipped.
    if (tweak)
        tweak(p);
    VB_ZELM10_MODEL& model = board.emplace_device<VB_ZELM10_MODEL>(p);
    // Both lists must grow together. The empty image holds the position until write_file fills it.
    m_devices.push_back(device_name);
    m_images.emplace_back();
    return model;
}

VB_BASIC_DEVICE& ZELM10_RIG::add_other(const std::string& device_name)
{
    const PGM_DEVICE& device = device_by_name(device_name);
    VB_BASIC_DEVICE& basic = board.add_basic_device(device_name, device.ir_length(), device.jtag_info().first_idcode());
    m_devices.push_back(device_name);
    m_images.emplace_back();
    return basic;
}

// An undescribed dummy takes no position, so devices added later keep the numbers they would have
// without it. A described one takes a position and moves later devices up by one.
void ZELM10_RIG::add_dummy(bool described)
{
    board.add_hidden_basic_device("DUMMY", 1, std::nullopt);
    if (!described)
        return;
    m_devices.push_back(PGM_DUMMY_PART_NAME);
    m_images.emplace_back();
}

std::string ZELM10_RIG::write_file(u32 position, u8 seed, u32 operations, const std::map<std::string, u32>& options,
                                   const std::function<void(PGMIO_PROGRAMMING_FILE&)>& edit)
{
    const ZELM10_LAYOUT& layout = zelm10_layout(m_devices.at(position));
    // The image ends where block 5 ends: 28672 + 16384 = 45056 bytes for the M08.
    const u32 size = layout.start[5] + layout.bytes[5];
    std::vector<u8> image = pseudo_random_bytes(size, seed);
    // Between the ICB and the user flash (where the done words are) the image is erased.
    for (u32 i = layout.bytes[6]; i < layout.start[1]; ++i)
        image[i] = 0xFF;
    // The ICB carries the two identification words the SRAM path checks beside the done
    // words: A (0xF0A51236 shifted most significant bit first) one word below the word
    // before the first done word, B at word 14 per 64 bits of width.
    auto put = [&image](u32 byte_address, u32 word) {
        for (u32 i = 0; i < 4; ++i)
            image[byte_address + i] = static_cast<u8>(word >> (8 * i));
    };
    // For the M08 (width 64) this is 2048 - 4 * 3 = byte 2036; for the M16 (width 128) it is 4096
    // - 4 * 5 = 4076. Both words must be put after the random fill, which would otherwise
    // overwrite them.
    put(layout.done_address - 4 * (layout.width / 32 + 1), DONE_WORD_STORED);
    put(4 * 14 * (layout.width / 64), 0xFFF7E7FFu);
    // An intact backup ICB: even bytes the complement of the odd byte after them.
    for (u32 i = 0; i < 16; i += 2)
        image[layout.start[5] + i] = static_cast<u8>(~image[layout.start[5] + i + 1]);
    // Stored before edit runs, so whatever edit does to the file does not show in image() or
    // programmed().
    m_images.at(position) = image;
    PGMIO_PROGRAMMING_FILE file;
    file.device_name = m_devices.at(position);
    file.operation_mask = operations;
    file.options = options;
    // Set after the caller's options are copied, so it holds whatever they contain.
    file.options["flash_image"] = 1;
    file.set_device_data(image, u64{image.size()} * 8);
    if (edit)
        edit(file);
    return m_files.write(chain(), position, file, "zelm10_rig_");
}

std::string ZELM10_RIG::write_key_file(u32 position, const std::vector<u32>& a, const std::vector<u32>& b,
                                       u32 key_address)
{
    // All of a's words precede b's, low byte first: 0x11223344 is stored as 44 33 22 11. The
    // stored flash image is left alone, so programmed() still reflects the last write_file.
    std::vector<u8> key;
    for (const std::vector<u32>* words : {&a, &b})
        for (u32 w : *words)
            for (u32 i = 0; i < 4; ++i)
                key.push_back(static_cast<u8>(w >> (8 * i)));
    PGMIO_PROGRAMMING_FILE file;
    file.device_name = m_devices.at(position);
    file.operation_mask = PGM_OP_PROGRAM;
    file.options["key_image"] = 1;
    file.options["mg_key_address"] = key_address;
    file.add_bits_section(PGMIO_PROGRAMMING_FILE::SECTION_KEY, key, u64{key.size()} * 8);
    return m_files.write(chain(), position, file, "zelm10_key_");
}

std::string ZELM10_RIG::write_sram_file(u32 position, u8 seed)
{
    const PGM_DEVICE& device = device_by_name(m_devices.at(position));
    const u64 bits = device.configuration_bits();
    // The byte count rounds up, so 9 configuration bits need 2 bytes.
    PGMIO_SRAM_IMAGE image = PGMIO_SRAM_IMAGE::make(device.name(), device.family(), device.jtag_info().first_idcode(),
                                                    pseudo_random_bytes((bits + 7) / 8, seed), static_cast<u32>(bits));
    // The name varies only with process and seed, not position, so SRAM files that must exist
    // together need different seeds.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("zelm10_rig_" + std::to_string(::getpid()) + "_" + std::to_string(seed) + ".dsb"))
                                 .string();
    std::string error;
    if (!PGMIO_SRAM_FILE_WRITER::write(path, image, error))
        throw std::runtime_error(error);
    m_sram_files.push_back(path);
    // The chain element is pointed at the file directly here, so it must already exist at this
    // position.
    chain()[position]->m_file_path = FIO_PATH(path);
    chain()[position]->set_operation_mask(PGM_OP_PROGRAM);
    return path;
}

std::vector<u8> ZELM10_RIG::speedmode_design(u32 position, bool tagged) const
{
    const PGM_DEVICE& device = device_by_name(m_devices.at(position));
    const u64 bits = device.configuration_bits();
    std::vector<u8> payload = pseudo_random_bytes((bits + 7) / 8, 91);
    // The untagged design carries the complement, which differs from the tag in every bit, so the
    // random payload can never match it by chance. The fixed seed makes the two designs differ in
    // these first four bytes alone.
    const u32 tag = tagged ? VB_ZELM10_MODEL::IP_DESIGN_TAG : ~VB_ZELM10_MODEL::IP_DESIGN_TAG;
    for (u32 i = 0; i < 4; ++i)
        payload[i] = static_cast<u8>(tag >> (8 * i));
    const PGMIO_SRAM_IMAGE image = PGMIO_SRAM_IMAGE::make(device.name(), device.family(),
                                                          device.jtag_info().first_idcode(), payload,
                                                          static_cast<u32>(bits));
    return PGMIO_SRAM_FILE_WRITER::serialize(image);
}

std::string ZELM10_RIG::write_speedmode_file(u32 position, u8 seed, u32 operations, bool tagged,
                                             const std::map<std::string, u32>& options)
{
    std::vector<u8> design = speedmode_design(position, tagged);
    // Capturing design by reference is sound because write_file calls the lambda before it
    // returns, while the local is still alive.
    return write_file(position, seed, operations, options, [&design](PGMIO_PROGRAMMING_FILE& file) {
        const u64 bits = u64{design.size()} * 8;
        file.add_bits_section(PGMIO_PROGRAMMING_FILE::SECTION_SPEEDMODE, design, bits);
    });
}

std::vector<u8> ZELM10_RIG::programmed(u32 position) const
{
    const ZELM10_LAYOUT& layout = zelm10_layout(m_devices.at(position));
    std::vector<u8> flash = m_images.at(position);
    // The done words are one flash width apart: bytes 2048 and 2056 for the M08, 4096 and 4112 for
    // the M16. The rest of the gap stays 0xFF. write_file must have run for this position, since
    // the image is empty until then.
    for (u32 word : {layout.done_address, layout.done_address + layout.width / 8})
        for (u32 i = 0; i < 4; ++i)
            flash[word + i] = static_cast<u8>(DONE_WORD_STORED >> (8 * i));
    return flash;
}

SCX_CHAIN* ZELM10_RIG::attach() { return attach_hardware(g_next_hardware_id, "USB-Vextor [USB-0]"); }

bool ZELM10_RIG::engage(bool load, unsigned long* status)
{
    // Attaches on every call, so a test may engage without calling attach() itself.
    attach();
    return engage_chain(PGM_JTAG, load, status);
}
