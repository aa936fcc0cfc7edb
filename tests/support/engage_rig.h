#pragma once
// What the engage rigs share: a board, a programmer on the board's hardware, the
// chain of the devices added, and what the host sees of one engage call: messages,
// progress, result. A rig adds its devices and files.
#include "engine/dorv_programmer.h"
#include "engine/dorv_progress.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_programming_mode.h"
#include "scan_client/scan_client.h"
#include "support/chain_files.h"
#include "support/message_recorder.h"
#include "support/posted_messages.h"
#include "virtual_board/vb_board.h"

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class ENGAGE_RIG {
public:
    ENGAGE_RIG(const ENGAGE_RIG&) = delete;
    ENGAGE_RIG& operator=(const ENGAGE_RIG&) = delete;

    PGM_CHAIN& chain()
    {
        if (!m_chain)
            m_chain = std::make_unique<PGM_CHAIN>(m_devices);
        return *m_chain;
    }
    // The host reads each element's file before it hands the chain over.
    bool load_files() { return CHAIN_FILES::load(chain()); }
    std::vector<std::string> texts_between() const { return texts_without_start_and_end(recorder); }

    VB_BOARD board;
    DORV_PROGRAMMER programmer;
    MESSAGE_RECORDER recorder{true};
    std::vector<u32> progress;
    std::function<void(u32)> on_progress;

protected:
    ENGAGE_RIG()
    {
        PGMDEV_DEV_INFO_MANAGER::install();
        dorv_progress_reset_for_tests();
    }
    ~ENGAGE_RIG()
    {
        if (s_running == this)
            s_running = nullptr;
    }

    // Registers the board's hardware under the next id of next_id on first use (each
    // rig kind counts its own ids) and puts the programmer on it.
    SCX_CHAIN* attach_hardware(std::atomic<u32>& next_id, const char* name, u32 features = 0)
    {
        if (!m_hardware) {
            m_hardware = std::make_unique<SCX_HARDWARE_REGISTRATION>(next_id++, name, board, features);
            if (!programmer.set_hardware(m_hardware->id()))
                throw std::runtime_error("set_hardware failed");
            programmer.set_progress_func(&report_progress);
        }
        return m_hardware->chain();
    }
    // Reads the files first when load is set (a refused file gives false), then engages
    // with this rig taking the progress.
    bool engage_chain(PGM_PROGRAMMING_MODE mode, bool load, unsigned long* status)
    {
        if (load && !load_files())
            return false;
        s_running = this;
        const bool result = programmer.engage(mode, chain().get(), false, status);
        s_running = nullptr;
        return result;
    }
    void take_progress(bool on) { s_running = on ? this : nullptr; }

    std::vector<std::string> m_devices;
    std::unique_ptr<PGM_CHAIN> m_chain;
    std::unique_ptr<SCX_HARDWARE_REGISTRATION> m_hardware;

private:
    static void report_progress(unsigned int percent)
    {
        if (s_running == nullptr)
            return;
        s_running->progress.push_back(percent);
        if (s_running->on_progress)
            s_running->on_progress(percent);
    }

    inline static ENGAGE_RIG* s_running = nullptr;
};
