#include "prog_algolib/pgmalgo_sfl_flash.h"

#include "base_messages/msg_base.h"
#include "base_messages/msg_debug.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_sfl_image.h"
#include "serial_flash/dorv_sfl_algorithm.h"

#include <cstring>

namespace {
constexpr u32 SDM_FAMILIES[] = {29, 51};

u32 operation_of(const std::string& action)
{
    if (action == "PROGRAM")
        return PGM_OP_PROGRAM;
    if (action == "VERIFY")
        return PGM_OP_VERIFY;
    if (action == "BLANK_CHECK")
        return PGM_OP_BLANK_CHECK;
    if (action == "EXAMINE")
        return PGM_OP_EXAMINE;
    if (action == "ERASE")
        return PGM_OP_ERASE;
    return 0;
}

// The id the hardware under this chain handle is registered with (the loader's hub
// is reached by it); 0 when it cannot be found.
u32 hardware_id_of(SCX_CHAIN* chain)
{
    char name[256] = {};
    SCX_HARDWARE record{};
    if (scx_print_hardware_name(chain, name, sizeof name) != 0 || scx_find_hardware_by_name(name, &record) != 0)
        return 0;
    return record.persistent_id;
}
}  // namespace

PGMALGO_SFL_FLASH::PGMALGO_SFL_FLASH(std::string key, std::vector<PGMALGO_ELEMENT*>* elements, u32 index,
                                     SCX_CHAIN* chain, PROGRESS_FN progress, std::atomic<bool>* stop)
    : PGMALGO(std::move(key), PGMALGO_SFL, elements, index, chain, progress, stop)
{
}

PGMALGO_SFL_FLASH::~PGMALGO_SFL_FLASH() { stop(0); }

bool PGMALGO_SFL_FLASH::serves_family(u32 family)
{
    for (u32 sdm : SDM_FAMILIES)
        if (family == sdm)
            return false;
    const PGMDEV_DEV_INFO_MANAGER manager(false, 0);
    for (u32 i = 0; i < manager.get_n_records(); ++i) {
        const PGMDEV_DEVICE_INFO* record = manager.get_record(i);
        if (record != nullptr && record->family != 0 && record->family == family &&
            record->jtag_program_initialize_microsec != 0)
            return true;
    }
    return false;
}

bool PGMALGO_SFL_FLASH::fail(const std::string& what) const
{
    const std::string text = what + " (device " + std::to_string(m_index + 1) + ")";
    MSG_E message;
    message.fill_args("Programming error: %1!s!/EDORV_PROCESSING_ERROR", text.c_str());
    message.set_id(209004);
    message.post();
    return false;
}

// The loader's chain: every device of the library's elements, only this element with
// its file's flash child, asked for this operation alone.
bool PGMALGO_SFL_FLASH::build_chain(u32 operation)
{
    const PGMALGO_ELEMENT& e = *element();
    for (u32 j = 0; j < m_elements->size(); ++j) {
        const PGMALGO_ELEMENT* other = (*m_elements)[j];
        const PGM_DEVICE* device = other != nullptr ? PGM_DEVICE_INDEX::lookup_device(other->get_idcode()) : nullptr;
        if (device == nullptr)
            return fail("the device at position " + std::to_string(j + 1) + " is not known");
        m_owned.push_back(std::make_unique<PGM_CHAIN_ELEMENT>(device));
        PGM_CHAIN_ELEMENT& element = *m_owned.back();
        element.m_chain_position = j;
        element.set_operation_mask(0);
        m_chain_elements.push_back(&element);
    }
    PGM_CHAIN_ELEMENT& target = *m_chain_elements[m_index];
    target.set_file_path(FIO_PATH(e.get_path()));
    if (!PGM_CHAIN_ELEMENT::create_chain_element(&target, false, nullptr, false, PGMIO_CONFIG_SCHEME_DEFAULT, 0, true,
                                                 0))
        return false;  // the reason is posted
    if (target.get_n_children() == 0)
        return fail("the programming file holds no flash image for the loader");
    // The loader writes one image from the flash's start.
    if (target.get_n_children() != 1 || target.get_child_start_addr(0) != 0)
        return fail("the loader writes one flash image from address 0; the programming file holds " +
                    std::to_string(target.get_n_children()) + " section(s), the first at address " +
                    std::to_string(target.get_child_start_addr(0)));
    target.set_operation_mask(0);
    target.set_child_operation_mask(operation, 0);
    target.set_sfl(true);
    // The image the engine handed over is the one written and compared.
    const PGMALGO_FLASH_INFO* info = e.get_flash_info(e.get_chip_select());
    const u64 section_bytes = target.get_child_bit_size(0) / 8;
    if (info != nullptr && !info->sections().empty()) {
        const PGMALGO_FLASH_INFO::SECTION& section = info->sections().front();
        if (info->sections().size() != 1 || section.start != 0 || section.data.size != section_bytes || section.data.reversed)
            return fail("the flash image handed over is not the loader's section");
        pgm_init_sec_bitfield(target, section.data.bytes, 0);
    }
    return true;
}

bool PGMALGO_SFL_FLASH::start()
{
    const PGMALGO_ELEMENT* e = element();
    if (e == nullptr)
        return fail("no device");
    if (e->get_flash_info(e->get_chip_select()) == nullptr)
        return fail("no flash at chip select " + std::to_string(e->get_chip_select()));
    m_operation = operation_of(action());
    if (m_operation == 0)
        return fail("unsupported flash operation " + action());
    if (!build_chain(m_operation))
        return false;
    m_sfl = std::make_unique<DORV_SFL_ALGORITHM>(nullptr, &m_chain_elements, m_chain, hardware_id_of(m_chain));
    m_sfl->set_external_control(m_stop, m_progress);
    progress(0);
    if (m_sfl->init(DORV_ALGORITHM::ALL_DEVICES) == 0) {
        m_sfl->end(DORV_ALGORITHM::ALL_DEVICES);
        m_sfl.reset();
        return false;  // the loader's frame code posted why
    }
    m_started = true;
    return true;
}

bool PGMALGO_SFL_FLASH::run()
{
    if (!m_started || stop_requested())
        return false;
    constexpr u32 ALL = DORV_ALGORITHM::ALL_DEVICES;
    bool ok = false;
    switch (m_operation) {
    case PGM_OP_ERASE: ok = m_sfl->erase(ALL) != 0; break;
    case PGM_OP_PROGRAM: ok = m_sfl->erase(ALL) != 0 && m_sfl->program(ALL) != 0; break;
    case PGM_OP_VERIFY: ok = m_sfl->verify(ALL) != 0; break;
    case PGM_OP_BLANK_CHECK: ok = m_sfl->blank_check(ALL) != 0; break;
    case PGM_OP_EXAMINE: {
        ok = m_sfl->exam(ALL) != 0;
        const PGMALGO_ELEMENT& e = *element();
        PGMALGO_FLASH_INFO* info = e.get_flash_info(e.get_chip_select());
        const PGM_CHAIN_ELEMENT& target = *m_chain_elements[m_index];
        const u8* data = target.get_child_data(0);
        if (ok && (data == nullptr || info == nullptr))
            ok = fail("the loader gave no flash contents");
        if (ok)
            info->readback().assign(data, data + target.get_child_bit_size(0) / 8);
        break;
    }
    default: break;
    }
    if (ok)
        progress(100);
    return ok;
}

void PGMALGO_SFL_FLASH::stop(int)
{
    if (m_sfl) {
        if (m_started)
            m_sfl->end(DORV_ALGORITHM::ALL_DEVICES);
        m_sfl.reset();
    }
    m_started = false;
    m_chain_elements.clear();
    m_owned.clear();
}
