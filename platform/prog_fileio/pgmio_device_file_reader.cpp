/*
 * Turns an SRAM bitstream or a programming file into a PGMIO_DEVICE_FILE: a resolved device, a bit
 * field with its data, and entries for the flash behind it. The file extension picks one of two
 * readers. The programming-file reader resolves the device name first, then checks keys and image
 * sizes against that device, and after that moves the section bytes into the bit field. Those
 * moves empty the parsed sections, so a check that needs the bytes has to come before them. A
 * refusal posts a message and leaves the caller's result at its defaults.
 */
#include "prog_fileio/pgmio_device_file_reader.h"
#include "prog_fileio/pgmio_cfi_section_check.h"

#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgm_pcf_container.h"
#include "prog_fileio/pgmio_ashcombe_info.h"
#include "prog_fileio/pgmio_cpld_image.h"
#include "prog_fileio/pgmio_zelmii_info.h"
#include "prog_fileio/pgmio_messages.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "prog_fileio/pgmio_asc_image.h"
#include "prog_fileio/pgmio_qpfl_image.h"
#include "prog_fileio/pgmio_nand_image.h"
#include "prog_fileio/pgmio_sfl_image.h"
#include "prog_fileio/pgmio_sram_file_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

namespace {

// Opens the file once more to tell one that can't be opened from one whose contents were refused,
// because the callers hold just an error text.
void post_read_error(const FIO_PATH& path, const std::string& error)
{
    if (!std::ifstream(path.text(), std::ios::binary))
        pgmio_post_file_open_failed(path.text());
    else
        pgmio_post_file_invalid(path.text(), error);
}

// The bit field stays local until the device name is resolved and is handed to out last. out may
// be partly set when this returns false; read clears it.
bool read_sram_file(const FIO_PATH& path, PGMIO_DEVICE_FILE& out)
{
    auto bitfield = std::make_unique<PGMIO_BITFIELD>(path.text());
    std::string error;
    if (!PGMIO_SRAM_FILE_READER::read(path.text(), *bitfield, error)) {
        post_read_error(path, error);
        return false;
    }
    out.device = PGM_DEVICE_INDEX::lookup_device(bitfield->device_name());
    if (out.device == nullptr) {
        pgmio_post_file_unknown_device(path.text(), bitfield->device_name());
        return false;
    }
    // An SRAM image is there to be configured.
    out.operation_mask = PGM_OP_PROGRAM;
    // A flash FPGA (family 75) takes an SRAM image through its SRAM mode.
    if (out.device->family() == 75)
        out.options["sram_image"] = 1;
    out.bitfield = std::move(bitfield);
    return true;
}

// The parsed file is local, so section bytes and options can be moved out of it instead of copied.
// out.device and flash entries may already be set when a later check fails, and read then clears
// them.
bool read_programming_file(const FIO_PATH& path, PGMIO_DEVICE_FILE& out)
{
    PGMIO_PROGRAMMING_FILE file;
    std::string error;
    if (!PGMIO_PROGRAMMING_FILE::read(path, file, error)) {
        post_read_error(path, error);
        return false;
    }
    out.device = PGM_DEVICE_INDEX::lookup_device(file.device_name);
    if (out.device == nullptr) {
        pgmio_post_file_unknown_device(path.text(), file.device_name);
        return false;
    }
    // The chain stops at the first check that fails, so error holds that check's reason when it is
    // posted.
    if (!pgmio_check_sfl_file(file, error) || !pgmio_check_asc_file(file, error) ||
        !pgmio_check_qpfl_file(file, error) || !pgmio_check_nand_file(file, error)) {
        pgmio_post_file_invalid(path.text(), error);
        return false;
    }
    // A flash FPGA's key file: its key words and the 23-bit word address they go to.
    if (auto key = file.options.find("key_image"); key != file.options.end() && key->second != 0) {
        // The conditions run in this order for a reason: address is dereferenced only after the
        // test against end(). The largest address accepted is 0x7FFFFF; 0x800000 needs a 24th bit
        // and is refused.
        const auto address = file.options.find("mg_key_address");
        const char* why = file.find_section(PGMIO_PROGRAMMING_FILE::SECTION_KEY) == nullptr ? "has no key section"
                          : address == file.options.end()                                  ? "has no key address"
                          : address->second > 0x7FFFFF ? "has a key address past 23 bits"
                                                       : nullptr;
        if (why != nullptr) {
            pgmio_post_file_invalid(path.text(), std::string("the key image ") + why);
            return false;
        }
    }
    // A flash FPGA's flash image is its whole flash by byte address: the steps read and
    // write it by the device's block addresses.
    if (auto image = file.options.find("flash_image"); image != file.options.end() && image->second != 0) {
        // The container is asked with a lower-case name, as in pgmio_cpld_image_fits.
        std::string name = out.device->name();
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const auto records = PGM_PCF_CONTAINER::get().get_pcf_file_info(name);
        const PGMIO_PROGRAMMING_FILE::SECTION* data = file.find_section(PGMIO_PROGRAMMING_FILE::SECTION_DEVICE);
        // A file without a device section counts as 0 bits, so it is refused when the device's
        // flash size is known and not zero.
        const u64 bits = data != nullptr ? data->n_bits : 0;
        // The flash size is in the second record. With fewer than two records there is no size to
        // compare with and the image passes.
        if (records.size() >= 2 && bits != records[1]->get_device_bit_count()) {
            pgmio_post_file_invalid(path.text(), fmt::format("the flash image holds {} bits, the flash of device {} "
                                                             "holds {}",
                                                             bits, out.device->name(),
                                                             records[1]->get_device_bit_count()));
            return false;
        }
    }
    auto bitfield = std::make_unique<PGMIO_BITFIELD>(path.text());
    // The name is that of the device found, not the text that stood in the file.
    bitfield->set_device_name(out.device->name());
    // A flash CPLD's two arrays must each hold the device's own size.
    {
        u64 cfm_bits = 0, ufm_bits = 0;
        // Kept apart from ufm_bits so that a user-flash section of 0 bits still differs from
        // having none.
        bool has_ufm = false;
        for (const auto& s : file.sections) {
            if (s.kind == PGMIO_PROGRAMMING_FILE::SECTION_DEVICE)
                cfm_bits = s.n_bits;
            if (s.kind == PGMIO_PROGRAMMING_FILE::SECTION_UFM) {
                has_ufm = true;
                ufm_bits = s.n_bits;
            }
        }
        std::string reason;
        const bool flash_cpld = pgmio_zelmii_info(*out.device) != nullptr;
        // A device without flash CPLD information can't take a user-flash section, whatever its
        // size. This is settled first, so the size check below deals with flash CPLDs only.
        if (!flash_cpld && has_ufm) {
            pgmio_post_file_invalid(path.text(), "device " + out.device->name() + " has no user flash");
            return false;
        }
        if (flash_cpld && !pgmio_zelmii_image_fits(*out.device, cfm_bits, has_ufm, ufm_bits, reason)) {
            pgmio_post_file_invalid(path.text(), reason);
            return false;
        }
        // A count of 0 turns this check off; otherwise the device section must hold exactly that
        // many bits, and a missing section counts as 0.
        const u64 configuration_device_bits = pgmio_ashcombe_bit_count(*out.device);
        if (configuration_device_bits != 0 && cfm_bits != configuration_device_bits) {
            pgmio_post_file_invalid(path.text(), fmt::format("the image holds {} bits, device {} holds {}", cfm_bits,
                                                             out.device->name(), configuration_device_bits));
            return false;
        }
    }
    // A quad-SPI loader file's partitions belong to its flash image's device.
    const bool qpfl = pgmio_is_qpfl_file(file);
    // Found before the main loop so that a partition gets its flash device even when it stands
    // ahead of the flash section in the file. The first flash section decides.
    const PGM_DEVICE* qpfl_flash = nullptr;
    if (qpfl)
        for (const auto& s : file.sections)
            if (s.kind == PGMIO_PROGRAMMING_FILE::SECTION_FLASH) {
                qpfl_flash = PGM_DEVICE_INDEX::lookup_device(s.device_name);
                break;
            }
    // Cases that store into the bit field use continue to go to the next section. Other kinds
    // leave the switch: partitions are handled right after it, and whatever remains is treated as
    // a flash section. s is not const because its contents are moved out.
    for (auto& s : file.sections) {
        switch (s.kind) {
        case PGMIO_PROGRAMMING_FILE::SECTION_UFM:
            bitfield->set_unvm_data(std::move(s.bytes), s.n_bits);
            continue;
        case PGMIO_PROGRAMMING_FILE::SECTION_DEVICE:
            // The check has to pass before the bytes are moved, and it runs for each device
            // section by itself.
            if (std::string reason; !pgmio_cpld_image_fits(*out.device, s.n_bits, reason)) {
                pgmio_post_file_invalid(path.text(), reason);
                return false;
            }
            bitfield->set_data(std::move(s.bytes), s.n_bits);
            continue;
        // PR data goes in through the same set_data call as a device image, so is_pr is what tells
        // the two apart afterwards.
        case PGMIO_PROGRAMMING_FILE::SECTION_PR:
            bitfield->set_data(std::move(s.bytes), s.n_bits);
            out.is_pr = true;
            continue;
        case PGMIO_PROGRAMMING_FILE::SECTION_KEY:
            bitfield->set_key_data(std::move(s.bytes), s.n_bits);
            continue;
        case PGMIO_PROGRAMMING_FILE::SECTION_FUSE:
            bitfield->set_fuse_data(std::move(s.bytes), s.n_bits);
            continue;
        case PGMIO_PROGRAMMING_FILE::SECTION_SPEEDMODE:
            bitfield->set_speedmode_design(std::move(s.bytes));
            continue;
        case PGMIO_PROGRAMMING_FILE::SECTION_ICB_OPTIONS:
            // Only a ZELM 10 flash image has an ICB to rebuild.
            if (out.device->family() != 75) {
                pgmio_post_file_invalid(path.text(), "device " + out.device->name() + " has no ICB option list");
                return false;
            }
            bitfield->set_icb_options(std::move(s.icb_options));
            continue;
        default:
            break;
        }
        if (s.kind == PGMIO_PROGRAMMING_FILE::SECTION_PARTITION) {
            // A partition of the device's own image: a child without data of its own.
            const PGMIO_PROGRAMMING_FILE::PARTITION& p = s.partitions.front();
            PGMIO_DEVICE_FILE::FLASH f;
            // In a quad-SPI loader file the entry belongs to the flash and shows the partition's
            // name; otherwise it belongs to the file's own device and display_name stays empty.
            f.device = qpfl ? qpfl_flash : out.device;
            if (qpfl)
                f.display_name = p.name;
            f.operation_mask = s.operation_mask;
            f.start_address = p.start_address;
            // Partitions are measured in bytes and entries in bits: 65,536 bytes give 524,288
            // bits.
            f.n_bits = p.n_bytes * 8;
            // Marks an entry with no data section; the default of 0 would point at the first
            // section of the bit field.
            f.section_index = PGM_CHILD_NO_SECTION;
            f.flash_map_type = s.flash_map_type;
            f.partitions.push_back(PGM_CHILD_PARTITION{p.name, p.start_address, p.n_bytes});
            out.flash.push_back(std::move(f));
            continue;
        }
        const PGM_DEVICE* flash = PGM_DEVICE_INDEX::lookup_device(s.device_name);
        // The serial flash loader reports an unknown flash itself, by its name.
        if (flash == nullptr && !pgmio_is_sfl_file(file)) {
            pgmio_post_file_unknown_flash_device(path.text(), s.device_name);
            return false;
        }
        // flash can still be null here for a serial flash loader file, and then there is no device
        // to check the size and start address against.
        if (std::string reason; flash != nullptr && !pgmio_check_cfi_section(*flash, s.n_bits, s.start_address, reason)) {
            post_read_error(path, reason);
            return false;
        }
        PGMIO_DEVICE_FILE::FLASH f;
        f.device = flash;
        f.operation_mask = s.operation_mask;
        f.start_address = s.start_address;
        f.n_bits = s.n_bits;
        f.flash_index = s.flash_index;
        // Read before add_section below, so it is the index of the section about to be added.
        // Reading it afterwards would give one too many.
        f.section_index = bitfield->n_sections();
        for (const auto& p : s.partitions)
            f.partitions.push_back(PGM_CHILD_PARTITION{p.name, p.start_address, p.n_bytes});
        out.flash.push_back(std::move(f));
        // The flash entry carries the placement and this section carries the data; section_index
        // ties them together. Bytes, view and options are moved, so s must not be used for them
        // afterwards.
        PGMIO_BITFIELD::SECTION section;
        section.device_name = s.device_name;
        section.n_bits = s.n_bits;
        section.bytes = std::move(s.bytes);
        section.view = std::move(s.view);
        section.view_offset = s.view_offset;
        section.options = std::move(s.options);
        bitfield->add_section(std::move(section));
    }
    // The options are needed twice. They are copied into the bit field here, before the move into
    // out below leaves file.options in a moved-from state.
    for (const auto& [key, value] : file.options)
        bitfield->set_option(key, value);
    out.operation_mask = file.operation_mask;
    out.options = std::move(file.options);
    out.bitfield = std::move(bitfield);
    return true;
}

}  // namespace

// Clears out before reading, so nothing from an earlier read survives, and again after a failure,
// because both readers write to out before they are sure to succeed.
bool PGMIO_DEVICE_FILE_READER::read(const FIO_PATH& path, PGMIO_DEVICE_FILE& out)
{
    out = PGMIO_DEVICE_FILE();
    const bool ok = PGMIO_SRAM_FILE_READER::has_sram_extension(path.text()) ? read_sram_file(path, out)
                                                                            : read_programming_file(path, out);
    if (!ok)
        out = PGMIO_DEVICE_FILE();
    return ok;
}

// A companion path is refused before the main file is opened. device and bitfield are written only
// on success, so the caller's values survive a failure. Flash entries, options and the operation
// mask are dropped; a caller that needs them must use read.
bool PGMIO_DEVICE_FILE_READER::read_file(const FIO_PATH& path, const char* second_path, const PGM_DEVICE*& device,
                                         std::unique_ptr<PGMIO_BITFIELD>& bitfield)
{
    if (second_path != nullptr && second_path[0] != '\0' && std::string(second_path) != "none") {
        pgmio_post_file_invalid(second_path, "companion files are not supported");
        return false;
    }
    PGMIO_DEVICE_FILE file;
    if (!read(path, file))
        return false;
    device = file.device;
    bitfield = std::move(file.bitfield);
    return true;
}
