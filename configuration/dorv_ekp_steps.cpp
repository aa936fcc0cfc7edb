/*
 * Builds the key and tamper sequences as plain lists of steps without touching a device; the order
 * of the entries is the order of the sequence. Families 0 to 4 share one key builder and one
 * tamper builder that branch on the request, while family 5 has builders of its own. The closing
 * steps are a separate list, so they can follow either a key or a tamper list. Key and fuse bits
 * appear only as markers, not as data.
 */
#include "configuration/dorv_ekp_steps.h"

#include <fmt/format.h>

namespace {

// Instruction symbols of the key instruction set.
constexpr u32 SYM_BYPASS = 0, SYM_CONFIGURE = 12, SYM_HALT_CC = 22, SYM_KEY_ENABLE = 28, SYM_FUSE_PROGRAM = 29,
              SYM_NV_PREPARE = 30, SYM_NV_KEY = 31, SYM_VOLATILE_KEY = 32, SYM_NV_TAMPER = 34,
              SYM_VOLATILE_TAMPER = 35, SYM_TAMPER_CONFIRM = 36, SYM_KEY_SETUP = 37, SYM_KEY_LOCK = 52,
              SYM_TAMPER_FUSE = 53, SYM_TAMPER_FUSE_BLOW = 54;
// One round carries the key and the other 263 a zero bit. At 10000 clocks and 100 us each, the
// rounds add 2,640,000 idle clocks and 26.4 ms of delay.
constexpr u32 NV_ROUNDS = 264;

using S = DORV_EKP_STEP;
S ir(u32 symbol, u32 mode) { return {S::IR, symbol, mode}; }
S delay(u32 us) { return {S::DELAY, us}; }
S idle(u32 clocks) { return {S::IDLE, clocks}; }
S long_idle(u32 clocks) { return {S::LONG_IDLE, clocks}; }

void add(DORV_EKP_STEPS& steps, std::initializer_list<S> more) { steps.insert(steps.end(), more); }

}  // namespace

std::string DORV_EKP_STEP::describe() const
{
    switch (kind) {
    case IR: return fmt::format("instruction {}", value);
    case DELAY: return fmt::format("delay {} us", value);
    case IDLE: return fmt::format("{} idle clocks", value);
    case LONG_IDLE: return fmt::format("{} idle clocks, long wait", value);
    case PIN_ON: return "programming pin on";
    case PIN_OFF: return "programming pin off";
    case KEY_BITS: return "key bits";
    case FUSE_BITS: return "fuse bits";
    case ZERO_BIT: return "one-bit scan";
    case RESET: return "test-logic reset";
    }
    return "?";
}

// Family 5 is not rejected here: it would get the same list as family 3, so the caller must choose
// the family 5 builder itself.
DORV_EKP_STEPS dorv_ekp_key_steps(const DORV_EKP_REQUEST& r)
{
    const u32 fam = r.algorithm_family;
    DORV_EKP_STEPS steps;
    add(steps, {ir(SYM_KEY_ENABLE, 1), delay(fam == 4 ? 500 : 100000), ir(SYM_HALT_CC, 1), delay(2500)});
    if (fam != 4)
        add(steps, {ir(SYM_CONFIGURE, 1), delay(500)});
    if (fam != 0)
        add(steps, {ir(SYM_KEY_SETUP, 1), idle(100)});
    else
        // Family 0 burns the file's fuse bits first, under the programming pin.
        add(steps, {ir(SYM_FUSE_PROGRAM, 15), {S::PIN_ON}, delay(100000), idle(100), {S::FUSE_BITS},
                    long_idle(r.program_clocks), {S::PIN_OFF}, delay(100000), {S::RESET}, ir(SYM_CONFIGURE, 1),
                    delay(500)});
    // Only a non-volatile key in families 1, 2 and 4 needs this extra instruction, and it must
    // come before the key instruction. Families 0 and 3 go straight to theirs.
    if ((fam == 1 || fam == 2 || fam == 4) && !r.volatile_key)
        add(steps, {ir(SYM_NV_PREPARE, 15)});
    add(steps, {ir(r.volatile_key ? SYM_VOLATILE_KEY : SYM_NV_KEY, 15)});
    if (fam == 0)
        add(steps, {{S::PIN_ON}, delay(100000)});
    // The clocks after the shift come from the request. For family 0 the pin stays on across the
    // shift and this whole wait, for a volatile key too.
    add(steps, {idle(100), {S::KEY_BITS}, long_idle(r.program_clocks)});
    if (fam == 0)
        add(steps, {{S::PIN_OFF}, delay(100000)});
    return steps;
}

DORV_EKP_STEPS dorv_ekp_tamper_steps(const DORV_EKP_REQUEST& r)
{
    const bool fam0 = r.algorithm_family == 0;
    DORV_EKP_STEPS steps;
    add(steps, {ir(r.volatile_key ? SYM_VOLATILE_TAMPER : SYM_NV_TAMPER, 15)});
    if (fam0)
        add(steps, {{S::PIN_ON}, delay(100000)});
    add(steps, {long_idle(100)});
    // Family 0 switches the pin off before the key-enable instruction and on again for the
    // confirming one, so each long wait runs with the pin on.
    if (fam0)
        add(steps, {{S::PIN_OFF}, delay(100000), ir(SYM_KEY_ENABLE, 1), delay(100000), {S::PIN_ON}, delay(100000),
                    ir(SYM_TAMPER_CONFIRM, 15), long_idle(100), {S::PIN_OFF}, delay(100000)});
    return steps;
}

DORV_EKP_STEPS dorv_ekp_family5_key_steps(const DORV_EKP_REQUEST& r)
{
    DORV_EKP_STEPS steps;
    // Unlike the other families, this one uses load mode 1 throughout, no pin steps and fixed
    // clock counts; program_clocks is ignored.
    add(steps, {ir(SYM_KEY_SETUP, 1), idle(100), ir(SYM_KEY_ENABLE, 1), idle(1000), delay(1000), ir(SYM_HALT_CC, 1),
                {S::ZERO_BIT}, idle(100000), delay(10000)});
    if (!r.volatile_key) {
        add(steps, {ir(SYM_KEY_LOCK, 1), idle(100), delay(100), ir(SYM_NV_KEY, 1), idle(2000), delay(100)});
        // The key in the first round, a zero bit in every other.
        for (u32 round = 1; round <= NV_ROUNDS; ++round)
            add(steps, {round == 1 ? S{S::KEY_BITS} : S{S::ZERO_BIT}, idle(10000), delay(100)});
    } else {
        add(steps, {ir(SYM_VOLATILE_KEY, 1), idle(2000), delay(1000), {S::KEY_BITS}, idle(1000), delay(100)});
    }
    add(steps, {ir(SYM_BYPASS, 1), idle(100), delay(100)});
    return steps;
}

DORV_EKP_STEPS dorv_ekp_family5_tamper_steps()
{
    return {ir(SYM_TAMPER_FUSE, 1), idle(100000), delay(10000), ir(SYM_TAMPER_FUSE_BLOW, 1), idle(16), delay(10),
            {S::ZERO_BIT}, idle(10000), delay(100)};
}

DORV_EKP_STEPS dorv_ekp_closing_steps(u32 algorithm_family)
{
    if (algorithm_family == 5)
        return {ir(SYM_KEY_ENABLE, 1), idle(16), delay(100000)};
    return {ir(SYM_KEY_ENABLE, 1), delay(100000)};
}
