/*
 * Builds a virtual board and the host's description of it side by side, writes programming files
 * for it, and runs the programmer on the two. The constructor creates the device models, puts them
 * on the board in chain order and makes one host element per named device. The write methods come
 * next: each creates a temporary file, keeps the expected bytes in the rig, and sets path and
 * operations on its host element. engage registers the board on its first call and runs the chain,
 * while progress arrives through a plain function that finds the rig by a global pointer. The
 * destructor frees the elements still in the host chain and removes the files.
 */
#include "unified_rig.h"

#include "engine/dorv_progress.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "prog_fileio/pgmio_sram_file_writer.h"
#include "prog_fileio/pgmio_sram_image.h"
#include "support/pseudo_random_bytes.h"
#include "virtual_board/fixtures/vb_sram_fpga_params.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

namespace {
// The progress callback is a bare function pointer with no context argument, so the running rig is
// kept here. It is null outside engage, and a call made then is dropped.
UNIFIED_RIG* g_running = nullptr;
// Counts up over the whole process, so two rigs do not register hardware under the same number.
std::atomic<u32> g_next_hardware_id{7400};

// Throws on an unknown name, so a misspelt device stops the test here and not at a null pointer
// later.
const PGM_DEVICE& device_of(const std::string& name)
{
    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(name);
    if (device == nullptr)
        throw std::runtime_error("unknown device " + name);
    return *device;
}

// Bit k moves to bit 7 - k: 0x0B (00001011) becomes 0xD0 (11010000). Applying it twice gives the
// byte back.
u8 reversed(u8 b)
{
    u8 r = 0;
    for (u32 k = 0; k < 8; ++k)
        r |= static_cast<u8>(((b >> k) & 1) << (7 - k));
    return r;
}
}  // namespace

void unified_rig_progress(unsigned int percent)
{
    if (g_running == nullptr)
        return;
    // Recorded before the callback runs, so on_progress already finds this percentage in the list.
    g_running->progress.push_back(percent);
    if (g_running->on_progress)
        g_running->on_progress(percent);
}

UNIFIED_RIG::UNIFIED_RIG(bool with_classic, bool bypassed, u32 flash_chip_select)
    : UNIFIED_RIG(OPTIONS{with_classic, bypassed, flash_chip_select, 0, false, FLASH_VARIANT, FLASH_NAME, {}, {}})
{
}

UNIFIED_RIG::UNIFIED_RIG(const OPTIONS& options)
{
    const bool with_classic = options.classic;
    const bool bypassed = options.bypassed;
    const u32 flash_chip_select = options.flash_chip_select;
    PGMDEV_DEV_INFO_MANAGER::install();
    dorv_progress_reset_for_tests();
    VB_SDM_FPGA_PARAMS params;
    params.fpga.part_name = SDM_DEVICE;
    params.fpga.idcode = device_of(SDM_DEVICE).jtag_info().first_idcode();
    params.fpga.config_bits = FABRIC_BITS;
    params.subdevice_id = SUBDEVICE_ID;
    // The device's fuses: security rows 0..7 (16 bits each, row 7 hidden), user rows
    // 8..15, counter rows 16..19.
    for (u32 row = 0; row < 20; ++row) {
        VB_SDM_FUSE_ROW fuse;
        if (row < 8) {
            fuse.write_mask = 0x0000FFFF;
            // Row 7 keeps its write mask of 16 bits and loses only the read mask: it can be
            // written, but reads show none of its bits.
            fuse.read_mask = row == 7 ? 0 : 0x0000FFFF;
        }
        fuse.counter = row >= 16;
        params.fuses.push_back(fuse);
    }
    sdm = std::make_unique<VB_SDM_FPGA_MODEL>(params);
    flash = std::make_unique<VB_SPI_NOR_FLASH>(spi_nor_variant(options.flash_variant));
    flash_name = options.flash_name;
    flash->set_time_scale_percent(1);
    sdm->attach_flash(flash_chip_select, flash.get());

    const PGM_DEVICE& companion_device = device_of(COMPANION_DEVICE);
    companion = std::make_unique<VB_BASIC_DEVICE>(
        COMPANION_DEVICE, companion_device.ir_length(),
        options.companion_idcode != 0 ? options.companion_idcode : companion_device.jtag_info().first_idcode());
    // The SDM model gets the board as well as the companion, because a design it loads can put
    // that device on the chain.
    sdm->set_companion(&board, companion.get());

    std::vector<std::string> names;
    if (options.companion_on_chain) {
        board.add_device(*companion);
        names.push_back(COMPANION_DEVICE);
        sdm_position = 1;
    } else {
        // The companion is not on the chain until a design switches it in.
        board.add_detached_device(*companion);
    }
    if (options.before)
        options.before(board, names);
    // Counts the names and not the devices on the board, since this is an index into host. A
    // device that options.before adds without naming it does not move it.
    sdm_position = static_cast<u32>(names.size());
    board.add_device(*sdm);
    names.push_back(SDM_DEVICE);
    if (with_classic) {
        classic = std::make_unique<VB_FPGA_SRAM_MODEL>(vb_sram_fpga_params(CLASSIC_DEVICE));
        board.add_device(*classic);
        // Taken before the name is added, so it is the index the classic FPGA is about to get.
        classic_position = static_cast<u32>(names.size());
        names.push_back(CLASSIC_DEVICE);
    }
    if (bypassed) {
        const PGM_DEVICE& other = device_of(BYPASSED_DEVICE);
        board.add_basic_device(BYPASSED_DEVICE, other.ir_length(), other.jtag_info().first_idcode());
        names.push_back(BYPASSED_DEVICE);
    }
    if (options.after)
        options.after(board, names);
    for (u32 i = 0; i < names.size(); ++i) {
        // Owned through the raw pointers in host, because the engine may add or remove elements
        // there. The destructor deletes whatever the list holds by then.
        auto* element = new PGM_CHAIN_ELEMENT(&device_of(names[i]));
        element->m_chain_position = i;
        host.push_back(element);
    }
}

UNIFIED_RIG::~UNIFIED_RIG()
{
    if (g_running == this)
        g_running = nullptr;
    for (PGM_CHAIN_ELEMENT* element : host)
        delete element;
    for (const std::string& file : m_files)
        std::remove(file.c_str());
}

std::string UNIFIED_RIG::temp_path(const char* extension)
{
    // Process ID and serial number together keep names apart between test programs running at once
    // and within one of them, as in unified_rig_4242_0.sci. The path is noted for removal before
    // anything is written to it.
    static std::atomic<u32> serial{0};
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("unified_rig_" + std::to_string(::getpid()) + "_" + std::to_string(serial++) + extension))
                                 .string();
    m_files.push_back(path);
    return path;
}

std::string UNIFIED_RIG::write_sdm_file(u32 design_flags, u64 flash_bytes, u32 flash_ops, u32 subdevice_id,
                                        u64 fabric_bits, u32 element_ops)
{
    std::vector<FLASH_SECTION> sections;
    if (flash_bytes > 0)
        sections.push_back({flash_start, flash_bytes, flash_ops});
    const std::string path = write_sdm_file_with_sections(sections, element_ops, design_flags, subdevice_id, fabric_bits);
    // A copy of the only section, or empty when flash_bytes is 0, so no image of an earlier call
    // remains.
    flash_image = section_images.empty() ? std::vector<u8>{} : section_images.front();
    return path;
}

std::string UNIFIED_RIG::write_sdm_file_with_sections(const std::vector<FLASH_SECTION>& sections, u32 element_ops,
                                                      u32 design_flags)
{
    return write_sdm_file_with_sections(sections, element_ops, design_flags, SUBDEVICE_ID, FABRIC_BITS);
}

std::string UNIFIED_RIG::write_sdm_file_with_sections(const std::vector<FLASH_SECTION>& sections, u32 element_ops,
                                                      u32 design_flags, u32 subdevice_id, u64 fabric_bits)
{
    // The fabric size is given in bits and passed in bytes: 65536 bits become 8192. A test can
    // pass another subdevice ID or size to get a file that does not fit the board's device.
    stream = PGMIO_SDM_BITSTREAM::make(device_of(SDM_DEVICE).jtag_info().first_idcode(), subdevice_id, 4096,
                                       fabric_bits / 8, 7, design_flags);
    const std::vector<u8> bytes = stream.to_bytes();
    PGMIO_PROGRAMMING_FILE file;
    file.device_name = SDM_DEVICE;
    file.operation_mask = element_ops;
    file.set_device_data(bytes, bytes.size() * 8);
    section_images.clear();
    for (std::size_t k = 0; k < sections.size(); ++k) {
        // Each section has its own seed, 11 for the first and 12 for the second, so swapped
        // sections show up in a comparison. section_images keeps the bytes in the order the flash
        // holds them, and only the copy for the file is reversed.
        section_images.push_back(pseudo_random_bytes(sections[k].bytes, static_cast<u8>(11 + k)));
        // The file holds each flash byte with its bit order reversed.
        std::vector<u8> in_file(section_images.back().size());
        for (std::size_t b = 0; b < in_file.size(); ++b)
            in_file[b] = reversed(section_images.back()[b]);
        file.add_flash_section(flash_name, sections[k].ops, in_file, sections[k].bytes * 8, sections[k].start);
    }
    const std::string path = temp_path(".sci");
    std::string error;
    if (!file.write(FIO_PATH(path), &error))
        throw std::runtime_error(error);
    // The index dates from construction, so this counts on the SDM element still being at that
    // place in host.
    host[sdm_position]->m_file_path = FIO_PATH(path);
    host[sdm_position]->set_operation_mask(element_ops);
    return path;
}

// Needs a rig built with the classic FPGA: without it there is no model to ask for its size and
// classic_position is ~0u.
std::string UNIFIED_RIG::write_classic_file()
{
    const u64 bits = classic->params().config_bits;
    // Rounded up to whole bytes, so 17 bits would take 3.
    classic_payload = pseudo_random_bytes((bits + 7) / 8, 3);
    const PGM_DEVICE& device = device_of(CLASSIC_DEVICE);
    PGMIO_SRAM_IMAGE image = PGMIO_SRAM_IMAGE::make(CLASSIC_DEVICE, device.family(), device.jtag_info().first_idcode(),
                                                    classic_payload, static_cast<u32>(bits));
    // Taken back from the image, so that tests compare with what the file holds and not with the
    // bytes handed to make.
    classic_payload = image.payload;
    const std::string path = temp_path(".dsb");
    std::string error;
    if (!PGMIO_SRAM_FILE_WRITER::write(path, image, error))
        throw std::runtime_error(error);
    host[classic_position]->m_file_path = FIO_PATH(path);
    host[classic_position]->set_operation_mask(PGM_OP_PROGRAM);
    return path;
}

void UNIFIED_RIG::attach_hardware()
{
    // Done once per rig. Later engage calls keep the registration and the progress function.
    if (!m_hardware) {
        m_hardware = std::make_unique<SCX_HARDWARE_REGISTRATION>(g_next_hardware_id++, "USB-Vextor [USB-0]", board);
        if (!programmer.set_hardware(m_hardware->id()))
            throw std::runtime_error("set_hardware failed");
        programmer.set_progress_func(&unified_rig_progress);
    }
}

bool UNIFIED_RIG::engage()
{
    attach_hardware();
    // Set only around the call, so progress goes to the rig whose chain is running.
    g_running = this;
    const bool result = programmer.engage(PGM_JTAG, &host, false, nullptr);
    g_running = nullptr;
    return result;
}

std::vector<std::string> UNIFIED_RIG::texts_between() const
{
    std::vector<std::string> t = recorder.texts();
    // rfind with position 0 tests for a prefix, so the two framing messages are recognised
    // whatever follows "at ". Without them a test can compare the rest exactly. The second check
    // for an empty list is needed because the first erase may have taken the only entry.
    if (!t.empty() && t.front().rfind("Started Programmer operation at ", 0) == 0)
        t.erase(t.begin());
    if (!t.empty() && t.back().rfind("Ended Programmer operation at ", 0) == 0)
        t.pop_back();
    return t;
}
