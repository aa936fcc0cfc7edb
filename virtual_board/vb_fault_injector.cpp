/*
 * Holds the armed call errors, the one-shot handle-free answers and the stuck TDO levels. Rules
 * are kept in the order they were armed, and each take() walks them all, so the earliest one due
 * supplies the error.
 */
#include "virtual_board/vb_fault_injector.h"

void VB_FAULT_INJECTOR::fail_call(const std::string& function, i32 code, u32 nth, std::string text, i32 position,
                                  std::string parameter)
{
    // An `nth` of 0 counts as 1: a countdown starting at 0 would step past zero and miss the first
    // call.
    m_rules.push_back({function, code, nth == 0 ? 1 : nth, false, std::move(text), position, std::move(parameter)});
}

void VB_FAULT_INJECTOR::fail_every_call(const std::string& function, i32 code, std::string text, i32 position,
                                        std::string parameter)
{
    m_rules.push_back({function, code, 0, true, std::move(text), position, std::move(parameter)});
}

std::optional<VB_INJECTED_ERROR> VB_FAULT_INJECTOR::take(const std::string& function, i32 position,
                                                         const char* parameter)
{
    std::optional<VB_INJECTED_ERROR> fired;
    for (auto it = m_rules.begin(); it != m_rules.end();) {
        // A negative position or an empty parameter matches any call; a named parameter does not
        // match a null one.
        const bool matches = it->function == function && (it->position < 0 || it->position == position) &&
                             (it->parameter.empty() || (parameter && it->parameter == parameter));
        if (!matches) {
            ++it;
            continue;
        }
        if (it->every) {
            if (!fired) fired = VB_INJECTED_ERROR{it->code, it->text};
            ++it;
            continue;
        }
        // Every matching countdown advances with the call, fired or not.
        if (--it->countdown == 0) {
            // Two rules armed with nth 1 and 2 fail two successive calls. Two with nth 1 both
            // expire on the same call, and only the first is reported.
            if (!fired) fired = VB_INJECTED_ERROR{it->code, it->text};
            it = m_rules.erase(it);
        } else {
            ++it;
        }
    }
    return fired;
}

bool VB_FAULT_INJECTOR::take_answer_without_handle(const std::string& function)
{
    for (auto it = m_without_handle.begin(); it != m_without_handle.end(); ++it) {
        if (*it == function) {
            m_without_handle.erase(it);
            return true;
        }
    }
    return false;
}

size_t VB_FAULT_INJECTOR::pending() const
{
    size_t n = 0;
    // Standing rules are left out, as they never run out.
    for (const auto& r : m_rules) n += r.every ? 0 : 1;
    return n;
}

// Negative taps share the key -1; sticking a tap again replaces its level.
void VB_FAULT_INJECTOR::stick_tdo(i32 tap, bool level) { m_stuck[tap < 0 ? -1 : tap] = level; }

std::optional<bool> VB_FAULT_INJECTOR::stuck_tdo(i32 tap) const
{
    auto it = m_stuck.find(tap);
    if (it == m_stuck.end()) return std::nullopt;
    return it->second;
}

void VB_FAULT_INJECTOR::clear()
{
    m_rules.clear();
    m_without_handle.clear();
    m_stuck.clear();
    release_holds();
    m_unscanned = false;
}
