// Filling a chain element from its programming file.
#include "base_files/fio_extension_type.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/jbi_header.h"
#include "prog_fileio/jbi_helpers.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_messages.h"
#include "prog_fileio/pgmio_device_file_reader.h"
#include "prog_fileio/pgmio_nand_image.h"
#include "prog_fileio/pgmio_programming_file.h"

#include <algorithm>
#include <cctype>

namespace {

// File options that set a flag of the element (value 0 clears it).
struct FLAG_OPTION {
    const char* key;
    PGM_ELEMENT_FLAG flag;
};
constexpr FLAG_OPTION FLAG_OPTIONS[] = {
    {"skip", PGM_FLAG_SKIP},
    {"sram_image", PGM_FLAG_SRAM_MOSSGRAVE},
    {"flash_image", PGM_FLAG_MOSSGRAVE},
    {"key_image", PGM_FLAG_EKP_MOSSGRAVE},
    {"key_programming", PGM_FLAG_EKP},
    {"sfl", PGM_FLAG_SFL},
    {"sfl_loader", PGM_FLAG_SFL_LOADER},
    {"sfl_loader2", PGM_FLAG_SFL_LOADER2},
    {"pfl", PGM_FLAG_PFL},
    {"qpfl", PGM_FLAG_QPFL},
    {"npfl", PGM_FLAG_NPFL},
    {"children_separate", PGM_FLAG_CHILDREN_SEPARATE},
    {"background_programming", PGM_FLAG_BACKGROUND_REQUEST},
    {"work_without_op", PGM_FLAG_WORK_WITHOUT_OP},
    {"ufp_child", PGM_FLAG_UFP_CHILD},
    {"initiate_configuration", PGM_FLAG_INITIATE_CONFIGURATION},
};

// File options copied to the element's own options.
constexpr const char* ELEMENT_OPTIONS[] = {PGM_CHAIN_ELEMENT::OPT_KEY_FLAGS, PGM_CHAIN_ELEMENT::OPT_OPTION_BYTE};

// The first flash child of the CFI page (an option, since the value may be 0).
constexpr const char* CFI_PAGE_OPTION = "cfi_page";

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool is_byte_code_program(const FIO_PATH& path)
{
    const std::string ext = "." + lower(path.extension());
    return ext == FIO_EXTENSION_TYPE_INFO::get_extension_string(FIO_EXT_JAM) ||
           ext == FIO_EXTENSION_TYPE_INFO::get_extension_string(FIO_EXT_JBC);
}

// JAM device-type bits of the program-request actions a program has.
struct JAM_ACTION_TYPE {
    const char* action;
    u32 type;
};
constexpr JAM_ACTION_TYPE JAM_ACTION_TYPES[] = {
    {"PROGRAM", 0x04}, {"CONFIGURE", 0x08}, {"KEY_PROGRAM", 0x20}, {"KEY_CONFIGURE", 0x40}};
// A program without an action table (byte-code format 1) is run as a program.
constexpr u32 JAM_TYPE_WITHOUT_ACTIONS = 0x04;

u32 jam_type_of_action(const std::string& name)
{
    for (const auto& a : JAM_ACTION_TYPES)
        if (jbi_stricmp(name.c_str(), a.action) == 0)
            return a.type;
    return 0;
}

// The actions of a byte-code image from its action table; of a source program from
// its ACTION statements.
u32 jam_device_type(const std::vector<u8>& image)
{
    const u32 size = static_cast<u32>(std::min<std::size_t>(image.size(), 0xFFFFFFFFu));
    JBI_HEADER header;
    if (jbi_read_header(image.data(), size, &header) == 0) {
        if (header.format_bit == 0)
            return JAM_TYPE_WITHOUT_ACTIONS;
        u32 type = 0;
        for (u32 i = 0; i < header.action_count; ++i) {
            const u8* record = image.data() + header.action_table + static_cast<u64>(i) * JBI_ACTION_RECORD_SIZE;
            if (const char* name = jbi_string_at(header, image.data(), size, jbi_get_be32(record)))
                type |= jam_type_of_action(name);
        }
        return type;
    }
    // Source text: "ACTION <name>" at the start of a statement.
    const std::string text(image.begin(), image.end());
    u32 type = 0;
    for (std::size_t at = text.find("ACTION"); at != std::string::npos; at = text.find("ACTION", at + 6)) {
        const bool starts_statement =
            at == 0 || std::isspace(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == ';';
        if (!starts_statement || at + 6 >= text.size() || !std::isspace(static_cast<unsigned char>(text[at + 6])))
            continue;
        std::size_t b = at + 6;
        while (b < text.size() && std::isspace(static_cast<unsigned char>(text[b])))
            ++b;
        std::size_t e = b;
        while (e < text.size() && (std::isalnum(static_cast<unsigned char>(text[e])) || text[e] == '_'))
            ++e;
        type |= jam_type_of_action(text.substr(b, e - b));
    }
    return type;
}

}  // namespace

bool PGM_CHAIN_ELEMENT::create_chain_element(PGM_CHAIN_ELEMENT* element, bool use_file_device, const char*,
                                             bool use_file_operations, PGMIO_CONFIG_SCHEME scheme, int, bool, int)
{
    if (element == nullptr)
        return false;
    const FIO_PATH& path = element->m_file_path;
    const u32 device_number = element->m_chain_position + 1;
    if (path.empty()) {
        if (element->m_device != nullptr)
            return true;
        pgmio_post_no_device(device_number);
        return false;
    }
    if (scheme != PGMIO_CONFIG_SCHEME_DEFAULT) {
        pgmio_post_unsupported_scheme(scheme, path.text());
        return false;
    }

    // A JAM program is run as it is: its bytes become the element's data.
    if (is_byte_code_program(path)) {
        if (element->m_device == nullptr) {
            pgmio_post_no_device(device_number);
            return false;
        }
        std::vector<u8> bytes;
        if (!PGMIO_PROGRAMMING_FILE::read_file_bytes(path, bytes)) {
            pgmio_post_file_open_failed(path.text());
            return false;
        }
        auto bitfield = std::make_unique<PGMIO_BITFIELD>(path.text());
        bitfield->set_device_name(element->m_device->name());
        bitfield->set_option(PGMIO_BITFIELD::OPT_JAM_DEVICE_TYPE, jam_device_type(bytes));
        const u64 n_bits = static_cast<u64>(bytes.size()) * 8;
        bitfield->set_data(std::move(bytes), n_bits);
        element->set_bitfield(std::move(bitfield));
        return true;
    }

    PGMIO_DEVICE_FILE file;
    if (!PGMIO_DEVICE_FILE_READER::read(path, file))
        return false;
    // Every check comes before the element changes, so a refused file leaves it as it was.
    if (!use_file_device && element->m_device != nullptr && element->m_device != file.device) {
        pgmio_post_file_device_mismatch(path.text(), file.device->name(), device_number, element->m_device->name());
        return false;
    }

    if (element->m_device != file.device)
        element->set_device(file.device);
    element->m_children.clear();
    element->m_sec_devices.clear();
    for (u32 i = 0; i < file.flash.size(); ++i) {
        PGMIO_DEVICE_FILE::FLASH& f = file.flash[i];
        PGM_CHILD_ELEMENT child;
        child.block_kind = PGM_CHILD_BLOCK_FLASH;
        child.operation_mask = f.operation_mask;
        // A serial-flash-loader file may name a flash the database does not know.
        const std::string name =
            f.device != nullptr ? f.device->name() : file.bitfield->get_sec_device_name(f.section_index);
        child.device_name = name;
        child.user_display_name = f.display_name.empty() ? name : f.display_name;
        child.start_address = f.start_address;
        child.n_bits = f.n_bits;
        child.flash_index = f.flash_index;
        child.section_index = f.section_index;
        child.flash_map_type = f.flash_map_type;
        child.partitions = std::move(f.partitions);
        element->m_children.push_back(std::move(child));
        element->set_sec_device(i, file.flash[i].device);
    }
    element->set_bitfield(std::move(file.bitfield));
    if (use_file_operations)
        element->m_operation_mask = file.operation_mask;
    // A PR file's request is the element's PR request, never a request of the
    // families that take the operation mask.
    if (file.is_pr) {
        element->m_pr_operation_mask = element->m_operation_mask;
        element->m_operation_mask = 0;
    } else {
        element->m_pr_operation_mask = 0;
    }
    for (const auto& f : FLAG_OPTIONS) {
        const auto it = file.options.find(f.key);
        if (it != file.options.end())
            element->set_flag(f.flag, it->second != 0);
    }
    for (const char* key : ELEMENT_OPTIONS) {
        const auto it = file.options.find(key);
        if (it != file.options.end())
            element->set_option(key, it->second);
    }
    for (u32 i = 0; i < PGM_CHAIN_ELEMENT::N_UFP_VALUES; ++i) {
        const auto it = file.options.find("ufp_value_" + std::to_string(i));
        if (it != file.options.end())
            element->set_ufp_value(i, it->second);
    }
    const auto cfi = file.options.find(CFI_PAGE_OPTION);
    element->m_cfi_device_page =
        cfi != file.options.end() && cfi->second < file.flash.size() ? static_cast<i32>(cfi->second) : -1;
    // A quad-SPI loader's flash children start at its whole-flash image.
    const auto qpfl = file.options.find("qpfl");
    if (cfi == file.options.end() && qpfl != file.options.end() && qpfl->second != 0 && !file.flash.empty())
        element->m_cfi_device_page = 0;
    // A NAND flash loader file: its first NAND partition is the flash page.
    element->m_nrb_info = NRB_INFO();
    element->set_nand_flash_child(false);
    if (element->is_npfl()) {
        for (u32 i = 0; i < element->m_children.size(); ++i)
            if (element->m_children[i].user_display_name.find("NAND") != std::string::npos) {
                element->m_cfi_device_page = static_cast<i32>(i);
                element->set_nand_flash_child(true);
                break;
            }
        const auto rba = file.options.find(PGMIO_NPFL_RBA_START_OPTION);
        if (rba != file.options.end())
            element->m_nrb_info = NRB_INFO{true, rba->second, 0, 0};
    }
    return true;
}
