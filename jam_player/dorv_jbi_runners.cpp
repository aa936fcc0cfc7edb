/*
 * Runs one named action of a byte-code image and turns its outcome into a bool and one posted
 * message. The public functions differ only in the table row they hand to run(), which builds the
 * init list, calls jbi_execute() and judges the status together with the program's exit code. Two
 * values outlive a call: g_last_action here and the interpreter's tick total. run() compares the
 * first with the new action to decide whether the second may be reused, so both belong to the
 * process and not to a context.
 */
#include "jam_player/dorv_jbi_runners.h"

#include "base_general/gen_clock.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_messages.h"
#include "engine/dorv_programmer.h"
#include "jam_player/dorv_jbi_context.h"
#include "jam_player/dorv_jbi_error_report.h"
#include "jam_player/dorv_jbi_execute.h"
#include "jam_player/dorv_jbi_init_list.h"
#include "jam_player/dorv_jbi_interpreter.h"
#include "jam_player/dorv_jbi_status.h"
#include "prog_fileio/pgm_chain_element.h"

#include <limits>

namespace {

// One row per action. time_text is used as a format string with a single int argument, so a new
// row needs exactly one %d in it.
struct JAM_RUNNER {
    const char* action;
    JAM_ACTION_NUMBER number;
    const char* time_text;  // debug line of a successful run, with its whole seconds
};

constexpr JAM_RUNNER PROGRAM = {"PROGRAM", JAM_ACTION_PROGRAM, "Programming time -- %d seconds"};
constexpr JAM_RUNNER VERIFY = {"VERIFY", JAM_ACTION_VERIFY, "Verifying time -- %d seconds"};
constexpr JAM_RUNNER BLANK_CHECK = {"BLANKCHECK", JAM_ACTION_BLANK_CHECK, "Blank Check time -- %d seconds"};
constexpr JAM_RUNNER CONFIGURE = {"CONFIGURE", JAM_ACTION_CONFIGURE, "Configuration time -- %d seconds"};
// The logged text does not identify the action: this row and both key rows share the wording of
// PROGRAM, and EXAMINE shares that of BLANK_CHECK.
constexpr JAM_RUNNER CHECKSUM = {"READ_CHECKSUM", JAM_ACTION_CHECKSUM, "Programming time -- %d seconds"};
constexpr JAM_RUNNER EXAMINE = {"EXAMINE", JAM_ACTION_EXAMINE, "Blank Check time -- %d seconds"};
constexpr JAM_RUNNER KEY_PROGRAM = {"KEY_PROGRAM", JAM_ACTION_KEY_PROGRAM, "Programming time -- %d seconds"};
constexpr JAM_RUNNER KEY_CONFIGURE = {"KEY_CONFIGURE", JAM_ACTION_KEY_CONFIGURE, "Programming time -- %d seconds"};
constexpr JAM_RUNNER ERASE = {"ERASE", JAM_ACTION_ERASE, "Erasing time -- %d seconds"};

// The action of the last successful run; one operation runs at a time in a process.
u32 g_last_action = 0;

bool run(DORV_JBI_CONTEXT* context, PGM_CHAIN_ELEMENT* element, const JAM_RUNNER& runner,
         void* export_user = nullptr)
{
    const char* init_list[JAM_INIT_LIST_CAPACITY] = {};
    make_jam_init_list(context, init_list, runner.number, element != nullptr ? element->get_operation_mask() : 0,
                       element);

    const u64 start_seconds = gen_get_time_seconds();
    // This must happen before the run, because the interpreter starts from whatever total it
    // finds. PROGRAM straight after a successful PROGRAM keeps the learned total, while VERIFY
    // after PROGRAM starts again from 0.
    if (g_last_action != runner.number)
        jbi_set_tick_total(0);

    // An element whose file was never read has no image: the run ends as a file error.
    const PGMIO_BITFIELD* bitfield = element->get_bitfield();
    const u8* image = bitfield != nullptr ? bitfield->get_jam_buffer() : nullptr;
    // The size is forced to 0 whenever the image pointer is null, so the interpreter is not handed
    // a length without data.
    const u64 image_bytes = bitfield != nullptr && image != nullptr ? bitfield->get_byte_size() : 0;
    i32 error_address = 0;
    i32 exit_code = 0;
    // The size is tested before it is narrowed to 32 bits: an image of 4294967306 bytes would
    // otherwise be passed on as one of 10 bytes. Such an image ends as a file error and no
    // instruction of it runs.
    const i32 status = image_bytes > std::numeric_limits<u32>::max()
                           ? JBI_IO_ERROR
                           : jbi_execute(context != nullptr ? context->get_state() : nullptr, image,
                                         static_cast<u32>(image_bytes), runner.action, init_list, &error_address,
                                         &exit_code, export_user);
    // Both tests are needed: the status tells whether the interpreter got through, the exit code
    // what the program itself concluded.
    const bool succeeded = status == JBI_SUCCESS && exit_code == 0;

    // The host sees the end of the action whatever its outcome.
    DORV_PROGRAMMER* owner = context != nullptr ? context->get_owner() : nullptr;
    if (owner != nullptr)
        owner->set_percent_complete(100);

    if (succeeded) {
        // Set on success only, so a failed or cancelled run leaves the number of the earlier
        // successful action in place.
        g_last_action = runner.number;
        // The clock counts whole seconds, so a run shorter than a second is logged as 0 or 1.
        const u64 elapsed = gen_get_time_seconds() - start_seconds;
        dorv_debug(2, "%s", dorv_format_to_string(runner.time_text, static_cast<int>(elapsed)).c_str());
        dorv_post(IDORV_OPERATION_SUCCEEDED());
    } else if (status == JBI_USER_ABORT) {
        // A cancelled run says nothing about the length of the action.
        jbi_set_tick_total(0);
        dorv_post(IDORV_OPERATION_CANCELLED());
    } else {
        // Also reached with JBI_SUCCESS and a nonzero exit code, which is why both values are
        // handed over.
        report_jam_error(context, status, exit_code);
    }
    return succeeded;
}

}  // namespace

// Each runner is its row of the table; only the examine runner hands the interpreter an export pointer.
bool jam_program(DORV_JBI_CONTEXT* context, PGM_CHAIN_ELEMENT* element) { return run(context, element, PROGRAM); }
bool jam_verify(DORV_JBI_CONTEXT* context, PGM_CHAIN_ELEMENT* element) { return run(context, element, VERIFY); }
bool jam_blank_check(DORV_JBI_CONTEXT* context, PGM_CHAIN_ELEMENT* element)
{
    return run(context, element, BLANK_CHECK);
}
bool jam_configure(DORV_JBI_CONTEXT* context, PGM_CHAIN_ELEMENT* element) { return run(context, element, CONFIGURE); }
bool jam_checksum(DORV_JBI_CONTEXT* context, PGM_CHAIN_ELEMENT* element) { return run(context, element, CHECKSUM); }
bool jam_examine(DORV_JBI_CONTEXT* context, PGM_CHAIN_ELEMENT* element, void* export_user)
{
    return run(context, element, EXAMINE, export_user);
}
bool jam_key_program(DORV_JBI_CONTEXT* context, PGM_CHAIN_ELEMENT* element)
{
    return run(context, element, KEY_PROGRAM);
}
bool jam_key_configure(DORV_JBI_CONTEXT* context, PGM_CHAIN_ELEMENT* element)
{
    return run(context, element, KEY_CONFIGURE);
}
bool jam_erase(DORV_JBI_CONTEXT* context, PGM_CHAIN_ELEMENT* element) { return run(context, element, ERASE); }

u32 jam_last_action() { return g_last_action; }

void jam_runners_reset_for_tests()
{
    // Both values are cleared together, since the number alone decides whether the total is kept.
    g_last_action = 0;
    jbi_set_tick_total(0);
}
