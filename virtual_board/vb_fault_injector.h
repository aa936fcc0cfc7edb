#pragma once
// Faults a test arms on a board: client calls that fail with a code, a TDO that
// sticks, another client holding the chain or a device, a chain the server has
// not scanned yet.
#include "base_types/base_types.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

struct VB_INJECTED_ERROR {
    i32 code = 0;
    std::string text;  // becomes scx_get_error_info
};

class VB_FAULT_INJECTOR {
public:
    // The nth call from now (1 = the next) of `function` (e.g. "scx_lock") returns
    // `code`. `position` >= 0 limits it to calls on that device position; for
    // parameter calls `parameter` limits it to that parameter name.
    void fail_call(const std::string& function, i32 code, u32 nth = 1, std::string text = {},
                   i32 position = -1, std::string parameter = {});
    // Every call of `function` fails with `code` until cleared.
    void fail_every_call(const std::string& function, i32 code, std::string text = {}, i32 position = -1,
                         std::string parameter = {});
    // The next call of `function` (an open) answers OK but gives no handle: a server
    // that breaks its answer.
    void answer_without_handle(const std::string& function) { m_without_handle.push_back(function); }
    // Consumed by the client's open calls: true when such an answer is due.
    bool take_answer_without_handle(const std::string& function);
    // Drops the armed call errors.
    void clear_call_errors() { m_rules.clear(); }
    // Consumed by the client at every call: the error to return, if one is due.
    std::optional<VB_INJECTED_ERROR> take(const std::string& function, i32 position = -1,
                                          const char* parameter = nullptr);
    // Number of armed call errors not yet fired.
    size_t pending() const;
    // Any call error armed, fired or not (take() has nothing to do without one).
    bool call_errors_armed() const { return !m_rules.empty(); }

    // TDO of TAP `tap` (board index, hidden TAPs included; -1 = the board's TDO pin)
    // stays at `level`: the device stops answering.
    void stick_tdo(i32 tap, bool level);
    void unstick_tdo() { m_stuck.clear(); }
    std::optional<bool> stuck_tdo(i32 tap) const;
    bool any_stuck() const { return !m_stuck.empty(); }

    // Another application holds the chain lock / the lock of a device position.
    void hold_chain_lock(std::string application) { m_chain_holder = std::move(application); }
    void hold_device_lock(u32 position, std::string application) { m_device_holders[position] = std::move(application); }
    void release_holds() { m_chain_holder.reset(); m_device_holders.clear(); }
    const std::optional<std::string>& chain_holder() const { return m_chain_holder; }
    const std::map<u32, std::string>& device_holders() const { return m_device_holders; }

    // The server starts as if the chain had never been scanned (reads answer 38).
    void set_chain_unscanned(bool unscanned) { m_unscanned = unscanned; }
    bool chain_unscanned() const { return m_unscanned; }

    void clear();

private:
    struct RULE {
        std::string function;
        i32 code;
        u32 countdown;  // calls left before it fires; 0 with `every`
        bool every;
        std::string text;
        i32 position;
        std::string parameter;
    };
    std::vector<RULE> m_rules;
    std::vector<std::string> m_without_handle;
    std::map<i32, bool> m_stuck;
    std::optional<std::string> m_chain_holder;
    std::map<u32, std::string> m_device_holders;
    bool m_unscanned = false;
};
