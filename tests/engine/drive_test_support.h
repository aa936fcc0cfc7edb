/*
 * Replaces the device families of the drive with objects that do no programming: they write down
 * what was asked of them and return values the test chose. Port calls other than work() and
 * first_open() go through a FAKE_FAMILY_RECORDER, which appends to the log of one DRIVE_SCRIPT and
 * then looks up the reply there. All fakes made from one family set share that script by
 * reference, so the log shows the order across families and the script must outlive the set and
 * its fakes. stand_in_families() registers a factory for each chosen family, and STAND_IN_ENGAGE
 * joins those factories to a programmer and a virtual board. A test fills in the script, calls
 * attach(), runs the programmer and then reads the log.
 */
#pragma once
// Recording fakes of the family ports of the per-family drive, and a small
// board with registered hardware for engage tests.
#include "engine/dorv_family_drive.h"
#include "engine/dorv_programmer.h"
#include "engine/dorv_progress.h"

#include "base_settings/cfg_settings.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_programming_mode.h"
#include "scan_client/scan_client.h"
#include "support/message_recorder.h"
#include "virtual_board/vb_board.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// What every fake family shares: the log of calls in order, the work each family has,
// and the answers the test chose.
//   log entries: "+SRAM" (made for a block), "SRAM.PROGRAM", "UNIFIED.STAGE(8)",
//   "ZELMII.VERIFY@0(15)" (a device or position given, then the call's own arguments)
//   answers: key "SRAM.PROGRAM" (any call of that name) or the exact log entry.
// Without an answer a step does what steps_succeed says: a counting step answers the
// family's work for its device (or 0), a bool step true (or false). Facts the drive
// asks (a VANQ2 on the board, a speed-mode image, ...) answer no unless scripted.
struct DRIVE_SCRIPT {
    // Entries are appended before the reply is looked up, so a step that fails is logged just like
    // one that succeeds.
    std::vector<std::string> log;
    // The count also decides which positions have work: with 2, positions 0 and 1 answer 1 each,
    // position 2 answers 0, and a question about all devices answers 2.
    std::map<std::string, u32> work;          // family name -> work count (any op, all devices); default 0
    // When set, it replaces the work map for every family, not just for some. It is also called
    // with DORV_DRIVE_ALL, where it has to return the total, and counting steps pass it a mask
    // with all bits set.
    std::function<u32(const std::string& family, u32 op_mask, u32 dev)> work_at;  // per-device work (optional)
    // Values are raw numbers that each fake interprets: a bool step takes any nonzero value as
    // true, a counting step returns it unchanged, and UNIFIED.STAGE reads single bits.
    std::map<std::string, u32> answers;
    std::map<std::string, std::string> texts;  // text answers, key "SFL.READ_FLASH_NAME"
    // Gets the finished entry, already in the log. As the answers are looked up afterwards, it can
    // still change the answer to the very call it is told about. It does not run for "+FAMILY"
    // entries or for work questions.
    std::function<void(const std::string& entry)> on_call;  // runs before answering (e.g. to stop)
    // Affects only calls without a scripted answer. Counting steps still need work to be set: with
    // no work they answer 0 even when this is true.
    bool steps_succeed = false;

    // Gives the order in which families took turns. Only neighbouring repeats are merged, so
    // "+SRAM", "SRAM.PROGRAM", "SFL.INIT@0", "SRAM.END" gives SRAM, SFL, SRAM, and a family that
    // comes back later shows up again.
    std::vector<std::string> families_in_log() const
    {
        std::vector<std::string> out;
        for (const std::string& e : log) {
            // A "+" entry is the family name after its first character; other entries carry the
            // name up to the first dot.
            std::string family = e[0] == '+' ? e.substr(1) : e.substr(0, e.find('.'));
            if (out.empty() || out.back() != family)
                out.push_back(family);
        }
        return out;
    }
    // Matches the start of the text, not whole call names: "ZELMII.VERIFY" collects that call for
    // every device and pass, while "UNIFIED.STAGE(1" would take both STAGE(1) and STAGE(16). Close
    // the bracket or give the full entry to be exact.
    std::vector<std::string> entries_of(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const std::string& e : log)
            if (e.rfind(prefix, 0) == 0)
                out.push_back(e);
        return out;
    }
    // One family's entries, its "+FAMILY" makes included.
    std::vector<std::string> family_entries(const std::string& family) const
    {
        std::vector<std::string> out;
        // The dot is part of the match, so a family whose name merely begins with the wanted name
        // is not picked up.
        for (const std::string& e : log)
            if (e == "+" + family || e.rfind(family + ".", 0) == 0)
                out.push_back(e);
        return out;
    }
    // The entry at index itself is included. Taking log.size() before an action and passing it
    // here afterwards gives just what the action logged; an index past the end gives an empty
    // list.
    std::vector<std::string> entries_after(std::size_t index) const
    {
        return {log.begin() + static_cast<long>(std::min(index, log.size())), log.end()};
    }
    // Finds the first exact match, position and arguments included. An absent entry answers
    // log.size(), which sorts after every real index, so an order check of the form index_of(a) <
    // index_of(b) also passes when b was not logged at all.
    std::size_t index_of(const std::string& entry) const
    {
        for (std::size_t i = 0; i < log.size(); ++i)
            if (log[i] == entry)
                return i;
        return log.size();
    }
};

// The recording and answering behind every fake port.
class FAKE_FAMILY_RECORDER {
public:
    // The name comes from the drive's own naming function, so the script's keys must use that
    // spelling. The context is read only here, for the "+" entry; later calls on a counting object
    // are still logged.
    FAKE_FAMILY_RECORDER(DORV_DRIVE_FAMILY_ID id, DRIVE_SCRIPT& script, const DORV_DRIVE_CONTEXT& context)
        : m_name(dorv_drive_family_name(id)), m_script(script)
    {
        // Objects made only to count before the blocks run are not part of the block order.
        if (!context.counting_only)
            m_script.log.push_back("+" + m_name);
    }

    // Answers without logging, so tests that compare the log do not depend on how often the drive
    // asks for work.
    u32 work_of(u32 op_mask, u32 dev) const
    {
        if (m_script.work_at)
            return m_script.work_at(m_name, op_mask, dev);
        const auto it = m_script.work.find(m_name);
        const u32 n = it == m_script.work.end() ? 0 : it->second;
        // For a single device the count acts as a limit on the position: with n = 3, position 2
        // answers 1 and position 3 answers 0.
        return dev == DORV_DRIVE_ALL ? n : (dev < n ? 1 : 0);
    }

    // Logs the call and answers it: the scripted answer, else fallback.
    u32 answer(const char* call, u32 dev, const std::string& argument, u32 fallback)
    {
        // Two keys are built. For ZELMII, call "VERIFY", device 0 and argument "15" they are
        // "ZELMII.VERIFY" and "ZELMII.VERIFY@0(15)". A call for all devices gets no "@" part, and
        // an empty argument gets no brackets.
        const std::string call_name = m_name + "." + call;
        std::string entry = call_name;
        if (dev != DORV_DRIVE_ALL)
            entry += "@" + std::to_string(dev);
        if (!argument.empty())
            entry += "(" + argument + ")";
        // Logged before the callback, so on_call sees a log that already ends with this entry.
        m_script.log.push_back(entry);
        if (m_script.on_call)
            m_script.on_call(entry);
        // The exact entry wins over the bare call name, so a test can let "ZELMII.PROGRAM" answer
        // 1 and make only "ZELMII.PROGRAM@2" answer 0.
        if (auto it = m_script.answers.find(entry); it != m_script.answers.end())
            return it->second;
        // Nothing between the two forms is tried: a key "ZELMII.VERIFY@0" does not match a call
        // that also has an argument, such as "ZELMII.VERIFY@0(15)".
        if (auto it = m_script.answers.find(call_name); it != m_script.answers.end())
            return it->second;
        return fallback;
    }
    // A step answering a bool.
    bool done(const char* call, u32 dev = DORV_DRIVE_ALL, const std::string& argument = {})
    {
        return answer(call, dev, argument, m_script.steps_succeed ? 1 : 0) != 0;
    }
    // A step answering the number of devices done.
    u32 counted(const char* call, u32 dev = DORV_DRIVE_ALL, const std::string& argument = {})
    {
        // The step does not know its operation bit here, so it asks for work under any operation.
        // With a work count of 3 a successful step answers 3 for all devices, 1 for position 1 and
        // 0 for position 5.
        return answer(call, dev, argument, m_script.steps_succeed ? work_of(~0u, dev) : 0);
    }
    // A step that must answer 1.
    u32 one(const char* call, u32 dev = DORV_DRIVE_ALL, const std::string& argument = {})
    {
        // Unlike counted(), this ignores the work count, so it answers 1 even for a position that
        // has no work.
        return answer(call, dev, argument, m_script.steps_succeed ? 1 : 0);
    }
    // For fakes that work out their own fallback before calling answer().
    bool steps_succeed() const { return m_script.steps_succeed; }
    // For calls that return nothing. A scripted answer has no effect here, but the entry is logged
    // and on_call still runs.
    void note(const char* call, u32 dev = DORV_DRIVE_ALL, const std::string& argument = {})
    {
        answer(call, dev, argument, 0);
    }
    // The log entry carries the position but the lookup does not, so all devices of a family get
    // the same text. Without one the result is an empty string.
    std::string text(const char* call, u32 dev)
    {
        note(call, dev);
        const auto it = m_script.texts.find(m_name + "." + call);
        return it == m_script.texts.end() ? std::string() : it->second;
    }
    // The positions with work, as a counting object lists them.
    std::vector<u32> positions()
    {
        // Falls back to the work count whatever steps_succeed says, and a scripted "POSITIONS"
        // answer replaces it. The list always runs from 0 without gaps: an answer of 3 gives 0, 1,
        // 2.
        const u32 n = answer("POSITIONS", DORV_DRIVE_ALL, {}, work_of(~0u, DORV_DRIVE_ALL));
        std::vector<u32> out;
        for (u32 i = 0; i < n; ++i)
            out.push_back(i);
        return out;
    }

private:
    std::string m_name;
    // A reference, so changes a test makes to the script after the fake exists take effect at its
    // next call.
    DRIVE_SCRIPT& m_script;
};

// Base of the fakes: it derives from the real port interface, names itself by PORT::ID and answers
// work() from the script. Derived classes inherit the constructor, which gives them the one
// signature that set_fake() needs.
template <typename PORT>
class FAKE_PORT : public PORT {
public:
    using PORT_TYPE = PORT;
    FAKE_PORT(DRIVE_SCRIPT& script, const DORV_DRIVE_CONTEXT& context) : r(PORT::ID, script, context) {}
    u32 work(u32 op_mask, u32 dev) override { return r.work_of(op_mask, dev); }

protected:
    FAKE_FAMILY_RECORDER r;
};

inline constexpr u32 FAKE_ALL = DORV_DRIVE_ALL;

// The engine type is logged as the argument of STAGE, which lets a test script each stage
// separately.
class FAKE_UNIFIED : public FAKE_PORT<DORV_UNIFIED_PORT> {
public:
    using FAKE_PORT::FAKE_PORT;
    bool end(u32 dev) override { return r.done("END", dev); }
    void clear_element_lists() override { r.note("CLEAR_ELEMENT_LISTS"); }
    bool create_elements() override { return r.done("CREATE_ELEMENTS"); }
    // Answer bit 0: the stage succeeded; bit 1: the chain changed.
    bool program(u32 engine_type, bool* chain_changed) override
    {
        // Scripting "UNIFIED.STAGE(8)" as 3 means success with a changed chain, and 2 means
        // failure with a changed chain. The fallback is 1 or 0, so the chain counts as unchanged
        // unless a test says otherwise.
        const u32 a = r.answer("STAGE", FAKE_ALL, std::to_string(engine_type), r.steps_succeed() ? 1 : 0);
        // Written on failure too, so the caller's flag does not keep a value from an earlier
        // stage.
        if (chain_changed != nullptr)
            *chain_changed = (a & 2) != 0;
        return (a & 1) != 0;
    }
    void remove_elements() override { r.note("REMOVE_ELEMENTS"); }
};

// These calls take no position, so their entries have no "@" part and one answer stands for the
// whole chain.
class FAKE_ZELMS : public FAKE_PORT<DORV_ZELMS_PORT> {
public:
    using FAKE_PORT::FAKE_PORT;
    // Logged as JAM_ROAD, which is the name to use in script keys.
    bool program_examine_jam() override { return r.done("JAM_ROAD"); }
    bool init() override { return r.done("INIT"); }
    bool erase() override { return r.done("ERASE"); }
    // A fact rather than a step: it stays false when steps_succeed is true, and a test must script
    // a nonzero answer to get the blank check.
    bool blank_check_requested() override { return r.answer("BLANK_CHECK_REQUESTED", FAKE_ALL, {}, 0) != 0; }
    // Programming logs "PROGRAM_OR_EXAMINE(1)" and examining logs the bare name. An answer under
    // the bare name therefore covers both; to make only programming fail, script the entry with
    // "(1)".
    bool program_or_examine(bool program) override { return r.done("PROGRAM_OR_EXAMINE", FAKE_ALL, program ? "1" : ""); }
    bool program() override { return r.done("PROGRAM"); }
    bool verify() override { return r.done("VERIFY"); }
    bool examine() override { return r.done("EXAMINE"); }
    bool secure() override { return r.done("SECURE"); }
    void end_adapter_manager() override { r.note("END_ADAPTER"); }
    bool release_hardware() override { return r.done("RELEASE_HARDWARE"); }
};

// Selecting a device succeeds by default even when steps_succeed is false, so a failing run gets
// past selection and stops at a real step.
class FAKE_SRAM : public FAKE_PORT<DORV_SRAM_PORT> {
public:
    using FAKE_PORT::FAKE_PORT;
    bool init_lock_devices() override { return r.done("INIT_LOCK_DEVICES"); }
    bool set_active_device(u32 dev, u32) override { return r.answer("SET_ACTIVE_DEVICE", dev, {}, 1) != 0; }
    SCX_OPEN* first_open() const override { return nullptr; }
    bool unlock_devices(bool) override { return r.done("UNLOCK_DEVICES"); }
    bool intosc_bypass(bool on) override { return r.done("INTOSC_BYPASS", FAKE_ALL, on ? "on" : "off"); }
    void set_two_pass(bool) override { r.note("SET_TWO_PASS"); }
    // Both parameters are ignored and the u32 behind the pointer is not written. The answer is
    // converted to signed, so scripting 0xFFFFFFFF makes the call return -1.
    i32 program(u32, u32*) override { return static_cast<i32>(r.counted("PROGRAM")); }
    bool end(u32 dev) override { return r.done("END", dev); }
};

// Per-position steps answer 1 for success whatever the work count is; script 0 for a position to
// make it fail there.
class FAKE_ZELMAE : public FAKE_PORT<DORV_ZELMAE_PORT> {
public:
    using FAKE_PORT::FAKE_PORT;
    bool set_active_device(u32 dev, u32) override { return r.answer("SET_ACTIVE_DEVICE", dev, {}, 1) != 0; }
    bool init(u32 p) override { return r.done("INIT", p); }
    u32 read_silicon_id(u32 p) override { return r.one("READ_SILICON_ID", p); }
    u32 erase(u32 p) override { return r.one("ERASE", p); }
    u32 blank_check(u32 p) override { return r.one("BLANK_CHECK", p); }
    u32 program(u32 p) override { return r.one("PROGRAM", p); }
    u32 exam(u32 p) override { return r.one("EXAM", p); }
    u32 verify(u32 p) override { return r.one("VERIFY", p); }
    // Logged as MARGIN_VERIFY, without the "PROGRAM_" of the method name.
    u32 program_margin_verify(u32 p) override { return r.one("MARGIN_VERIFY", p); }
    u32 secure(u32 p) override { return r.one("SECURE", p); }
    bool unlock_devices(bool) override { return r.done("UNLOCK_DEVICES"); }
    bool end(u32 dev) override { return r.done("END", dev); }
};

// Init and erase answer success or failure, while the other operations answer a count taken from
// the work. A position at or beyond that count answers 0 even when steps succeed.
class FAKE_ZELMII : public FAKE_PORT<DORV_ZELMII_PORT> {
public:
    using FAKE_PORT::FAKE_PORT;
    bool init(u32 dev) override { return r.done("INIT", dev); }
    bool erase(u32 dev) override { return r.done("ERASE", dev); }
    u32 exam(u32 dev) override { return r.counted("EXAM", dev); }
    u32 blank_check(u32 dev) override { return r.counted("BLANK_CHECK", dev); }
    u32 program(u32 dev) override { return r.counted("PROGRAM", dev); }
    u32 verify(u32 dev, DORV_ZELMII_VERIFY_PASS pass) override
    {
        // The pass is logged as its number, so each verify pass can be scripted and found in the
        // log on its own.
        return r.counted("VERIFY", dev, std::to_string(static_cast<u32>(pass)));
    }
    u32 secure(u32 dev) override { return r.counted("SECURE", dev); }
    bool is_automotive(u32 p) override { return r.answer("IS_AUTOMOTIVE", p, {}, 0) != 0; }
    bool unlock_devices(bool) override { return r.done("UNLOCK_DEVICES"); }
    bool end(u32 dev) override { return r.done("END", dev); }
};

class FAKE_CPLD : public FAKE_PORT<DORV_CPLD_PORT> {
public:
    using FAKE_PORT::FAKE_PORT;
    bool init(u32 dev) override { return r.done("INIT", dev); }
    bool erase(u32 dev) override { return r.done("ERASE", dev); }
    u32 exam(u32 dev) override { return r.counted("EXAM", dev); }
    u32 blank_check(u32 dev) override { return r.counted("BLANK_CHECK", dev); }
    u32 program(u32 dev) override { return r.counted("PROGRAM", dev); }
    u32 verify(u32 dev) override { return r.counted("VERIFY", dev); }
    bool unlock_devices(bool) override { return r.done("UNLOCK_DEVICES"); }
    bool end(u32 dev) override { return r.done("END", dev); }
};

// The counting steps follow the work, but the silicon id read answers 1 for any position when
// steps succeed.
class FAKE_VANQ1 : public FAKE_PORT<DORV_VANQ1_PORT> {
public:
    using FAKE_PORT::FAKE_PORT;
    bool set_active_device(u32 dev, u32) override { return r.answer("SET_ACTIVE_DEVICE", dev, {}, 1) != 0; }
    // Defaults to no whatever steps_succeed says, while state_flag() below follows it.
    bool probe_answers_vanq2() override { return r.answer("PROBE_ANSWERS", FAKE_ALL, {}, 0) != 0; }
    bool state_flag() override { return r.done("STATE_FLAG"); }
    bool request_hardware() override { return r.done("REQUEST_HARDWARE"); }
    u32 read_silicon_id(u32 dev) override { return r.one("READ_SILICON_ID", dev); }
    u32 exam(u32 dev) override { return r.counted("EXAM", dev); }
    u32 blank_check(u32 dev) override { return r.counted("BLANK_CHECK", dev); }
    u32 program(u32 dev) override { return r.counted("PROGRAM", dev); }
    u32 verify(u32 dev) override { return r.counted("VERIFY", dev); }
    bool release_hardware() override { return r.done("RELEASE_HARDWARE"); }
    bool unlock_devices(bool) override { return r.done("UNLOCK_DEVICES"); }
};

class FAKE_ASHCOMBE : public FAKE_PORT<DORV_ASHCOMBE_PORT> {
public:
    using FAKE_PORT::FAKE_PORT;
    bool init(u32 dev) override { return r.done("INIT", dev); }
    bool erase(u32 dev) override { return r.done("ERASE", dev); }
    u32 blank_check(u32 dev) override { return r.counted("BLANK_CHECK", dev); }
    u32 program(u32 dev) override { return r.counted("PROGRAM", dev); }
    u32 exam(u32 dev) override { return r.counted("EXAM", dev); }
    u32 verify(u32 dev) override { return r.counted("VERIFY", dev); }
    bool unlock_devices(bool) override { return r.done("UNLOCK_DEVICES"); }
    bool end(u32 dev) override { return r.done("END", dev); }
};

// Its operations answer bools, so the work count affects only work() here and not the result of a
// step.
class FAKE_ACTIVE_SERIAL : public FAKE_PORT<DORV_ACTIVE_SERIAL_PORT> {
public:
    using FAKE_PORT::FAKE_PORT;
    bool init(u32 dev) override { return r.done("INIT", dev); }
    bool erase(u32 dev) override { return r.done("ERASE", dev); }
    bool exam(u32 dev) override { return r.done("EXAM", dev); }
    bool blank_check(u32 dev) override { return r.done("BLANK_CHECK", dev); }
    bool program(u32 dev) override { return r.done("PROGRAM", dev); }
    bool verify(u32 dev) override { return r.done("VERIFY", dev); }
    bool end(u32 dev) override { return r.done("END", dev); }
    bool unlock_devices(bool) override { return r.done("UNLOCK_DEVICES"); }
    SCX_OPEN* first_open() const override { return nullptr; }
    // This and the other register facts are logged with an "AS_" prefix and answer 0 unless
    // scripted; only register_setup() follows steps_succeed.
    bool four_byte_addressing() override { return r.answer("AS_FOUR_BYTE_ADDRESSING", FAKE_ALL, {}, 0) != 0; }
    bool uses_bank_register() override { return r.answer("AS_USES_BANK_REGISTER", FAKE_ALL, {}, 0) != 0; }
    bool register_setup() override { return r.done("AS_REGISTER_SETUP"); }
    // Only the low 8 bits of the scripted answer survive: 0x1FF comes back as 0xFF.
    u8 store_protection_mask() override { return static_cast<u8>(r.answer("AS_STORE_PROTECTION_MASK", FAKE_ALL, {}, 0)); }
    u8 status_value() override { return static_cast<u8>(r.answer("AS_STATUS_VALUE", FAKE_ALL, {}, 0)); }
};

// exam() answers a position, not a count, so its 0 means success at the first position and
// NO_DEVICE means failure. A script that uses 0 for a failed exam would say the opposite.
class FAKE_MOSSGRAVE : public FAKE_PORT<DORV_MOSSGRAVE_PORT> {
public:
    using FAKE_PORT::FAKE_PORT;
    bool init(u32 dev) override { return r.done("INIT", dev); }
    bool program_ekp_activation(u32 dev) override { return r.done("PROGRAM_EKP_ACTIVATION", dev); }
    void check_icb_backup() override { r.note("CHECK_ICB_BACKUP"); }
    bool check_pof_speedmode() override { return r.answer("CHECK_POF_SPEEDMODE", FAKE_ALL, {}, 0) != 0; }
    bool load_speedmode_image(u32 dev) override { return r.done("LOAD_SPEEDMODE_IMAGE", dev); }
    // The operation bits choose the fallback through work_at but are not part of the entry, so a
    // scripted answer applies to every operation on that device.
    bool check_active_device_op(u32 op_bits, u32 dev, u32, u32) override
    {
        return r.answer("CHECK_ACTIVE_DEVICE_OP", dev, {}, r.work_of(op_bits, dev) != 0 ? 1 : 0) != 0;
    }
    bool erase(u32 dev) override { return r.done("ERASE", dev); }
    bool blank_check(u32 dev) override { return r.done("BLANK_CHECK", dev); }
    bool program_block(u32 dev, u32 first, u32 last) override
    {
        // The block range becomes the argument: blocks 0 to 3 of device 1 log
        // "PROGRAM_BLOCK@1(0-3)" after the family name.
        return r.done("PROGRAM_BLOCK", dev, std::to_string(first) + "-" + std::to_string(last));
    }
    bool verify(u32 dev, DORV_MOSSGRAVE_VERIFY_PASS pass) override
    {
        return r.done("VERIFY", dev, std::to_string(static_cast<u32>(pass)));
    }
    // The first position, or no device when steps fail.
    u32 exam(u32 dev) override { return r.answer("EXAM", dev, {}, r.steps_succeed() ? 0 : NO_DEVICE); }
    bool select_active_devices(u32 p) override { return r.done("SELECT_ACTIVE_DEVICES", p); }
    // The state passed in is logged only when it is bad, as "(failed)", and does not influence the
    // returned value.
    bool step_elements(bool ok, u32 dev) override { return r.done("STEP_ELEMENTS", dev, ok ? "" : "failed"); }
    bool end(u32 dev) override { return r.done("END", dev); }
};

// Device selection answers a count here, not a bool as in the other fakes.
class FAKE_GRD_ASHCOMBE : public FAKE_PORT<DORV_GRD_ASHCOMBE_PORT> {
public:
    using FAKE_PORT::FAKE_PORT;
    u32 set_active_device(u32 dev, u32 op_mask, bool) override
    {
        // Falls back to the work for the asked operations even when steps fail, so devices stay
        // selected in a run where the steps themselves do not succeed.
        return r.answer("SET_ACTIVE_DEVICE", dev, {}, r.work_of(op_mask, dev));
    }
    bool open_chain_probe() override { return r.done("OPEN_CHAIN_PROBE"); }
    void close_chain_probe() override { r.note("CLOSE_CHAIN_PROBE"); }
    u32 read_idcode_sld(u32 dev) override { return r.counted("READ_IDCODE_SLD", dev); }
    bool check_pof_device_match(u32 dev) override { return r.done("CHECK_POF_DEVICE_MATCH", dev); }
    u32 read_silicon_id(u32 dev) override { return r.counted("READ_SILICON_ID", dev); }
    void set_pass(DORV_GRD_ASHCOMBE_PASS pass) override
    {
        // The pass is only logged; later steps answer the same in every pass unless on_call
        // changes the script.
        r.note("SET_PASS", FAKE_ALL, std::to_string(static_cast<u32>(pass)));
    }
    bool erase(u32 dev) override { return r.done("ERASE", dev); }
    u32 blank_check(u32 dev) override { return r.counted("BLANK_CHECK", dev); }
    u32 program(u32 dev) override { return r.counted("PROGRAM", dev); }
    u32 exam(u32 dev) override { return r.counted("EXAM", dev); }
    u32 verify(u32 dev) override { return r.counted("VERIFY", dev); }
    bool end(u32 dev) override { return r.done("END", dev); }
};

class FAKE_SOFT_CPU_FLASH : public FAKE_PORT<DORV_SOFT_CPU_FLASH_PORT> {
public:
    using FAKE_PORT::FAKE_PORT;
    bool do_ufp(PGM_CHAIN_ELEMENT* element, bool go_ahead) override
    {
        // The position is read from the element, which therefore must not be null. A call made
        // after an earlier failure shows as "(after_failure)".
        return r.done("DO_UFP", element->m_chain_position, go_ahead ? "" : "after_failure");
    }
};

class FAKE_SFL : public FAKE_PORT<DORV_SFL_PORT> {
public:
    using FAKE_PORT::FAKE_PORT;
    // The element list is ignored and not logged.
    bool check_flash_devices(const std::vector<PGM_CHAIN_ELEMENT*>*) override { return r.done("CHECK_FLASH_DEVICES"); }
    std::string read_flash_name(u32 dev) override { return r.text("READ_FLASH_NAME", dev); }
    bool init(u32 dev) override { return r.done("INIT", dev); }
    bool erase(u32 dev) override { return r.done("ERASE", dev); }
    u32 exam(u32 dev) override { return r.counted("EXAM", dev); }
    u32 blank_check(u32 dev) override { return r.counted("BLANK_CHECK", dev); }
    u32 program(u32 dev) override { return r.counted("PROGRAM", dev); }
    u32 verify(u32 dev) override { return r.counted("VERIFY", dev); }
    bool end(u32 dev) override { return r.done("END", dev); }
};

// Steps answer 1 for each position independently of the work count, as the active total does by
// default.
class FAKE_QPFL : public FAKE_PORT<DORV_QPFL_PORT> {
public:
    using FAKE_PORT::FAKE_PORT;
    bool set_active_device(u32 dev, u32) override { return r.answer("SET_ACTIVE_DEVICE", dev, {}, 1) != 0; }
    u32 get_total_active() override { return r.answer("TOTAL_ACTIVE", FAKE_ALL, {}, 1); }
    bool init(u32 dev) override { return r.done("INIT", dev); }
    u32 erase(u32 dev) override { return r.one("ERASE", dev); }
    u32 exam(u32 dev) override { return r.one("EXAM", dev); }
    // Switching on logs "(on)" and switching off logs the bare name, so entries_of() with the bare
    // name finds both.
    void set_on_chip_verify(bool on) override { r.note("SET_ON_CHIP_VERIFY", FAKE_ALL, on ? "on" : ""); }
    u32 blank_check(u32 dev) override { return r.one("BLANK_CHECK", dev); }
    u32 program(u32 dev) override { return r.one("PROGRAM", dev); }
    u32 verify(u32 dev) override { return r.one("VERIFY", dev); }
    void release_node(u32 dev) override { r.note("RELEASE_NODE", dev); }
};

class FAKE_NPFL : public FAKE_PORT<DORV_NPFL_PORT> {
public:
    using FAKE_PORT::FAKE_PORT;
    // The base class leaves positions() to the fake; the recorder logs it and lists one position
    // per unit of work.
    std::vector<u32> positions() override { return r.positions(); }
    bool init(u32 dev) override { return r.done("INIT", dev); }
    bool erase(u32 dev, bool program_also) override { return r.done("ERASE", dev, program_also ? "program_also" : ""); }
    bool verify_nand(u32 dev, bool verify, bool examine) override
    {
        // One method serves three operations. The verify flag wins if both flags are set, and
        // neither flag means a blank check.
        return r.done("VERIFY_NAND", dev, verify ? "verify" : examine ? "examine" : "blank_check");
    }
    bool program(u32 dev) override { return r.done("PROGRAM", dev); }
    bool end(u32 dev) override { return r.done("END", dev); }
};

// Program and verify each serve two passes and log which one ran, so the erase pass and the blank
// check can be told from the real operations.
class FAKE_PFL : public FAKE_PORT<DORV_PFL_PORT> {
public:
    using FAKE_PORT::FAKE_PORT;
    std::vector<u32> positions() override { return r.positions(); }
    bool init(u32 p) override { return r.done("INIT", p); }
    u32 program(u32 p, bool program_pass) override
    {
        return r.counted("PROGRAM", p, program_pass ? "program_pass" : "erase_pass");
    }
    // Answers 1 on success without looking at the work count, unlike program() and verify().
    u32 exam(u32 p) override { return r.one("EXAM", p); }
    u32 verify(u32 p, bool verify_pass) override { return r.counted("VERIFY", p, verify_pass ? "verify_pass" : "blank_check"); }
    bool end(u32 p) override { return r.done("END", p); }
};

// Works by position with plain success or failure, so one scripted position can fail while the
// others go on.
class FAKE_PR : public FAKE_PORT<DORV_PR_PORT> {
public:
    using FAKE_PORT::FAKE_PORT;
    std::vector<u32> positions() override { return r.positions(); }
    bool init(u32 p) override { return r.done("INIT", p); }
    bool program(u32 p) override { return r.done("PROGRAM", p); }
    bool release_node(u32 p) override { return r.done("RELEASE_NODE", p); }
};

class FAKE_EKP : public FAKE_PORT<DORV_EKP_PORT> {
public:
    using FAKE_PORT::FAKE_PORT;
    u32 program(u32 dev) override { return r.counted("PROGRAM", dev); }
    bool end(u32 dev) override { return r.done("END", dev); }
    bool unlock_devices(bool) override { return r.done("UNLOCK_DEVICES"); }
};

// Every device family: the fakes take whatever the test puts in the chain.
inline bool any_device_family(u32) { return true; }

// Registers a factory under the port type that the fake derives from, so the drive gets it
// wherever it asks for that family.
template <typename FAKE>
void set_fake(DORV_DRIVE_FAMILIES& families, DRIVE_SCRIPT& script)
{
    using PORT = typename FAKE::PORT_TYPE;
    // The script is captured by reference and each call of the factory makes a new fake, so a
    // family may appear with several "+" entries in one run. The filter accepts every device.
    families.set<PORT>([&script](const DORV_DRIVE_CONTEXT& context) { return std::make_unique<FAKE>(script, context); },
                       &any_device_family);
}

// Fakes for the families listed (all of them by default).
inline DORV_DRIVE_FAMILIES stand_in_families(DRIVE_SCRIPT& script, std::vector<DORV_DRIVE_FAMILY_ID> ids = {})
{
    // Walks the numeric values from 0 to COUNT - 1, which relies on the enumerators being
    // consecutive and COUNT being last.
    if (ids.empty())
        for (u32 i = 0; i < static_cast<u32>(DORV_DRIVE_FAMILY_ID::COUNT); ++i)
            ids.push_back(static_cast<DORV_DRIVE_FAMILY_ID>(i));
    DORV_DRIVE_FAMILIES families;
    for (DORV_DRIVE_FAMILY_ID id : ids) {
        // A new family needs its own case here. Without one, its id falls through the switch and
        // the family is left out of the set with no error.
        switch (id) {
        case DORV_DRIVE_FAMILY_ID::UNIFIED: set_fake<FAKE_UNIFIED>(families, script); break;
        case DORV_DRIVE_FAMILY_ID::ZELMS: set_fake<FAKE_ZELMS>(families, script); break;
        case DORV_DRIVE_FAMILY_ID::SRAM: set_fake<FAKE_SRAM>(families, script); break;
        case DORV_DRIVE_FAMILY_ID::ZELMAE: set_fake<FAKE_ZELMAE>(families, script); break;
        case DORV_DRIVE_FAMILY_ID::ZELMII: set_fake<FAKE_ZELMII>(families, script); break;
        case DORV_DRIVE_FAMILY_ID::CPLD: set_fake<FAKE_CPLD>(families, script); break;
        case DORV_DRIVE_FAMILY_ID::VANQ1: set_fake<FAKE_VANQ1>(families, script); break;
        case DORV_DRIVE_FAMILY_ID::ASHCOMBE: set_fake<FAKE_ASHCOMBE>(families, script); break;
        case DORV_DRIVE_FAMILY_ID::ACTIVE_SERIAL: set_fake<FAKE_ACTIVE_SERIAL>(families, script); break;
        case DORV_DRIVE_FAMILY_ID::MOSSGRAVE: set_fake<FAKE_MOSSGRAVE>(families, script); break;
        case DORV_DRIVE_FAMILY_ID::GRD_ASHCOMBE: set_fake<FAKE_GRD_ASHCOMBE>(families, script); break;
        case DORV_DRIVE_FAMILY_ID::SOFT_CPU_FLASH: set_fake<FAKE_SOFT_CPU_FLASH>(families, script); break;
        case DORV_DRIVE_FAMILY_ID::SFL: set_fake<FAKE_SFL>(families, script); break;
        case DORV_DRIVE_FAMILY_ID::QPFL: set_fake<FAKE_QPFL>(families, script); break;
        case DORV_DRIVE_FAMILY_ID::NPFL: set_fake<FAKE_NPFL>(families, script); break;
        case DORV_DRIVE_FAMILY_ID::PFL: set_fake<FAKE_PFL>(families, script); break;
        case DORV_DRIVE_FAMILY_ID::PR: set_fake<FAKE_PR>(families, script); break;
        case DORV_DRIVE_FAMILY_ID::EKP: set_fake<FAKE_EKP>(families, script); break;
        case DORV_DRIVE_FAMILY_ID::COUNT: break;
        }
    }
    return families;
}

// A board with hardware id 7 and a programmer that uses it; every test case starts
// from the process's initial progress and settings.
struct ENGAGE_BENCH {
    // Used both for registering the board and in attach(), so the two have to agree on it.
    static constexpr u32 HARDWARE_ID = 7;

    // Takes device names in chain order; several names give a chain of several parts.
    explicit ENGAGE_BENCH(const std::vector<std::string>& devices = {"GEN-X8"})
    {
        PGMDEV_DEV_INFO_MANAGER::install();
        dorv_progress_reset_for_tests();
        cfg_reset();
        // The part number goes into the top four bits of the id: the first three devices get
        // 0x0E008EFF, 0x1E008EFF and 0x2E008EFF. The shift leaves room for 16 different ids; a
        // 17th device would repeat the first.
        u32 part = 0;
        for (const std::string& name : devices)
            board.add_basic_device(name.c_str(), 8, 0x0E008EFFu + (part++ << 28));
        // Registered after the devices have been added, so the hardware is first visible with its
        // full chain.
        registration = std::make_unique<SCX_HARDWARE_REGISTRATION>(HARDWARE_ID, "USB-Vextor [USB-0]", board);
    }
    ~ENGAGE_BENCH()
    {
        // Settings and progress are shared by the whole process, so they are reset here as well
        // and later tests that do not use this bench start clean.
        cfg_reset();
        dorv_progress_reset_for_tests();
    }

    bool attach(DORV_PROGRAMMER& programmer) { return programmer.set_hardware(HARDWARE_ID); }

    // Declared before the registration: members are destroyed in reverse order, so the
    // registration goes away while the board still exists.
    VB_BOARD board;
    std::unique_ptr<SCX_HARDWARE_REGISTRATION> registration;
};

// One engage case with recording fakes for every family: the bench, the script
// the fakes answer from, the recorder and the programmer. Set the script (and
// the bench's hardware) up, then attach.
struct STAND_IN_ENGAGE {
    // Steps succeed here, but the work counts still start at 0, so a test has to set work for each
    // family it wants the drive to use.
    explicit STAND_IN_ENGAGE(bool record_debug = false, const std::vector<std::string>& devices = {"GEN-X8"})
        : bench(devices), families(stand_in_families(script)), recorder(record_debug)
    {
        // The rig's families do the work they count unless a test scripts otherwise.
        script.steps_succeed = true;
    }

    // Gives the programmer the bench's hardware and the fakes.
    bool attach()
    {
        // Hands over a pointer to the member, not a copy, so the programmer depends on this object
        // for its families.
        programmer.set_drive_families(&families);
        return bench.attach(programmer);
    }

    ENGAGE_BENCH bench;
    // Must stay above families, whose initializer stores references to it; members are built in
    // declaration order, whatever the order in the constructor.
    DRIVE_SCRIPT script;
    const DORV_DRIVE_FAMILIES families;
    MESSAGE_RECORDER recorder;
    // Declared last and so destroyed first, while the families, the script and the board it was
    // given are still alive.
    DORV_PROGRAMMER programmer;
};
