#pragma once
// engage on a virtual board with one element whose file is a JAM byte-code program:
// the board, its registration as hardware 7, a programmer holding it with a progress
// recorder, and the element (device ZLV-V24) with the program as its bit field.
#include "jbc_builder.h"
#include "support/message_recorder.h"
#include "support/posted_messages.h"

#include "base_general/gen_clock.h"
#include "base_settings/cfg_settings.h"
#include "engine/dorv_messages.h"
#include "engine/dorv_programmer.h"
#include "engine/dorv_progress.h"
#include "jam_player/dorv_jbi_runners.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_programming_mode.h"
#include "scan_client/scan_client.h"
#include "virtual_board/vb_board.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

class PLAYER_ROAD_TEST : public ::testing::Test {
protected:
    static constexpr u32 HARDWARE_ID = 7;
    static constexpr const char* DEVICE = "ZLV-V24";


    void SetUp() override
    {
        PGMDEV_DEV_INFO_MANAGER::install();
        cfg_reset();
        dorv_progress_reset_for_tests();
        jam_runners_reset_for_tests();
        s_percents.clear();
        s_done_chains = 0;
        s_stop_at_first_progress = nullptr;
        s_advance_at_end = nullptr;
    }

    void TearDown() override
    {
        cfg_reset();
        dorv_progress_reset_for_tests();
        jam_runners_reset_for_tests();
        s_stop_at_first_progress = nullptr;
        s_advance_at_end = nullptr;
    }

    // Registers the board (after its devices are added) and attaches the programmer.
    void attach()
    {
        m_registration = std::make_unique<SCX_HARDWARE_REGISTRATION>(HARDWARE_ID, "USB-Vextor [USB-0]", board);
        ASSERT_TRUE(programmer.set_hardware(HARDWARE_ID));
        programmer.set_progress_func(&on_percent);
        programmer.set_programming_done_device_chain_callback(&on_done);
    }

    // The element's file: the image as its bit field under a path with the extension.
    void give_program(const std::vector<u8>& image, u32 jam_device_type = 0, const std::string& path = "design.jbc")
    {
        auto bitfield = std::make_unique<PGMIO_BITFIELD>(path);
        bitfield->set_data(image, static_cast<u64>(image.size()) * 8);
        if (jam_device_type != 0)
            bitfield->set_option(PGMIO_BITFIELD::OPT_JAM_DEVICE_TYPE, jam_device_type);
        element()->set_bitfield(std::move(bitfield));
        element()->m_file_path = FIO_PATH("/tmp/" + path);
    }

    PGM_CHAIN_ELEMENT* element() { return chain[0]; }

    bool engage(u32 mask, PGM_PROGRAMMING_MODE mode = PGM_JTAG)
    {
        element()->set_operation_mask(mask);
        messages.clear();
        s_percents.clear();
        return programmer.engage(mode, chain.get(), false, nullptr);
    }

    // What the operation posted between its start and end messages (both checked).
    std::vector<POSTED> posted() const { return posted_between_start_and_end(messages); }

    static POSTED status(const std::string& text) { return {209005, MSG_POST_INFO, "Programming status: " + text}; }
    static POSTED succeeded() { return {209011, MSG_POST_INFO, "Successfully performed operation(s)"}; }
    static POSTED cancelled() { return {209028, MSG_POST_INFO, "Operation canceled"}; }
    static POSTED processing_error(const std::string& text)
    {
        return {209004, MSG_POST_ERROR, "Programming error: " + text};
    }

    static void on_percent(unsigned int percent)
    {
        s_percents.push_back(percent);
        if (s_stop_at_first_progress != nullptr) {
            s_stop_at_first_progress->set_user_stop(true);
            s_stop_at_first_progress = nullptr;
        }
        // An action that lasts: the clock moves on when the runner reports its end.
        if (percent == 100 && s_advance_at_end != nullptr)
            s_advance_at_end->advance(ACTION_LENGTH);
    }
    static void on_done(std::vector<PGM_CHAIN_ELEMENT*>) { ++s_done_chains; }

    // The highest percentage reported before the final 100.
    static unsigned int highest_before_end()
    {
        unsigned int highest = 0;
        for (size_t i = 0; i + 1 < s_percents.size(); ++i)
            highest = std::max(highest, s_percents[i]);
        return highest;
    }

    inline static std::vector<unsigned int> s_percents;
    inline static int s_done_chains = 0;
    inline static DORV_PROGRAMMER* s_stop_at_first_progress = nullptr;
    static constexpr std::chrono::seconds ACTION_LENGTH{3};
    inline static GEN_MANUAL_CLOCK* s_advance_at_end = nullptr;

    GEN_MANUAL_CLOCK clock;
    GEN_SCOPED_CLOCK use_clock{clock};
    VB_BOARD board;
    MESSAGE_RECORDER messages{true};
    DORV_PROGRAMMER programmer;
    PGM_CHAIN chain{DEVICE};

private:
    std::unique_ptr<SCX_HARDWARE_REGISTRATION> m_registration;
};
