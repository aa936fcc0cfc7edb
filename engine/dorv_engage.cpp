// The operation driver: one whole programming operation on the host's thread, framed
// the same way for every mode (start and end messages, stop flag, progress, hardware
// and chain checks), then dispatched on the programming mode.
#include "engine/dorv_algorithm.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_family_drive.h"
#include "engine/dorv_jtag.h"
#include "engine/dorv_messages.h"
#include "engine/dorv_performed_work.h"
#include "engine/dorv_programmer.h"
#include "engine/dorv_run_nesting.h"
#include "engine/dorv_adapter_entry.h"
#include "jam_player/dorv_jbi_context.h"
#include "jam_player/dorv_jbi_error_report.h"
#include "jam_player/dorv_jbi_runners.h"
#include "jam_player/dorv_jbi_source_text.h"
#include "jam_player/dorv_jbi_state.h"
#include "jam_player/dorv_jbi_status.h"

#include "base_files/fio_extension_type.h"
#include "base_general/gen_date_time.h"
#include "base_settings/cfg_settings.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_programming_mode.h"
#include "scan_client/scan_client.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <new>
#include <string>

namespace {

constexpr u32 ALL_OPS = ~0u;
constexpr u32 OP_ERASE_OR_PROGRAM = PGM_OP_ERASE | PGM_OP_PROGRAM;

// Serial-flash commands of the active-serial road (most significant bit first).
constexpr u8 SPI_WRITE_ENABLE = 0x06;
constexpr u8 SPI_WRITE_STATUS = 0x01;
constexpr u8 SPI_READ_STATUS = 0x05;
constexpr u8 SPI_WRITE_BANK_REGISTER = 0x17;
constexpr u8 SPI_BANK_FOUR_BYTE = 0x80;
constexpr u8 SPI_ENTER_FOUR_BYTE = 0xB7;
constexpr u8 SPI_EXIT_FOUR_BYTE = 0xE9;
constexpr u32 UNPROTECT_BEFORE_ERASE_SETTING = 82;
constexpr SCX_ERROR AS_REPEAT_BOUND_RAN_OUT = 2;
constexpr u8 SPI_STATUS_BUSY = 0x01;  // write in progress
constexpr u32 STATUS_WRITE_POLL_BOUND = 1000;

// The player road: the operation bit that asks for the checksum, the JAM device type
// bits that choose the program-request actions, and the key flag that prefers
// configuring the key to programming it.
constexpr u32 OP_CHECKSUM = 0x20;
constexpr u32 JAM_TYPE_PROGRAM = 0x04;
constexpr u32 JAM_TYPE_CONFIGURE = 0x08;
constexpr u32 JAM_TYPE_KEY_PROGRAM = 0x20;
constexpr u32 JAM_TYPE_KEY_CONFIGURE = 0x40;
constexpr u8 KEY_FLAG_CONFIGURE = 0x01;

bool is_player_file(const PGM_CHAIN_ELEMENT* element)
{
    if (element == nullptr)
        return false;
    std::string extension = "." + element->get_file_path().extension();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == FIO_EXTENSION_TYPE_INFO::get_extension_string(FIO_EXT_JAM) ||
           extension == FIO_EXTENSION_TYPE_INFO::get_extension_string(FIO_EXT_JBC);
}

// The first bytes of a file the host named but never read (empty when it can't be read).
std::vector<u8> file_head(const FIO_PATH& path)
{
    constexpr std::streamsize HEAD_BYTES = 4096;
    std::vector<u8> head(HEAD_BYTES);
    std::ifstream in(path.text(), std::ios::binary);
    in.read(reinterpret_cast<char*>(head.data()), HEAD_BYTES);
    head.resize(in ? HEAD_BYTES : std::max<std::streamsize>(in.gcount(), 0));
    return head;
}

// A JAM file in source text cannot run: the player takes byte code only. The file is
// looked at also when the host named it without reading it.
bool is_source_text_program(const PGM_CHAIN_ELEMENT& element)
{
    const PGMIO_BITFIELD* bitfield = element.get_bitfield();
    bool source_text = false;
    if (bitfield != nullptr && bitfield->get_jam_buffer() != nullptr) {
        source_text = jbi_is_source_text(bitfield->get_jam_buffer(), bitfield->get_byte_size());
    } else {
        const std::vector<u8> head = file_head(element.get_file_path());
        source_text = jbi_is_source_text(head.data(), head.size());
    }
    if (!source_text)
        return false;
    const FIO_PATH& path = element.get_file_path();
    dorv_post(EDORV_INVALID_INPUT_FILE(("." + path.extension()).c_str(), path.text().c_str(),
                                       "The file holds JAM source text; only JAM byte code can be run."));
    return true;
}

// The actions the element asks for, chosen by its operation mask and the JAM device
// type of its file; each program-request action runs only while the ones before it
// succeeded. *ran tells whether any action ran.
bool run_asked_actions(DORV_JBI_CONTEXT* context, PGM_CHAIN_ELEMENT* element, bool* ran)
{
    *ran = true;
    const u32 mask = element->get_operation_mask() & 0xFF;
    const PGMIO_BITFIELD* bitfield = element->get_bitfield();
    const u32 device_type = bitfield != nullptr ? bitfield->get_jam_device_type() : 0;
    if ((mask & PGM_OP_ERASE) != 0)
        return jam_erase(context, element);
    if ((mask & PGM_OP_PROGRAM) != 0) {
        *ran = false;
        bool result = true;
        if ((device_type & JAM_TYPE_CONFIGURE) != 0) {
            *ran = true;
            result = jam_configure(context, element);
        }
        if (result && (device_type & JAM_TYPE_PROGRAM) != 0) {
            *ran = true;
            result = jam_program(context, element);
        }
        if (result) {
            if ((device_type & JAM_TYPE_KEY_CONFIGURE) != 0 && (element->get_key_flags() & KEY_FLAG_CONFIGURE) != 0) {
                *ran = true;
                result = jam_key_configure(context, element);
            } else if ((device_type & JAM_TYPE_KEY_PROGRAM) != 0) {
                *ran = true;
                result = jam_key_program(context, element);
            }
        }
        return result;
    }
    if ((mask & PGM_OP_BLANK_CHECK) != 0)
        return jam_blank_check(context, element);
    if ((mask & PGM_OP_VERIFY) != 0)
        return jam_verify(context, element);
    if ((mask & OP_CHECKSUM) != 0)
        return jam_checksum(context, element);
    *ran = false;
    return true;
}

// An element that asked for an operation no action of its file performed (a file
// whose device type selects no action for the request, or a request the player has
// no action for) fails, naming the element and the operations.
bool run_player_actions(DORV_JBI_CONTEXT* context, PGM_CHAIN_ELEMENT* element)
{
    bool ran = false;
    const bool result = run_asked_actions(context, element, &ran);
    const u32 asked = DORV_PERFORMED_WORK::asked(*element);
    if (ran || asked == 0)
        return result;
    dorv_post(EDORV_OPERATION_NOT_PERFORMED(element->get_name().c_str(), element->m_chain_position + 1,
                                            DORV_PERFORMED_WORK::operation_names(asked).c_str()));
    return false;
}

// One serial-flash command without an answer; a client error is reported.
bool as_command(SCX_OPEN* open, std::initializer_list<u8> bytes)
{
    const std::vector<u8> out(bytes);
    const SCX_ERROR error =
        scx_active_serial_command(open, static_cast<u32>(out.size() * 8), out.data(), 0, nullptr);
    if (error != SCX_OK)
        DORV_ALGORITHM::report_jtag_error(error);
    return error == SCX_OK;
}

DORV_DRIVE_CONTEXT drive_context(DORV_PROGRAMMER* programmer, u32 mode, std::vector<PGM_CHAIN_ELEMENT*>* chain)
{
    DORV_DRIVE_CONTEXT context;
    context.programmer = programmer;
    context.mode = mode;
    context.working_chain = chain;
    context.chain_handle = programmer->get_chain_id();
    context.hardware_id = static_cast<u32>(programmer->get_scx_pid());
    context.hardware_features = static_cast<u32>(programmer->get_scx_feautures());
    return context;
}

}  // namespace

bool DORV_PROGRAMMER::engage(PGM_PROGRAMMING_MODE mode, std::vector<PGM_CHAIN_ELEMENT*>* chain, bool flag,
                             unsigned long* out)
{
    dorv_debug(2, "Engage");
    const DORV_RUN_NESTING nesting;
    dorv_post(IDORV_PROG_START_TIME(gen_get_date_time_text().c_str()));
    set_user_stop(false);
    // A previous operation may have left 100; only a host that set a progress
    // function or meter is told (set_percent_complete guards both).
    set_percent_complete(0);
    m_device_chain = chain;
    std::vector<PGM_CHAIN_ELEMENT*> working;
    get_device_chain_without_dummy_jtag_bit(&working);

    bool result = false;
    if (!request_hardware()) {
        // The client's reason when the host's hardware was refused, else the name unknown.
        dorv_post(EDORV_HARDWARE_UNAVAILABLE(hardware_error().empty() ? "Unknown" : hardware_error().c_str()));
    } else {
        dorv_debug(2, "Using SCX Programmer support");
        if (check_chain(mode, &working)) {
            switch (static_cast<i32>(mode)) {
            case PGM_PASSIVE_SERIAL:
                result = configure_sram(&working);
                break;
            case PGM_IN_SOCKET:
            case PGM_JTAG: {
                std::unique_ptr<DORV_JTAG_CHAIN> jtag_chain(new (std::nothrow) DORV_JTAG_CHAIN(working));
                if (!jtag_chain)
                    dorv_internal_error("jc_ptr", "dorv_engine", __LINE__);
                bool taken = false;
                result = run_player_road(mode, &working, jtag_chain.get(), &taken);
                if (!taken) {
                    // A socket programmer's hardware request sets up the adapter from
                    // the first element's pin tables.
                    if (mode == PGM_IN_SOCKET)
                        for (PGM_CHAIN_ELEMENT* element : working)
                            if (element != nullptr)
                                element->create_pcf_tree(true);
                    DORV_DRIVE_CONTEXT context = drive_context(this, static_cast<u32>(mode), &working);
                    context.two_pass_flag = flag;
                    context.sram_out = out;
                    const DORV_DRIVE_FAMILIES& families =
                        m_drive_families != nullptr ? *m_drive_families : DORV_DRIVE_FAMILIES::builtin();
                    DORV_FAMILY_DRIVE drive(families, context, jtag_chain);
                    result = drive.run();
                }
                if (m_programming_done_callback != nullptr)
                    m_programming_done_callback(working);
                jtag_chain.reset();
                break;
            }
            case PGM_ACTIVE_SERIAL:
                result = run_active_serial_road(&working);
                break;
            default: {
                // The mode may come from a chain-description file: a request, not an invariant.
                const std::string why = "unknown programming mode " + std::to_string(static_cast<i32>(mode));
                dorv_post(EDORV_PROCESSING_ERROR(why.c_str()));
                result = false;
                break;
            }
            }
            if (result)
                set_percent_complete(100);
        }
        dorv_debug(2, "Release Hardware");
    }
    dorv_post(IDORV_PROG_END_TIME(gen_get_date_time_text().c_str()));
    return result;
}

// The JAM/JBC road: a chain whose one element carries a JAM or JBC file goes to the
// player; such a file in a longer chain is refused. taken tells whether this road
// decided the operation (else the per-family drive runs). The runners post their own
// outcome, so this road posts none.
bool DORV_PROGRAMMER::run_player_road(PGM_PROGRAMMING_MODE mode, std::vector<PGM_CHAIN_ELEMENT*>* chain,
                                      DORV_JTAG_CHAIN* jtag_chain, bool* taken)
{
    const auto n_player_files = std::count_if(chain->begin(), chain->end(), is_player_file);
    *taken = n_player_files != 0;
    if (n_player_files == 0)
        return false;
    if (chain->size() > 1) {
        dorv_post(EDORV_MULTIPLE_CHAINS());
        return false;
    }
    PGM_CHAIN_ELEMENT* element = chain->front();
    if (is_source_text_program(*element))
        return false;

    std::unique_ptr<DORV_JBI_CONTEXT> context(new (std::nothrow) DORV_JBI_CONTEXT(this));
    if (!context || context->get_state() == nullptr) {
        dorv_post(EDORV_PROCESSING_ERROR(jam_status_text(JBI_OUT_OF_MEMORY)));
        return false;
    }
    context->get_state()->jtag_chain = jtag_chain;
    if (!context->open_chain(get_chain_id()))
        return false;

    // In-socket programming first sets up the programming adapter for the element
    // (when the device has pin tables for a socket).
    bool result = true;
    if (mode == PGM_IN_SOCKET && element->create_pcf_tree(true))
        result = dorv_in_socket_adapter_step(get_chain_id(), *element);

    if (result) {
        const SCX_ERROR error = context->lock();
        if (error != SCX_OK)
            DORV_ALGORITHM::report_jtag_error(error);
        result = error == SCX_OK && run_player_actions(context.get(), element);
    }
    // Gives back only a lock the run took, then closes.
    context->end();
    return result;
}

bool DORV_PROGRAMMER::run_active_serial_road(std::vector<PGM_CHAIN_ELEMENT*>* chain)
{
    const DORV_DRIVE_FAMILIES& families =
        m_drive_families != nullptr ? *m_drive_families : DORV_DRIVE_FAMILIES::builtin();
    const DORV_DRIVE_CONTEXT context = drive_context(this, PGM_ACTIVE_SERIAL, chain);
    std::unique_ptr<DORV_ACTIVE_SERIAL_PORT> as = families.make<DORV_ACTIVE_SERIAL_PORT>(context);

    bool result = true;
    // What each element asked for and which steps did it.
    DORV_PERFORMED_WORK performed(*chain);
    auto did = [&](u32 op_mask, u32 operation) {
        if (!result || !as)
            return;
        for (u32 position = 0; position < chain->size(); ++position)
            if (as->work(op_mask, position) != 0)
                performed.performed((*chain)[position], operation);
    };
    if (!as) {
        // Without the algorithm only a chain that asks for nothing succeeds.
        result = std::none_of(chain->begin(), chain->end(),
                              [](const PGM_CHAIN_ELEMENT* e) { return e != nullptr && e->get_operation_mask() != 0; });
    } else if (as->work(ALL_OPS) != 0) {
        result = as->init(DORV_DRIVE_ALL);
        const bool initialised = result;
        SCX_OPEN* open = as->first_open();
        const bool bank_register = result && as->uses_bank_register();
        const bool four_byte = result && as->four_byte_addressing();
        if (four_byte)
            result = as_command(open, {SPI_WRITE_ENABLE}) &&
                     (bank_register ? as_command(open, {SPI_WRITE_BANK_REGISTER, SPI_BANK_FOUR_BYTE})
                                    : as_command(open, {SPI_ENTER_FOUR_BYTE}));
        if (result)
            result = as->register_setup();
        // Each step that runs gets its share of the run's progress, in step order.
        const bool erases = as->work(OP_ERASE_OR_PROGRAM) != 0;
        u32 n_steps = erases ? 1 : 0;
        for (u32 op : {u32{PGM_OP_EXAMINE}, u32{PGM_OP_BLANK_CHECK}, u32{PGM_OP_PROGRAM}, u32{PGM_OP_VERIFY}})
            n_steps += as->work(op) != 0 ? 1 : 0;
        u32 step_index = 0;
        auto next_band = [&] {
            as->set_progress_band(step_index * 100 / n_steps, (step_index + 1) * 100 / n_steps);
            ++step_index;
        };
        if (result && erases) {
            next_band();
            const u8 protection = as->store_protection_mask();
            const u8 status = as->status_value();
            if (cfg_user_ini_is_on(UNPROTECT_BEFORE_ERASE_SETTING, false) && !bank_register) {
                result = as_command(open, {SPI_WRITE_ENABLE}) && as_command(open, {SPI_WRITE_STATUS, status});
                // The status write keeps the flash busy: an erase sent now would be ignored.
                if (result) {
                    const u8 read_status = SPI_READ_STATUS;
                    u8 answer = 0;
                    const SCX_ERROR error = scx_active_serial_command_repeat(
                        open, 8, &read_status, 8, &answer, SPI_STATUS_BUSY, status, 0, 0, STATUS_WRITE_POLL_BOUND);
                    if (error != SCX_OK && error != AS_REPEAT_BOUND_RAN_OUT)
                        DORV_ALGORITHM::report_jtag_error(error);
                    result = error == SCX_OK;
                }
            } else {
                const u8 read_status = SPI_READ_STATUS;
                u8 answer = 0;
                const SCX_ERROR error = scx_active_serial_command_repeat(open, 8, &read_status, 8, &answer,
                                                                         protection, status, 0, 0, 0);
                if (error == AS_REPEAT_BOUND_RAN_OUT) {
                    dorv_post(EDORV_SECTOR_PROTECT_ERROR());
                    result = false;
                } else if (error != SCX_OK) {
                    DORV_ALGORITHM::report_jtag_error(error);
                    result = false;
                }
            }
            if (result) {
                result = as->erase(DORV_DRIVE_ALL);
                did(OP_ERASE_OR_PROGRAM, PGM_OP_ERASE);
            }
        }
        using STEP = bool (DORV_ACTIVE_SERIAL_PORT::*)(u32);
        static constexpr std::pair<STEP, u32> steps[] = {
            {&DORV_ACTIVE_SERIAL_PORT::exam, PGM_OP_EXAMINE},
            {&DORV_ACTIVE_SERIAL_PORT::blank_check, PGM_OP_BLANK_CHECK},
            {&DORV_ACTIVE_SERIAL_PORT::program, PGM_OP_PROGRAM},
            {&DORV_ACTIVE_SERIAL_PORT::verify, PGM_OP_VERIFY},
        };
        for (const auto& [step, op_mask] : steps)
            if (result && as->work(op_mask) != 0) {
                next_band();
                result = (as.get()->*step)(DORV_DRIVE_ALL);
                did(op_mask, op_mask);
            }
        as->set_progress_band(0, 100);
        // An element whose asked operation no step did is work not done.
        if (result)
            result = performed.check(*chain);
        // Leave the flash in 3-byte addressing and end cleanly whenever init got it going.
        if (four_byte) {
            const bool left = as_command(open, {SPI_WRITE_ENABLE}) &&
                              (bank_register ? as_command(open, {SPI_WRITE_BANK_REGISTER, 0x00})
                                             : as_command(open, {SPI_EXIT_FOUR_BYTE}));
            result = result && left;
        }
        // end releases the pins and unlocks the flash, after the exit sequence; a refused
        // protection check is unlocked there too, once the pins are back with the FPGA.
        if (initialised) {
            // A flash that no longer identifies at the end fails the run.
            const bool ended = as->end(DORV_DRIVE_ALL);
            result = result && ended;
        }
    }

    if (result) {
        if (!DORV_RUN_NESTING::nested())
            dorv_post(IDORV_OPERATION_SUCCEEDED());
    } else {
        if (as)
            as->unlock_devices(true);
        if (DORV_RUN_NESTING::nested()) {
            // The outer operation tells the outcome.
        } else if (get_user_stop()) {
            dorv_post(IDORV_OPERATION_CANCELLED());
        } else {
            dorv_post(EDORV_OPERATION_FAILED());
        }
    }
    return result;
}
