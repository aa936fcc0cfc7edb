// The JTAG road of the ZELMS algorithm: the chain's work as generated JAM byte code,
// played by the JAM player.
#include "cpld/dorv_zelms_algorithm.h"

#include "base_files/fio_path.h"
#include "base_general/gen_directories.h"
#include "engine/dorv_messages.h"
#include "engine/dorv_programmer.h"
#include "jam_player/dorv_jbi_context.h"
#include "jam_player/dorv_jbi_error_report.h"
#include "jam_player/dorv_jbi_runners.h"
#include "jam_player/dorv_jbi_state.h"
#include "jam_player/dorv_jbi_status.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgmio_bitfield.h"
#include "prog_fileio/pgmio_jam.h"
#include "scan_client/scan_client.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

namespace {

constexpr u32 FAMILY_ZELM7000A = 45;
constexpr u32 FAMILY_ZELM7000S = 48;
constexpr u32 OP_CHECKSUM = 0x20;
// JAM device-type bits of the generated file.
constexpr u32 JAM_TYPE_PROGRAM = 0x04;
constexpr u32 JAM_TYPE_CONFIGURE = 0x08;

bool is_zelms(const PGM_CHAIN_ELEMENT* element)
{
    const PGM_DEVICE* device = element != nullptr ? element->get_device() : nullptr;
    return device != nullptr && (device->family() == FAMILY_ZELM7000A || device->family() == FAMILY_ZELM7000S);
}

// The examined device's rows, exported by the EXAMINE action, become the element's
// image read back from the device.
void keep_examined_array(const char*, const u8* data, i32 right, i32 left, void* user)
{
    auto* element = static_cast<PGM_CHAIN_ELEMENT*>(user);
    if (element == nullptr || data == nullptr || right < 0 || left < 0)
        return;
    const u64 first = static_cast<u64>(std::min(right, left));
    const u64 n_bits = static_cast<u64>(std::max(right, left)) - first + 1;
    std::vector<u8> bytes((n_bits + 7) / 8, 0);
    for (u64 i = 0; i < n_bits; ++i)
        if ((data[(first + i) / 8] >> ((first + i) % 8)) & 1u)
            bytes[i / 8] = static_cast<u8>(bytes[i / 8] | (1u << (i % 8)));
    auto image = std::make_unique<PGMIO_BITFIELD>("Programmer");
    if (element->get_device() != nullptr)
        image->set_device_name(element->get_device()->name());
    image->set_data(std::move(bytes), n_bits);
    element->set_bitfield(std::move(image));
}

// Elements made only to stand at a chain position, deleted with the pass.
class PASS_CHAIN {
public:
    std::vector<PGM_CHAIN_ELEMENT*>& elements() { return m_elements; }
    bool empty() const { return m_elements.empty(); }
    void add(PGM_CHAIN_ELEMENT* element) { m_elements.push_back(element); }
    // A placeholder from the same device record, with no operations.
    bool add_placeholder(const PGM_CHAIN_ELEMENT& at, u32 position)
    {
        auto placeholder = std::make_unique<PGM_CHAIN_ELEMENT>(at.get_device());
        placeholder->m_chain_position = position;
        if (!PGM_CHAIN_ELEMENT::create_chain_element(placeholder.get(), false, nullptr, false,
                                                     PGMIO_CONFIG_SCHEME_DEFAULT, 0, true, 0))
            return false;
        placeholder->set_operation_mask(0);
        m_elements.push_back(placeholder.get());
        m_placeholders.push_back(std::move(placeholder));
        return true;
    }

private:
    std::vector<PGM_CHAIN_ELEMENT*> m_elements;
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> m_placeholders;
};

// A file of the temporary directory, removed however the run ends.
class TEMP_FILE {
public:
    TEMP_FILE(const char* prefix, const char* extension) : m_path(gen_make_temp_file(prefix, extension)) {}
    ~TEMP_FILE()
    {
        if (!m_path.empty())
            std::remove(m_path.c_str());
    }
    TEMP_FILE(const TEMP_FILE&) = delete;
    TEMP_FILE& operator=(const TEMP_FILE&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace

bool DORV_ZELMS_ALGORITHM::program_examine_jam()
{
    const std::vector<PGM_CHAIN_ELEMENT*>& chain = device_chain();
    for (const PGM_CHAIN_ELEMENT* element : chain)
        if (element == nullptr || element->get_device() == nullptr) {
            dorv_post(EDORV_PROCESSING_ERROR("the chain has a position without a device"));
            return false;
        }

    // Pass 1: the elements that ask only for a blank check.
    bool blank_checked = true;
    {
        PASS_CHAIN pass;
        bool any = false;
        for (u32 p = 0; p < chain.size(); ++p) {
            PGM_CHAIN_ELEMENT* element = chain[p];
            if (is_zelms(element) && element->get_operation_mask() == PGM_OP_BLANK_CHECK) {
                pass.add(element);
                any = true;
            } else if (!pass.add_placeholder(*element, p)) {
                return false;
            }
        }
        if (any)
            blank_checked = program_with_jam(pass.elements(), false, 0, true, PGM_OP_BLANK_CHECK, nullptr);
    }
    // A failed blank check ends the road: nothing else runs on a device that is not blank.
    if (!blank_checked)
        return false;

    // Pass 2: every other ZELMS element with work, at most one of them examined.
    PASS_CHAIN pass;
    u32 combined = 0;
    bool examine = false;
    u32 examined_position = 0;
    PGM_CHAIN_ELEMENT* examined = nullptr;
    for (u32 p = 0; p < chain.size(); ++p) {
        PGM_CHAIN_ELEMENT* element = chain[p];
        const u32 mask = element->get_operation_mask();
        if (is_zelms(element) && mask != PGM_OP_BLANK_CHECK) {
            pass.add(element);
            combined |= mask;
            if (mask == PGM_OP_EXAMINE) {
                if (examine) {
                    dorv_post(EDORV_MUTLIPLE_EXAMINE());
                    return false;
                }
                examine = true;
                examined_position = p;
                examined = element;
            }
        } else if (!pass.add_placeholder(*element, p)) {
            return false;
        }
    }
    if (combined == 0)
        return true;
    return program_with_jam(pass.elements(), examine, examined_position, false, combined, examined);
}

bool DORV_ZELMS_ALGORITHM::program_with_jam(std::vector<PGM_CHAIN_ELEMENT*>& chain, bool examine,
                                            u32 examined_position, bool blank_check, u32 operation_mask,
                                            PGM_CHAIN_ELEMENT* export_element)
{
    const TEMP_FILE file("JAM", ".jbc");
    if (file.path().empty()) {
        dorv_post(EDORV_PROCESSING_ERROR("the temporary byte-code file can't be made"));
        return false;
    }
    PGMIO_JAM writer;
    writer.set_examine(examine);
    writer.set_examined_position(examined_position);
    writer.set_blank_check(blank_check);
    if (!writer.create_output_file(&chain, FIO_PATH(file.path()), PGMIO_JAM::KIND_BYTE_CODE))
        return false;

    // The program runs as the file of an element of its own.
    const PGM_CHAIN_ELEMENT* first = chain.empty() ? nullptr : chain.front();
    PGM_CHAIN_ELEMENT program(first != nullptr ? first->get_device() : nullptr);
    program.m_file_path = FIO_PATH(file.path());
    if (!PGM_CHAIN_ELEMENT::create_chain_element(&program, false, nullptr, false, PGMIO_CONFIG_SCHEME_DEFAULT, 0,
                                                 false, 0))
        return false;
    program.set_operation_mask(operation_mask);

    std::unique_ptr<DORV_JBI_CONTEXT> context(new (std::nothrow) DORV_JBI_CONTEXT(owner()));
    if (!context || context->get_state() == nullptr) {
        dorv_post(EDORV_PROCESSING_ERROR(jam_status_text(JBI_OUT_OF_MEMORY)));
        return false;
    }
    context->get_state()->export_hook = &keep_examined_array;
    // Every player message is posted in its plain form.
    context->get_state()->frequency_controlled = true;
    if (!context->open_chain(chain_handle()))
        return false;
    if (const SCX_ERROR locked = context->lock(); locked != SCX_OK) {
        report_jtag_error(locked);
        context->end();  // closes without an unlock: nothing was locked
        return false;
    }

    const u32 device_type = program.get_bitfield() != nullptr ? program.get_bitfield()->get_jam_device_type() : 0;
    bool result = true;
    if (operation_mask == PGM_OP_EXAMINE) {
        result = jam_examine(context.get(), &program, export_element);
    } else if ((operation_mask & PGM_OP_PROGRAM) != 0) {
        if ((device_type & JAM_TYPE_CONFIGURE) != 0)
            result = jam_configure(context.get(), &program);
        if (result && (device_type & JAM_TYPE_PROGRAM) != 0)
            result = jam_program(context.get(), &program);
    } else if ((operation_mask & PGM_OP_BLANK_CHECK) != 0) {
        result = jam_blank_check(context.get(), &program);
    } else if ((operation_mask & PGM_OP_VERIFY) != 0) {
        result = jam_verify(context.get(), &program);
    } else if ((operation_mask & OP_CHECKSUM) != 0) {
        result = jam_checksum(context.get(), &program);
    }
    // The examined device sits out the run of the others' operations: it is examined
    // after them rather than silently skipped.
    if (result && examine && operation_mask != PGM_OP_EXAMINE)
        result = jam_examine(context.get(), &program, export_element);
    context->end();
    return result;
}
