// The soft-processor flash step: each flash child of an element goes to the
// soft-processor flash programmer with the cable text, its file and its operations.
#include "base_files/fio_file_system.h"
#include "base_files/fio_path.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_programmer.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_softcpu/lumo2_programmer_engine.h"
#include "scan_client/scan_client.h"

#include <set>
#include <string>

namespace {

// Bits of a child's operation mask, which may be combined: 0x83 asks for erase, program and
// verify.
constexpr u32 OP_ERASE = 0x80, OP_PROGRAM = 1, OP_VERIFY = 2, OP_EXAMINE = 8;

void report_percent(void* context, u32 percent)
{
    // The context is the programmer that do_ufp registers together with this callback.
    static_cast<DORV_PROGRAMMER*>(context)->set_percent_complete(percent);
}

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

bool DORV_PROGRAMMER::do_ufp(PGM_CHAIN_ELEMENT* element, bool go)
{
    dorv_debug(2, "Performing Lumo II Flash Programming...");
    LUMO2_PROGRAMMER_ENGINE* engine = m_lumoii_programmer;
    // A false go comes straight back as false, so an earlier element's failure is passed on
    // without touching this flash.
    if (!go || element == nullptr || engine == nullptr)
        return false;

    // Builds "name on server [port]"; the server and port parts are left out when null or empty.
    std::string cable = get_scx_hardware_name() ? get_scx_hardware_name() : "";
    if (m_hardware != nullptr && m_hardware->server_name != nullptr && *m_hardware->server_name != '\0')
        cable += std::string(" on ") + m_hardware->server_name;
    if (m_hardware != nullptr && m_hardware->port_name != nullptr && *m_hardware->port_name != '\0')
        cable += std::string(" [") + m_hardware->port_name + "]";

    // Directories whose examine output is taken: a later child there gets its own name.
    std::set<std::string> examined_directories;
    // Stays true when the element has no flash children or all their masks are 0.
    bool result = true;
    const u32 n = element->get_n_children(PGM_CHILD_BLOCK_FLASH);
    for (u32 i = 0; i < n && result; ++i) {
        engine->common_init();
        const FIO_PATH child_file(element->get_child_filename(i));
        const u32 mask = element->get_child_operation_mask(i);
        if (mask == 0)
            continue;
        // Each child's own operations and flash kind: carried over from an earlier
        // child, they would erase a flash that only asked to be verified.
        const bool erase = (mask & OP_ERASE) != 0, program = (mask & OP_PROGRAM) != 0;
        const bool verify = (mask & OP_VERIFY) != 0, examine = (mask & OP_EXAMINE) != 0;
        const std::string display = element->get_child_user_display_name(i);
        const bool serial_configuration_device = starts_with(display, "VANQS") || starts_with(display, "VANQQ");

        // Stays empty for a child that only erases, and the engine then gets an empty file name.
        std::string file;
        if (program || verify) {
            file = child_file.fullpath();
            engine->process_file_input(file.c_str());
        }
        if (examine) {
            const FIO_PATH tmp(FIO_PATH(child_file.full_directory()), "tmp");
            if (!FIO_FILE_SYSTEM::exists(tmp) && !FIO_FILE_SYSTEM::create(tmp)) {
                result = false;
                break;
            }
            // insert reports true only for a directory not seen before. If children 0 and 2 share
            // one, they get untitled.flash and untitled_2.flash, so the later output does not
            // replace the earlier.
            const bool first = examined_directories.insert(tmp.fullpath()).second;
            const std::string name = first ? "untitled.flash" : "untitled_" + std::to_string(i) + ".flash";
            file = FIO_PATH(tmp, name).fullpath();
            dorv_debug(2, "Read filename = %s", file.c_str());
        }
        // Passed by address, so the engine can see a stop requested after this call.
        engine->set_stop_flag(&m_user_stop);
        engine->set_progress(&report_percent, this);
        // The cable and file pointers belong to local strings that outlive execute below. The
        // position passed is one above what get_chain_position returns.
        engine->arguments_parser(cable.c_str(), file.c_str(), nullptr, element->get_ufp_value(0),
                                 element->get_ufp_value(1), 0, 0, 0, 0, -1, 0, 0, element->get_chain_position() + 1,
                                 element->get_ufp_value(2), false, false, serial_configuration_device, false, false,
                                 false, false, erase, program, verify, true, false, false, false, false, false, false,
                                 false, false, false, true, false);
        const int code = engine->execute();
        if (code != 0) {
            dorv_debug(2, "LumoII Flash Programmer Return Code = %d", code);
            // Also ends the loop through its condition, so the children after a failed one are not
            // started.
            result = false;
        }
    }
    return result;
}
