/*
 * Works out which "DO_" variables a JAM program sees for one action and writes them as constant
 * "NAME=value" texts. The action number decides most of them; the operation mask, the element's
 * option byte, its JAM device type, a setting and the hardware speed switch the rest. The
 * interpreter uses the result to set scalar symbols or to force procedures on and off, depending
 * on the image's format.
 */
#include "jam_player/dorv_jbi_init_list.h"

#include "base_settings/cfg_settings.h"
#include "engine/dorv_debug.h"
#include "jam_player/dorv_jbi_context.h"
#include "prog_fileio/pgm_chain_element.h"

namespace {

// The constant texts of each variable: [0] off, [1] on.
constexpr const char* VARIABLE_TEXTS[JAM_INIT_LIST_VARIABLES][2] = {
    {"DO_ERASE=0", "DO_ERASE=1"},
    {"DO_BLANKCHECK=0", "DO_BLANKCHECK=1"},
    {"DO_PROGRAM=0", "DO_PROGRAM=1"},
    {"DO_VERIFY=0", "DO_VERIFY=1"},
    {"DO_SECURE=0", "DO_SECURE=1"},
    {"DO_SECURE_ALL=0", "DO_SECURE_ALL=1"},
    {"DO_CONFIGURE=0", "DO_CONFIGURE=1"},
    {"DO_BLANK_CHECK=0", "DO_BLANK_CHECK=1"},
    {"DO_READ_USERCODE=0", "DO_READ_USERCODE=1"},
    {"DO_READ_UES=0", "DO_READ_UES=1"},
    {"DO_INIT_CONFIGURATION=0", "DO_INIT_CONFIGURATION=1"},
    {"DO_EXAMINE=0", "DO_EXAMINE=1"},
    {"DO_REAL_TIME_ISP=0", "DO_REAL_TIME_ISP=1"},
    {"DO_KEY_SECURE=0", "DO_KEY_SECURE=1"},
    {"DO_HALT_ON_CHIP_CC=0", "DO_HALT_ON_CHIP_CC=1"},
    {"DO_PFL_AT_HIGH_SPEED=0", "DO_PFL_AT_HIGH_SPEED=1"},
};

// Indexes both the on/off flags and VARIABLE_TEXTS, so the order here must match the rows there; a
// row out of place would send one variable's value under another's name.
enum VARIABLE : u32 {
    DO_ERASE,
    DO_BLANKCHECK,
    DO_PROGRAM,
    DO_VERIFY,
    DO_SECURE,
    DO_SECURE_ALL,
    DO_CONFIGURE,
    DO_BLANK_CHECK,
    DO_READ_USERCODE,
    DO_READ_UES,
    DO_INIT_CONFIGURATION,
    DO_EXAMINE,
    DO_REAL_TIME_ISP,
    DO_KEY_SECURE,
    DO_HALT_ON_CHIP_CC,
    DO_PFL_AT_HIGH_SPEED,
};

constexpr const char* HALT_ON_CHIP_CC_SETTING = "HALT_ON_CHIP_CC";

u32 jam_device_type(const PGM_CHAIN_ELEMENT* element)
{
    // An element without a bitfield counts as type 0, which leaves DO_KEY_SECURE off.
    const PGMIO_BITFIELD* bitfield = element->get_bitfield();
    return bitfield != nullptr ? bitfield->get_jam_device_type() : 0;
}

}  // namespace

void make_jam_init_list(const DORV_JBI_CONTEXT* context, const char* (&init_list)[JAM_INIT_LIST_CAPACITY], u32 mode,
                        u32 operation_mask, const PGM_CHAIN_ELEMENT* element)
{
    if (element == nullptr)
        dorv_internal_error("element != NULL", "dorv_jbi", __LINE__);
    if (mode < JAM_ACTION_PROGRAM || mode > JAM_ACTION_ERASE)
        dorv_internal_error("make_jam_init_list", "dorv_jbi", __LINE__);

    bool on[JAM_INIT_LIST_VARIABLES] = {};
    // Option bit 0 alone asks for the configuration to start; the file's own flag does not.
    const u8 options = element->get_option_byte();
    const bool blank_check = (operation_mask & PGM_OP_BLANK_CHECK) != 0;
    const bool program = mode == JAM_ACTION_PROGRAM;
    const bool erase = mode == JAM_ACTION_ERASE;

    on[DO_ERASE] = program || erase;
    // For programming or erasing, the blank check is on request: mode 1 without PGM_OP_BLANK_CHECK
    // gives 0, with it 1. Mode 3 gives 1 whatever the mask says.
    on[DO_BLANKCHECK] = mode == JAM_ACTION_BLANK_CHECK || ((program || erase) && blank_check);
    on[DO_PROGRAM] = program;
    on[DO_VERIFY] = mode == JAM_ACTION_VERIFY || (program && (operation_mask & PGM_OP_VERIFY) != 0);
    on[DO_SECURE] = program && (operation_mask & PGM_OP_SECURE) != 0;
    on[DO_SECURE_ALL] = on[DO_SECURE];
    on[DO_CONFIGURE] = mode == JAM_ACTION_CONFIGURE;
    // The same answer goes out under both spellings, so a program may use either name.
    on[DO_BLANK_CHECK] = on[DO_BLANKCHECK];
    on[DO_READ_USERCODE] = program || mode == JAM_ACTION_VERIFY || mode == JAM_ACTION_CONFIGURE;
    on[DO_READ_UES] = program || mode == JAM_ACTION_VERIFY;
    on[DO_INIT_CONFIGURATION] = program && (options & JAM_OPTION_INIT_CONFIGURATION) != 0;
    on[DO_EXAMINE] = mode == JAM_ACTION_EXAMINE;
    on[DO_REAL_TIME_ISP] = (options & JAM_OPTION_REAL_TIME_ISP) != 0;
    on[DO_KEY_SECURE] = (mode == JAM_ACTION_KEY_PROGRAM || mode == JAM_ACTION_KEY_CONFIGURE) &&
                        (jam_device_type(element) & JAM_DEVICE_TYPE_KEY_SECURE) != 0;
    // Either source is enough, the element's option bit or the setting, but just for the configure
    // action.
    on[DO_HALT_ON_CHIP_CC] = mode == JAM_ACTION_CONFIGURE && ((options & JAM_OPTION_HALT_ON_CHIP_CC) != 0 ||
                                                              cfg_is_on(HALT_ON_CHIP_CC_SETTING, false));
    on[DO_PFL_AT_HIGH_SPEED] = context != nullptr && context->is_high_speed();

    // Entries 16 to 20 become null, and the first of them ends the list for a reader. The texts
    // are constants, so nothing has to be freed.
    for (u32 i = 0; i < JAM_INIT_LIST_CAPACITY; ++i)
        init_list[i] = i < JAM_INIT_LIST_VARIABLES ? VARIABLE_TEXTS[i][on[i] ? 1 : 0] : nullptr;
}
