#pragma once
// The key-programming sequences as step tables, one per key family and request: each
// step one client action (an instruction, a wait, a pin, a data shift), so that a
// sequence reads as a list and a failure names its step.
#include "base_types/base_types.h"

#include <string>
#include <vector>

struct DORV_EKP_STEP {
    enum KIND : u32 {
        IR,         // value: instruction symbol, mode: load mode
        DELAY,      // value: microseconds
        IDLE,       // value: Run-Test/Idle clocks
        LONG_IDLE,  // value: clocks, waited in the client's long-wait mode
        PIN_ON,     // the programming pin
        PIN_OFF,
        KEY_BITS,   // the file's key bits
        FUSE_BITS,  // the file's fuse bits
        ZERO_BIT,   // a one-bit data scan of 0
        RESET,      // test-logic reset
    };
    KIND kind;
    u32 value = 0;
    u32 mode = 0;

    std::string describe() const;
};

using DORV_EKP_STEPS = std::vector<DORV_EKP_STEP>;

// What a sequence depends on.
struct DORV_EKP_REQUEST {
    u32 algorithm_family = 0;  // 0..5
    bool volatile_key = true;
    u32 program_clocks = 0;
};

// Key families 0 to 4: from the key-programming entry to the wait after the key shift.
DORV_EKP_STEPS dorv_ekp_key_steps(const DORV_EKP_REQUEST& request);
// Key families 0 to 4: the tamper-protection setting.
DORV_EKP_STEPS dorv_ekp_tamper_steps(const DORV_EKP_REQUEST& request);
// Key family 5: set-up, the key, and the return to BYPASS.
DORV_EKP_STEPS dorv_ekp_family5_key_steps(const DORV_EKP_REQUEST& request);
// Key family 5: blowing the tamper fuse.
DORV_EKP_STEPS dorv_ekp_family5_tamper_steps();
// The closing steps after a device's key: families 0 to 4, and family 5.
DORV_EKP_STEPS dorv_ekp_closing_steps(u32 algorithm_family);
