#pragma once
// Recording stand-ins for the family algorithms of the per-family drive, and a small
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

inline const char* drive_call_name(DORV_DRIVE_CALL call)
{
    static constexpr const char* names[] = {
        "INIT", "READ_SILICON_ID", "ERASE", "EXAM", "BLANK_CHECK", "PROGRAM", "VERIFY", "MARGIN_VERIFY", "SECURE",
        "END", "SET_ACTIVE_DEVICE", "UNLOCK_DEVICES", "REQUEST_HARDWARE", "RELEASE_HARDWARE", "REBUILD_ELEMENTS",
        "STAGE", "REMOVE_ELEMENTS", "JAM_ROAD", "BLANK_CHECK_REQUESTED", "PROGRAM_OR_EXAMINE", "END_ADAPTER",
        "INIT_LOCK_DEVICES", "INTOSC_BYPASS", "SET_TWO_PASS", "IS_AUTOMOTIVE", "PROBE_ANSWERS", "STATE_FLAG",
        "PROGRAM_EKP_ACTIVATION", "CHECK_ICB_BACKUP", "CHECK_POF_SPEEDMODE", "LOAD_SPEEDMODE_IMAGE",
        "CHECK_ACTIVE_DEVICE_OP", "PROGRAM_BLOCK", "SELECT_ACTIVE_DEVICES", "STEP_ELEMENTS", "OPEN_CHAIN_PROBE",
        "CLOSE_CHAIN_PROBE", "READ_IDCODE_SLD", "CHECK_POF_DEVICE_MATCH", "SET_PASS", "HAS_UFP_CHILD", "DO_UFP",
        "CHECK_FLASH_DEVICES", "READ_FLASH_NAME", "SET_ON_CHIP_VERIFY", "TOTAL_ACTIVE", "RELEASE_NODE", "POSITIONS",
        "POSITION", "AS_FOUR_BYTE_ADDRESSING", "AS_USES_BANK_REGISTER", "AS_REGISTER_SETUP",
        "AS_STORE_PROTECTION_MASK", "AS_STATUS_VALUE",
    };
    const u32 i = static_cast<u32>(call);
    return i < std::size(names) ? names[i] : "?";
}

// What every stand-in shares: the log of calls in order, the work each family has,
// and scripted answers.
//   log entries: "+SRAM" (made), "SRAM.PROGRAM", "UNIFIED.STAGE(8)", "ZELMII.VERIFY@0(15)" (dev given; a shown for STAGE, SET_PASS and a nonzero VERIFY)
//   answers: key "SRAM.PROGRAM" (any call of that name) or the exact log entry.
struct DRIVE_SCRIPT {
    std::vector<std::string> log;
    std::map<std::string, u32> work;          // family name -> work count (any op, all devices); default 0
    std::function<u32(const std::string& family, u32 op_mask, u32 dev)> work_at;  // per-device work (optional)
    std::map<std::string, u32> answers;
    std::map<std::string, std::string> texts;  // text answers, key "SFL.READ_FLASH_NAME"
    std::function<void(const std::string& entry)> on_call;  // runs before answering (e.g. to stop)

    // Families whose calls the log keeps; empty = all.
    std::vector<std::string> families_in_log() const
    {
        std::vector<std::string> out;
        for (const std::string& e : log) {
            std::string family = e[0] == '+' ? e.substr(1) : e.substr(0, e.find('.'));
            if (out.empty() || out.back() != family)
                out.push_back(family);
        }
        return out;
    }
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
        for (const std::string& e : log)
            if (e == "+" + family || e.rfind(family + ".", 0) == 0)
                out.push_back(e);
        return out;
    }
    std::vector<std::string> entries_after(std::size_t index) const
    {
        return {log.begin() + static_cast<long>(std::min(index, log.size())), log.end()};
    }
    std::size_t index_of(const std::string& entry) const
    {
        for (std::size_t i = 0; i < log.size(); ++i)
            if (log[i] == entry)
                return i;
        return log.size();
    }
};

class STAND_IN_FAMILY : public DORV_DRIVE_FAMILY {
public:
    STAND_IN_FAMILY(std::string name, DRIVE_SCRIPT& script) : m_name(std::move(name)), m_script(script)
    {
        m_script.log.push_back("+" + m_name);
    }

    u32 work(u32 op_mask, u32 dev) override
    {
        if (m_script.work_at)
            return m_script.work_at(m_name, op_mask, dev);
        const auto it = m_script.work.find(m_name);
        const u32 n = it == m_script.work.end() ? 0 : it->second;
        return dev == DORV_DRIVE_ALL ? n : (dev < n ? 1 : 0);
    }

    u32 call(DORV_DRIVE_CALL what, u32 dev, u32 a, u32 b) override
    {
        (void)b;
        const std::string call_name = m_name + "." + drive_call_name(what);
        std::string entry = call_name;
        if (dev != DORV_DRIVE_ALL)
            entry += "@" + std::to_string(dev);
        if (what == DORV_DRIVE_CALL::STAGE || what == DORV_DRIVE_CALL::SET_PASS ||
            (what == DORV_DRIVE_CALL::VERIFY && a != 0))
            entry += "(" + std::to_string(a) + ")";
        m_script.log.push_back(entry);
        if (m_script.on_call)
            m_script.on_call(entry);
        if (auto it = m_script.answers.find(entry); it != m_script.answers.end())
            return it->second;
        if (auto it = m_script.answers.find(call_name); it != m_script.answers.end())
            return it->second;
        return default_answer(what, dev);
    }

    std::string text(DORV_DRIVE_CALL what, u32 dev) override
    {
        const std::string entry = m_name + "." + drive_call_name(what);
        m_script.log.push_back(entry + "@" + std::to_string(dev));
        const auto it = m_script.texts.find(entry);
        return it == m_script.texts.end() ? std::string() : it->second;
    }

private:
    u32 default_answer(DORV_DRIVE_CALL what, u32 dev)
    {
        switch (what) {
        case DORV_DRIVE_CALL::PROBE_ANSWERS:
        case DORV_DRIVE_CALL::CHECK_POF_SPEEDMODE:
        case DORV_DRIVE_CALL::BLANK_CHECK_REQUESTED:
        case DORV_DRIVE_CALL::IS_AUTOMOTIVE:
        case DORV_DRIVE_CALL::AS_FOUR_BYTE_ADDRESSING:
        case DORV_DRIVE_CALL::AS_USES_BANK_REGISTER:
        case DORV_DRIVE_CALL::HAS_UFP_CHILD:
            return 0;
        case DORV_DRIVE_CALL::EXAM:
            return m_name == "MOSSGRAVE" ? 0 : work(~0u, dev);
        case DORV_DRIVE_CALL::POSITION:
            return dev;
        case DORV_DRIVE_CALL::POSITIONS:
            return work(~0u, DORV_DRIVE_ALL);
        case DORV_DRIVE_CALL::STAGE:
        case DORV_DRIVE_CALL::TOTAL_ACTIVE:
        case DORV_DRIVE_CALL::READ_SILICON_ID:
            return 1;
        default: {
            const u32 n = work(~0u, dev);
            return n == 0 ? 1 : n;
        }
        }
    }

    std::string m_name;
    DRIVE_SCRIPT& m_script;
};

// Makers of stand-ins for the families listed (all of them by default).
inline DORV_DRIVE_FAMILIES stand_in_families(DRIVE_SCRIPT& script, std::vector<DORV_DRIVE_FAMILY_ID> ids = {})
{
    if (ids.empty())
        for (u32 i = 0; i < static_cast<u32>(DORV_DRIVE_FAMILY_ID::COUNT); ++i)
            ids.push_back(static_cast<DORV_DRIVE_FAMILY_ID>(i));
    DORV_DRIVE_FAMILIES families;
    for (DORV_DRIVE_FAMILY_ID id : ids) {
        families.set(id, [&script, id](const DORV_DRIVE_CONTEXT&) -> std::unique_ptr<DORV_DRIVE_FAMILY> {
            return std::make_unique<STAND_IN_FAMILY>(dorv_drive_family_name(id), script);
        });
    }
    return families;
}

// A board with hardware id 7 and a programmer that uses it; every test case starts
// from the process's initial progress and settings.
struct ENGAGE_BENCH {
    static constexpr u32 HARDWARE_ID = 7;

    explicit ENGAGE_BENCH(const std::vector<std::string>& devices = {"GEN-X8"})
    {
        PGMDEV_DEV_INFO_MANAGER::install();
        dorv_progress_reset_for_tests();
        cfg_reset();
        u32 part = 0;
        for (const std::string& name : devices)
            board.add_basic_device(name.c_str(), 8, 0x0E008EFFu + (part++ << 28));
        registration = std::make_unique<SCX_HARDWARE_REGISTRATION>(HARDWARE_ID, "USB-Vextor [USB-0]", board);
    }
    ~ENGAGE_BENCH()
    {
        cfg_reset();
        dorv_progress_reset_for_tests();
    }

    bool attach(DORV_PROGRAMMER& programmer) { return programmer.set_hardware(HARDWARE_ID); }

    VB_BOARD board;
    std::unique_ptr<SCX_HARDWARE_REGISTRATION> registration;
};

// One engage case with recording stand-ins for every family: the bench, the script
// the stand-ins answer from, the recorder and the programmer. Set the script (and
// the bench's hardware) up, then attach.
struct STAND_IN_ENGAGE {
    explicit STAND_IN_ENGAGE(bool record_debug = false, const std::vector<std::string>& devices = {"GEN-X8"})
        : bench(devices), families(stand_in_families(script)), recorder(record_debug)
    {
    }

    // Gives the programmer the bench's hardware and the stand-ins.
    bool attach()
    {
        programmer.set_drive_families(&families);
        return bench.attach(programmer);
    }

    ENGAGE_BENCH bench;
    DRIVE_SCRIPT script;
    const DORV_DRIVE_FAMILIES families;
    MESSAGE_RECORDER recorder;
    DORV_PROGRAMMER programmer;
};
