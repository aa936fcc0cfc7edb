/*
 * Translates chain elements into the device list the ZELMS byte-code writer works on.
 * pgmio_zelms_jam_chain makes one entry per chain position, in chain order, because the writer
 * derives its scan paddings from the positions. Elements with operations get their ID code,
 * instructions, pulse times and, through add_rows, their rows and masks; the others give only
 * their instruction register length. pgmio_is_zelms_jam_chain is the cheap test made beforehand,
 * which reads no file.
 */
#include "prog_fileio/pgmio_jam_zelms_chain.h"

#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device.h"
#include "prog_fileio/pgm_zelms_image.h"
#include "prog_fileio/pgm_zelms_records.h"

#include <optional>

namespace {

constexpr u32 FAMILY_ZELM7000A = 45;
constexpr u32 FAMILY_ZELM7000S = 48;

// Instruction symbols of the device table's EEPROM CPLD set.
constexpr u32 SYM_IDCODE = 3;
constexpr u32 SYM_ISP_ENABLE = 5;
constexpr u32 SYM_ISP_EXIT = 7;
constexpr u32 SYM_ADDRESS = 10;
constexpr u32 SYM_ERASE = 11;
constexpr u32 SYM_PROGRAM = 12;
constexpr u32 SYM_READ = 15;

// A file can't know the pulse times a device's timing row asks for: it waits the
// longest the timing tables give (Tprogram 200 ms, Terase 500 ms).
constexpr u32 PROGRAM_PULSE_US = 200'000;
constexpr u32 ERASE_PULSE_US = 500'000;

bool is_zelms(const PGM_CHAIN_ELEMENT& element)
{
    const PGM_DEVICE* device = element.get_device();
    return device != nullptr && (device->family() == FAMILY_ZELM7000A || device->family() == FAMILY_ZELM7000S);
}

// Positions count from 0 in the code and from 1 in messages.
std::string device_text(const PGM_CHAIN_ELEMENT& element, u32 position)
{
    return "device " + std::to_string(position + 1) + " (" + element.get_name() + ")";
}

// The device's rows with their masks; the file's words where the operations need
// them (programming and verifying), erased words otherwise.
bool add_rows(const PGM_CHAIN_ELEMENT& element, u32 position, PGMIO_ZELMS_JAM_DEVICE& d, std::string* error)
{
    // The records give the row layout and the masks; without them no operation can be written, not
    // even one that needs no file.
    const PGM_ZELMS_RECORDS* records = pgm_zelms_records(element.get_device()->name());
    if (records == nullptr) {
        *error = device_text(element, position) + " has no ZELMS records";
        return false;
    }
    std::optional<PGM_ZELMS_IMAGE> image;
    // Reading the image can fail, so it is done only when an operation uses its words: a pure
    // blank check works without a usable file.
    if ((d.operation_mask & (PGM_OP_PROGRAM | PGM_OP_VERIFY)) != 0) {
        std::string why;
        image = PGM_ZELMS_IMAGE::from_element(element, why);
        if (!image) {
            *error = device_text(element, position) + ": " + why;
            return false;
        }
    }
    // Keeps the low 16 bits of each value, the word size the writer works with.
    const auto narrow = [](const std::vector<u32>& words) { return std::vector<u16>(words.begin(), words.end()); };
    d.rows.reserve(records->row_count());
    for (u32 r = 0; r < records->row_count(); ++r) {
        const PGM_ZELMS_ROW& row = records->rows[r];
        PGMIO_ZELMS_JAM_ROW out;
        // The writer refuses a row whose words and non-empty masks differ in length, so the erased
        // row takes its word count from the same record as the masks.
        out.words = image ? narrow(image->words(r)) : std::vector<u16>(row.word_count, 0xFFFF);
        out.verify_mask = narrow(row.verify_mask);
        out.blank_mask = narrow(row.blank_mask);
        d.rows.push_back(std::move(out));
    }
    return true;
}

}  // namespace

bool pgmio_is_zelms_jam_chain(const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    // An idle ZELMS device doesn't count, and missing elements are passed over here;
    // pgmio_zelms_jam_chain reports them.
    for (const PGM_CHAIN_ELEMENT* element : chain)
        if (element != nullptr && element->get_operation_mask() != 0 && is_zelms(*element))
            return true;
    return false;
}

bool pgmio_zelms_jam_chain(const std::vector<PGM_CHAIN_ELEMENT*>& chain, PGMIO_ZELMS_JAM_CHAIN* out,
                           std::string* error)
{
    out->devices.clear();
    out->devices.reserve(chain.size());
    for (u32 p = 0; p < chain.size(); ++p) {
        const PGM_CHAIN_ELEMENT* element = chain[p];
        // A position without work needs its device too: its instruction register length is part of
        // every IR scan of the chain.
        if (element == nullptr || element->get_device() == nullptr) {
            *error = "device " + std::to_string(p + 1) + " of the chain is missing";
            return false;
        }
        PGMIO_ZELMS_JAM_DEVICE d;
        d.ir_length = element->get_ir_length();
        // An operation mask of 0 leaves the entry a placeholder with nothing but its register
        // length.
        if (element->get_operation_mask() != 0) {
            if (!is_zelms(*element)) {
                *error = device_text(*element, p) + " is not a ZELMS device";
                return false;
            }
            const PGM_DEVICE& device = *element->get_device();
            d.bypass = false;
            d.operation_mask = element->get_operation_mask();
            const PGM_IDCODE id = device.jtag_info().idcode(0);
            d.idcode = id.value;
            d.idcode_mask = id.mask;
            d.instructions.idcode = device.instr_code(SYM_IDCODE);
            d.instructions.isp_enable = device.instr_code(SYM_ISP_ENABLE);
            d.instructions.isp_exit = device.instr_code(SYM_ISP_EXIT);
            d.instructions.address = device.instr_code(SYM_ADDRESS);
            d.instructions.erase = device.instr_code(SYM_ERASE);
            d.instructions.program = device.instr_code(SYM_PROGRAM);
            d.instructions.read = device.instr_code(SYM_READ);
            d.program_us = PROGRAM_PULSE_US;
            d.erase_us = ERASE_PULSE_US;
            // add_rows has already set the reason. The output then holds only the devices before
            // this one.
            if (!add_rows(*element, p, d, error))
                return false;
        }
        out->devices.push_back(std::move(d));
    }
    return true;
}
