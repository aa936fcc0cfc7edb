// The chain check of engage and the device legality the host asks for. The two
// tables differ on purpose: the chain check judges the operations an element asks
// for, device_is_legal tells which operations a device allows.
#include "engine/dorv_check_chain.h"

#include "base_files/fio_extension_type.h"
#include "base_settings/cfg_settings.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_format.h"
#include "engine/dorv_messages.h"
#include "engine/dorv_programmer.h"
#include "prog_devices/pgmdev_device_info.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device.h"
#include "prog_fileio/pgm_programming_mode.h"

#include <string>
#include <vector>

namespace {

// Device-family numbers the tables name.
constexpr u32 FAMILY_ASC = 10;
constexpr u32 FAMILY_VANQ1 = 25;
constexpr u32 FAMILY_VANQ2 = 26;
constexpr u32 FAMILY_KELVO_CFI = 41;
constexpr u32 FAMILY_ZELM3000A = 44;
constexpr u32 FAMILY_ZELM7000A = 45;
constexpr u32 FAMILY_ZELM7000AE = 46;
constexpr u32 FAMILY_ZELM7000B = 47;
constexpr u32 FAMILY_ZELM7000S = 48;
constexpr u32 FAMILY_ZELM9000 = 49;
constexpr u32 FAMILY_ZELMV = 50;
constexpr u32 FAMILY_SDMMC = 58;
constexpr u32 FAMILY_GRENDAL = 71;
constexpr u32 FAMILY_ASHCOMBE = 72;
constexpr u32 FAMILY_MOSSGRAVE = 75;
// The bound is exclusive: family 76 is accepted, 77 is not.
constexpr u32 FAMILY_LIMIT = 77;  // one past the largest family number

constexpr u32 OP_PROGRAM = 0x1;
constexpr u32 OP_EXAMINE = 0x8;
// Cleared from an element's mask before the rules look at it, so 0x201 is judged as 0x1.
constexpr u32 OP_IGNORED_BY_CHECK = 0x200;
// These two bits are accepted by name only when they stand alone and the device record has
// extra_operations set.
constexpr u32 OP_EXTRA_A = 0x800;
constexpr u32 OP_EXTRA_B = 0x1000;
constexpr u32 OP_BLANK_CHECK = 0x4;
constexpr u32 OP_BLANK_CHECK_BEFORE = 0x40;  // blank check ahead of an in-socket examine
constexpr u32 MOSSGRAVE_SRAM_OPS = 0x1;
constexpr u32 MOSSGRAVE_FLASH_OPS = 0xCF;

constexpr const char* MULTIPLE_DEVICE_NAME = "MULTIPLE";

bool one_of(u32 value, std::initializer_list<u32> values)
{
    for (u32 v : values)
        if (v == value)
            return true;
    return false;
}

// Examine is only legal on its own (B': exactly 8; B: 8, optionally with the blank-check bit 0x40).
bool examine_alone(u32 mask, bool allow_blank_check_bit)
{
    if ((mask & OP_EXAMINE) == 0)
        return true;
    // With the bit allowed, 0x48 reduces to 0x8 and passes; without it 0x48 fails. 0x9 fails both
    // ways.
    return (allow_blank_check_bit ? mask & ~OP_BLANK_CHECK_BEFORE : mask) == OP_EXAMINE;
}

// A loader element serves exactly one flash child; examining it excludes other work.
// An element built with another number of children (a host's, or a file's) is not a
// legal request.
bool single_child_mask(const PGM_CHAIN_ELEMENT& element, u32* mask)
{
    // On failure the output is not written, so callers start it at zero and test the result first.
    if (element.get_n_children() != 1)
        return false;
    *mask = element.get_child_operation_mask(0);
    return true;
}

bool mossgrave_jtag_legal(const PGM_CHAIN_ELEMENT& element, u32 mask)
{
    const u32 n_children = element.get_n_children();
    // Work asked of the children counts as work of the element, so a parent with mask 0 is still
    // judged by what its children ask for.
    for (u32 i = 0; i < n_children; ++i)
        mask |= element.get_child_operation_mask(i);
    const u32 allowed = element.is_sram_mossgrave() ? MOSSGRAVE_SRAM_OPS : MOSSGRAVE_FLASH_OPS;
    // One shared bit is enough; the mask need not lie wholly within the allowed set. For flash,
    // 0x21 passes through its 0x1 bit while 0x20 alone fails; for SRAM, 0x9 passes and 0x8 fails.
    bool legal = mask == 0 || (mask & allowed) != 0;
    // For a loader element this replaces the verdict above rather than adding to it, so only the
    // child's mask decides: 0x8 and 0x3 are legal, 0x9 is not.
    if (element.is_sfl() || element.has_loader_flag()) {
        u32 child = 0;
        legal = single_child_mask(element, &child) && !((child & OP_EXAMINE) != 0 && (child & ~OP_EXAMINE) != 0);
    }
    return legal;
}

// Over JTAG this family is reached only through a loader element, and the element's own mask plays
// no part, just that of its single child.
bool asc_jtag_legal(const PGM_CHAIN_ELEMENT& element)
{
    if (!element.is_sfl())
        return false;
    u32 child = 0;
    return single_child_mask(element, &child) && ((child & OP_EXAMINE) == 0 || child == OP_EXAMINE);
}

// An empty extension becomes ".", the value device_is_legal tests for when there is no file.
std::string with_leading_dot(const std::string& extension)
{
    if (!extension.empty() && extension[0] == '.')
        return extension;
    return "." + extension;
}

bool is_extension(const std::string& extension, u32 type)
{
    // The comparison is exact, letter case included; nothing here folds the extension to lower
    // case.
    return extension == FIO_EXTENSION_TYPE_INFO::get_extension_string(type);
}

// A device record the host made itself may name a family this engine does not know.
bool supported_family(u32 base_family)
{
    return base_family < FAMILY_LIMIT;
}

std::string mode_name(PGM_PROGRAMMING_MODE mode)
{
    switch (static_cast<i32>(mode)) {
    case PGM_PASSIVE_SERIAL:
        return "passive serial mode";
    case PGM_IN_SOCKET:
        return "in-socket mode";
    case PGM_JTAG:
        return "JTAG mode";
    case PGM_ACTIVE_SERIAL:
        return "active serial mode";
    default:
        return dorv_format_to_string("programming mode %d", static_cast<int>(mode));
    }
}

}  // namespace

// The rules run from special to general and the first that fits decides, so moving one changes the
// verdict for devices that fit several.
bool dorv_chain_element_is_legal(i32 mode, const PGM_CHAIN_ELEMENT* element)
{
    // Ruling out other modes here matters for the last two rules, which accept an element without
    // looking at the mode.
    if (element == nullptr || element->get_device() == nullptr || mode < 0 || mode > 3)
        return false;
    const PGM_DEVICE& device = *element->get_device();
    const PGMDEV_DEVICE_INFO* info = device.get_info();
    const u32 mask = element->get_operation_mask() & ~OP_IGNORED_BY_CHECK;
    const u32 family = device.family();
    // A device without an info record is treated as having no extra operations and no initialize
    // time.
    const bool extra_operations = info != nullptr && info->extra_operations;
    const u32 initialize_microsec = info != nullptr ? info->jtag_program_initialize_microsec : 0;

    // A key-programming element only programs, over JTAG.
    if (element->is_ekp())
        return mode == 2 && (mask == 0 || mask == OP_PROGRAM);
    // Stands ahead of the device-info rules, so their limits never apply to this family. Mode 0
    // takes any mask, modes 1 and 3 take none.
    if (family == FAMILY_MOSSGRAVE) {
        if (mode == 0)
            return true;
        if (mode == 2)
            return mossgrave_jtag_legal(*element, mask);
        return false;
    }
    // The whole mask must equal one of the four values: 0x808 falls through to the later rules. A
    // match also refuses the element in every mode but JTAG, even for a family the in-socket rule
    // below would take.
    if (extra_operations && one_of(mask, {OP_EXTRA_A, OP_EXTRA_B, OP_EXAMINE, OP_BLANK_CHECK}))
        return mode == 2;
    if (initialize_microsec > 0) {
        if (mode == 0)
            return true;
        // JTAG work on such a device is programming alone: 0x1 passes, 0x3 does not.
        if (mode == 2)
            return mask == 0 || mask == OP_PROGRAM;
        return false;
    }
    // Examine is the one operation restricted here: 0x7 and 0x48 pass, 0x9 is refused.
    if (one_of(family, {FAMILY_VANQ1, FAMILY_VANQ2, FAMILY_ZELM3000A, FAMILY_ZELM7000A, FAMILY_ZELM7000AE,
                        FAMILY_ZELM7000B, FAMILY_ZELM7000S, FAMILY_ZELMV, FAMILY_GRENDAL, FAMILY_ASHCOMBE}))
        return (mode == 1 || mode == 2) && examine_alone(mask, true);
    if (family == FAMILY_ASC) {
        // Stricter than the rule above: the blank-check bit may not go with examine, so 0x48 is
        // refused.
        if (mode == 1 || mode == 3)
            return examine_alone(mask, false);
        if (mode == 2)
            return asc_jtag_legal(*element);
        return false;
    }
    // A known family without a rule of its own may sit in the chain in any of the four modes, as
    // long as nothing is asked of it.
    if (family < FAMILY_LIMIT && mask == 0)
        return true;
    return device.name() == MULTIPLE_DEVICE_NAME;
}

// Stops at the first illegal element, so later ones get neither a message nor a new position. A
// null chain passes.
bool DORV_PROGRAMMER::check_chain(PGM_PROGRAMMING_MODE mode, std::vector<PGM_CHAIN_ELEMENT*>* chain)
{
    if (chain == nullptr)
        return true;
    for (u32 index = 0; index < chain->size(); ++index) {
        PGM_CHAIN_ELEMENT* element = (*chain)[index];
        if (element != nullptr)
            element->m_chain_position = index;
        if (element != nullptr && element->get_device() == nullptr) {
            // Without this the operation would end with no reason given.
            const std::string& name = element->get_user_display_name();
            // Positions are shown counting from one, so index 0 is reported as device 1.
            const std::string why =
                name.empty() ? dorv_format_to_string("device %u of the chain names no device of the device table",
                                                     index + 1)
                             : dorv_format_to_string("device %u of the chain, %s, is not in the device table",
                                                     index + 1, name.c_str());
            dorv_post(EDORV_PROCESSING_ERROR(why.c_str()));
        }
        if (!dorv_chain_element_is_legal(static_cast<i32>(mode), element)) {
            // Without a message the operation would end with no reason given (a device
            // not in the table has had its own above).
            std::string why;
            // The null test must come first because the other branches call methods on the
            // element.
            if (element == nullptr)
                why = dorv_format_to_string("device %u of the chain is missing", index + 1);
            else if (element->is_ekp())
                why = dorv_format_to_string("the key of device %u can only be programmed (operations 0x%X asked for)",
                                            index + 1, element->get_operation_mask());
            else if (element->get_device() != nullptr)
                why = dorv_format_to_string("%s device at position %u can't take operations 0x%X in %s",
                                            element->get_name().c_str(), index + 1,
                                            element->get_operation_mask() & ~OP_IGNORED_BY_CHECK,
                                            mode_name(mode).c_str());
            if (!why.empty())
                dorv_post(EDORV_PROCESSING_ERROR(why.c_str()));
            dorv_debug(2, "Illegal device chain");
            return false;
        }
    }
    return true;
}

// Judges the device and the file type, not a requested mask. On refusal *legal_mask keeps the
// caller's value, so it may be read only after a true result.
bool DORV_PROGRAMMER::device_is_legal(PGM_PROGRAMMING_MODE mode, const PGM_DEVICE* device, unsigned int* legal_mask,
                                      const std::string& extension, bool refuse_without_file, bool program_only)
{
    if (device == nullptr)
        dorv_internal_error("device != NULL", "dorv_engine", __LINE__);
    if (legal_mask == nullptr)
        dorv_internal_error("legal_mask != NULL", "dorv_engine", __LINE__);

    const std::string ext = with_leading_dot(extension);
    const u32 family = device->family();
    const u32 base_family = device->base_family();
    const PGMDEV_DEVICE_INFO* info = device->get_info();
    bool legal = false;
    u32 mask = 0;

    switch (static_cast<i32>(mode)) {
    case 0:
        // A device with this flag is taken whatever the file; any other needs a known family and a
        // raw bitstream.
        if (info != nullptr && info->passive_serial) {
            legal = true;
        } else {
            legal = supported_family(base_family) && is_extension(ext, FIO_EXT_RAW_BITSTREAM);
        }
        mask = 0x1;
        break;
    case 1:
        // A family in none of the three lists stays illegal, since legal starts out false. The
        // masks differ in examine too: 0x8F and 0xBF contain 0x8, 0x17 does not.
        if (one_of(family, {FAMILY_ASC, FAMILY_VANQ1, FAMILY_VANQ2, FAMILY_ZELM9000, FAMILY_SDMMC, FAMILY_ASHCOMBE})) {
            legal = true;
            mask = 0x8F;
        } else if (one_of(family, {FAMILY_ZELM3000A, FAMILY_ZELM7000AE, FAMILY_ZELM7000B})) {
            legal = true;
            mask = 0xBF;
        } else if (one_of(family, {FAMILY_ZELM7000A, FAMILY_ZELM7000S})) {
            legal = true;
            mask = 0x17;
        }
        break;
    case 2:
        // JTAG starts out legal, the reverse of the in-socket case, and the branches below
        // withdraw that where needed.
        legal = true;
        if (family == FAMILY_MOSSGRAVE) {
            const bool image_only = is_extension(ext, FIO_EXT_SRAM_IMAGE) ||
                                    is_extension(ext, FIO_EXT_PROGRAMMING_IMAGE) ||
                                    is_extension(ext, FIO_EXT_INDIRECT_FLASH_IMAGE) || program_only;
            mask = image_only ? 0x1 : 0xCF;
        } else if (info != nullptr && info->jtag_program_initialize_microsec > 0) {
            mask = 0x1;
        } else if (family == FAMILY_ASC || family == FAMILY_SDMMC) {
            if (is_extension(ext, FIO_EXT_PROGRAMMING_IMAGE)) {
                mask = 0x8F;
            } else if (ext == "." && !refuse_without_file) {
                // Without a file the mask loses bits 0x1 and 0x2 of 0x8F, leaving 0x8C, so
                // programming is not offered. Any other file type is refused.
                mask = 0x8C;
            } else {
                legal = false;
            }
        } else if (one_of(family, {FAMILY_VANQ1, FAMILY_VANQ2, FAMILY_KELVO_CFI, FAMILY_ZELM9000, FAMILY_ASHCOMBE})) {
            mask = 0x8F;
        } else if (family == FAMILY_ZELM3000A || family == FAMILY_ZELM7000AE) {
            mask = 0xBF;
        } else if (family == FAMILY_ZELM7000A || family == FAMILY_ZELM7000S) {
            mask = 0x17;
        } else if (family == FAMILY_ZELM7000B) {
            mask = 0xFF;
        } else if (family == FAMILY_ZELMV || family == FAMILY_GRENDAL) {
            mask = 0xDF;
        } else {
            mask = 0;
            // An unlisted family is legal with an empty mask: it may be in the chain but offers no
            // operation. Base family 0 also needs the setting, which is off by default.
            legal = supported_family(base_family) &&
                    (base_family != 0 || cfg_is_on("DORV_ALLOW_INVALID_FAMILY", false));
        }
        break;
    case 3:
        // Goes by the base family, where the ASC tests of the other modes use the family. The mask
        // is set regardless, but it reaches the caller only when legal is true.
        legal = base_family == FAMILY_ASC;
        mask = 0x8F;
        break;
    default:
        // A mode read from a chain-description file may be any number: no device takes it.
        legal = false;
        break;
    }
    if (legal)
        *legal_mask = mask;
    return legal;
}
