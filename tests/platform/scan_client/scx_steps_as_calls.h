#pragma once
// A scan list's steps made as the single calls each stands for: what a list must equal.
#include "scan_client/scan_client.h"

#include <string>
#include <vector>

// `done` (may be null) gets the number of steps that succeeded.
inline SCX_ERROR scx_steps_as_calls(SCX_OPEN* h, const std::vector<SCX_SCAN_STEP>& steps, u32* done = nullptr)
{
    if (done) *done = 0;
    for (const SCX_SCAN_STEP& s : steps) {
        SCX_ERROR e = SCX_OK;
        switch (s.kind) {
        case SCX_SCAN_STEP::IR: e = scx_access_ir(h, s.value, s.ir_capture, s.flags); break;
        case SCX_SCAN_STEP::DR:
            e = scx_access_dr(h, s.value, s.flags, s.write_offset, s.write_bits, s.write_data, s.read_offset,
                              s.read_bits, s.read_data);
            break;
        case SCX_SCAN_STEP::IDLE: e = scx_run_test_idle(h, s.value); break;
        case SCX_SCAN_STEP::DELAY: e = scx_delay(h, s.value); break;
        case SCX_SCAN_STEP::RELOCK: e = scx_unlock_then_lock(h, s.value, s.flags); break;
        case SCX_SCAN_STEP::DR_WORDS: {
            // Word k's bytes follow word k-1's; each word's scan writes all its bits.
            const u32 bytes = (s.write_bits + 7) / 8;
            for (u32 k = 0; k < s.count && e == SCX_OK; ++k) {
                const u8* word = s.write_data ? s.write_data + k * bytes : nullptr;
                e = scx_access_dr(h, s.write_bits, s.flags, 0, word ? s.write_bits : 0, word, 0, 0, nullptr);
                if (e == SCX_OK && s.value != 0) e = scx_run_test_idle(h, s.value);
            }
            break;
        }
        case SCX_SCAN_STEP::DR_DEVICES: {
            std::vector<SCX_OPEN*> opens;
            std::vector<u32> lengths, write_offsets, write_bits, read_offsets, read_bits;
            std::vector<const u8*> write_data;
            std::vector<u8*> read_data;
            for (u32 i = 0; i < s.value; ++i) {
                const SCX_SCAN_TARGET& t = s.targets[i];
                opens.push_back(t.open);
                lengths.push_back(t.length);
                write_offsets.push_back(t.write_offset);
                write_bits.push_back(t.write_bits);
                write_data.push_back(t.write_data);
                read_offsets.push_back(t.read_offset);
                read_bits.push_back(t.read_bits);
                read_data.push_back(t.read_data);
            }
            e = scx_access_dr_multiple(s.value, s.flags, opens.data(), lengths.data(), write_offsets.data(),
                                       write_bits.data(), write_data.data(), read_offsets.data(), read_bits.data(),
                                       read_data.data());
            break;
        }
        }
        if (e != SCX_OK) return e;
        if (done) ++*done;
    }
    return SCX_OK;
}

// How a test runs a list: as the single calls its steps stand for, as a list with the log
// on (each step watched), or as a list with nothing watching.
enum class LIST_RUN { CALLS, LIST_LOGGED, LIST_QUIET };

inline std::string list_run_name(LIST_RUN how)
{
    switch (how) {
    case LIST_RUN::CALLS: return "CallsOneByOne";
    case LIST_RUN::LIST_LOGGED: return "ListWithTheLogOn";
    case LIST_RUN::LIST_QUIET: break;
    }
    return "QuietList";
}
