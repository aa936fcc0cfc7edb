/*
 * Builds a board with an FPGA and an SPI NOR flash behind one active-serial port, then drives a
 * programmer against it as a host would. A test sets a file, which is written to disk and read
 * into the only chain element, then calls `engage` and inspects the messages, progress, flash and
 * port. Images are kept in file bit order, the reverse of the flash's within each byte, so
 * `read_back` converts before a comparison.
 */
#include "asc_rig.h"

#include "engine/dorv_progress.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_devices/pgmdev_flash_manager.h"
#include "prog_fileio/pgm_chain_element.h"
#include "support/bit_reversed.h"
#include "support/posted_messages.h"
#include "support/rig_element_file.h"
#include "support/rig_programmer.h"
#include "support/rig_temp_file.h"
#include "virtual_board/fixtures/vb_sram_fpga_params.h"

#include <atomic>
#include <cstdio>
#include <random>
#include <stdexcept>

namespace {

std::atomic<u32> g_next_hardware_id{7700};

}  // namespace

ASC_RIG::ASC_RIG(const std::string& flash_part, const std::string& device, u32 features)
{
    PGMDEV_DEV_INFO_MANAGER::install();
    dorv_progress_reset_for_tests();
    VB_FPGA_SRAM_PARAMS params = vb_sram_fpga_params(FPGA);
    params.config_bits = FPGA_CONFIG_BITS;  // a short stream at the start of the flash
    fpga = std::make_unique<VB_FPGA_SRAM_MODEL>(params);
    board.add_device(*fpga);
    flash = std::make_unique<VB_SPI_NOR_FLASH>(spi_nor_variant(flash_part));
    // A part the flash manager knows by its JEDEC ID is asked for it: its electronic
    // signature (when the model gives it one) would match a signature-only row.
    const PGMDEV_FLASH_RECORD* row = PGMDEV_FLASH_MANAGER(true, 1, false, false).get_record(
        PGMDEV_FLASH_MANAGER::find_by_name(flash_part));
    // The empty optional takes the electronic signature away from the model. A part without a row
    // in the flash manager keeps whatever signature its model has.
    if (row != nullptr && !row->signature_capable)
        flash->set_signature_override(std::optional<u8>{});
    port = std::make_unique<VB_AS_FLASH_PORT>(board, *flash);
    // With this link, releasing the pins makes the FPGA configure itself from the flash.
    port->set_fpga(fpga.get());
    m_chain = std::make_unique<PGM_CHAIN>(std::vector<std::string>{device});
    rig_register_hardware<ASC_RIG>(m_hardware, g_next_hardware_id, board, programmer, features);
}

ASC_RIG::~ASC_RIG()
{
    // Drops the progress helper's link to this rig before its members are destroyed.
    RIG_PROGRESS<ASC_RIG>::forget(this);
    if (!m_file.empty())
        std::remove(m_file.c_str());
}

// The leading `::` selects the shared helper; without it the name would resolve to this member and
// recurse without end.
u8 ASC_RIG::reverse8(u8 b) { return ::reverse8(b); }

// The generator's sequence is fixed by its seed, so equal arguments give equal images. With
// 2097152 bytes, 3000 used and `at` 0, bytes 0 to 2999 are pseudo-random and the rest stay 0xFF. A
// range running past the end is cut off at `bytes`.
std::vector<u8> ASC_RIG::make_image(u64 bytes, u64 used, u8 seed, u64 at)
{
    std::vector<u8> image(bytes, 0xFF);
    std::mt19937 random(seed);
    for (u64 i = at; i < at + used && i < bytes; ++i)
        image[i] = static_cast<u8>(random());
    return image;
}

PGMIO_PROGRAMMING_FILE ASC_RIG::make_file(const std::string& device, u32 operations, const std::vector<u8>& image,
                                          const std::vector<PARTITION>& partitions, std::map<std::string, u32> options)
{
    PGMIO_PROGRAMMING_FILE file;
    file.device_name = device;
    file.operation_mask = operations;
    file.options = std::move(options);
    file.set_device_data(image, static_cast<u64>(image.size()) * 8);
    for (const PARTITION& p : partitions)
        file.add_device_partition(p.start, p.bytes, p.operations);
    return file;
}

bool ASC_RIG::set_raw_file(const std::vector<u8>& bytes)
{
    // The name is made on the first call and reused, so a later file overwrites the earlier one
    // and the destructor has a single file to remove.
    if (m_file.empty())
        m_file = rig_temp_file("asc_rig");
    rig_write_bytes(m_file, bytes);
    return rig_host_reads_file(*chain()[0], m_file, true);
}

bool ASC_RIG::set_file(const PGMIO_PROGRAMMING_FILE& file) { return set_raw_file(file.to_bytes()); }

void ASC_RIG::set_operations(u32 operations) { chain()[0]->set_operation_mask(operations); }

std::vector<u8> ASC_RIG::read_back(u64 bytes) const
{
    std::vector<u8> out = flash->read_range(0, bytes);
    // Reversal is its own inverse: an image byte 0x01 is stored as 0x80 and comes back as 0x01.
    for (u8& b : out)
        b = reverse8(b);
    return out;
}

bool ASC_RIG::engage(PGM_PROGRAMMING_MODE mode)
{
    // The guard needs a name so that it lives until `engage` has returned; an unnamed temporary
    // would be gone before the programmer started.
    const RIG_PROGRESS<ASC_RIG>::RUNNING running(this);
    return programmer.engage(mode, chain().get(), false, nullptr);
}

std::vector<std::string> ASC_RIG::texts() const
{
    return texts_without_time_lines(recorder);
}

bool ASC_RIG::cable_released() const
{
    // This also holds when the pins were never taken, so a test that cares must check `takes()` as
    // well.
    return !port->taken() && board.sessions().open_handle_count() == 0 && board.sessions().chain_lock_client() == 0 &&
           board.sessions().unbalanced_unlocks() == 0;
}
