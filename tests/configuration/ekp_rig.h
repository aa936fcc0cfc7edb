#pragma once
// A board with an FPGA whose key store takes design security keys, the key file
// (key and fuse bits, volatile or not, tamper request) written in our programming-file
// format, and what the host sees of one engage call.
#include "base_settings/cfg_settings.h"
#include "engine/dorv_programmer.h"
#include "engine/dorv_progress.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "scan_client/scan_client.h"
#include "support/message_recorder.h"
#include "virtual_board/fixtures/vb_key_store_params.h"
#include "virtual_board/vb_board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

inline std::atomic<u32> g_ekp_next_hardware_id{7500};

struct KEY_FILE {
    bool volatile_key = true;
    bool tamper = false;
    u32 tck_hz = 10000000;
    u32 operations = PGM_OP_PROGRAM;
    u8 seed = 1;
};

class EKP_RIG {
public:
    // Devices beside the key FPGA: each puts its devices on the board and names the
    // ones the host describes (make_chain with no count takes them).
    using NEIGHBOURS = std::function<void(VB_BOARD&, std::vector<std::string>&)>;

    explicit EKP_RIG(const std::string& device, const NEIGHBOURS& before = {}, const NEIGHBOURS& after = {})
        : m_device(device)
    {
        PGMDEV_DEV_INFO_MANAGER::install();
        dorv_progress_reset_for_tests();
        fpga = std::make_unique<VB_FPGA_SRAM_MODEL>(vb_key_fpga_params(device));
        store = std::make_unique<VB_KEY_STORE>(vb_key_store_params(device));
        fpga->attach_key_store(store.get());
        if (before)
            before(board, m_names);
        board.add_device(*fpga);
        m_names.push_back(device);
        if (after)
            after(board, m_names);
        board.set_pin_listener(store.get());
    }
    ~EKP_RIG()
    {
        if (!m_path.empty())
            std::remove(m_path.c_str());
    }

    static std::vector<u8> key_of(u8 seed)
    {
        std::vector<u8> key(32);
        for (u32 i = 0; i < key.size(); ++i)
            key[i] = static_cast<u8>(0x5A ^ (seed * 37 + i * 11));
        return key;
    }
    static constexpr u8 FUSES = 0x0B;

    void write_file(const KEY_FILE& k)
    {
        PGMIO_PROGRAMMING_FILE file;
        file.device_name = m_device;
        file.operation_mask = PGM_OP_PROGRAM;
        file.options["key_programming"] = 1;
        file.options["key_flags"] = k.volatile_key ? 1 : 0;
        file.options["jam_device_type"] = k.tamper ? 0x80 : 0;
        file.options["tck_freq"] = k.tck_hz;
        file.add_bits_section(PGMIO_PROGRAMMING_FILE::SECTION_KEY, key_of(k.seed), 256);
        file.add_bits_section(PGMIO_PROGRAMMING_FILE::SECTION_FUSE, {FUSES}, 4);
        m_path = (std::filesystem::temp_directory_path() /
                  fmt::format("ekp_{}_{}.pgf", ::getpid(), g_ekp_next_hardware_id.load()))
                     .string();
        ASSERT_TRUE(file.write(FIO_PATH(m_path)));
        for (u32 i = 0; i < chain.size(); ++i) {
            PGM_CHAIN_ELEMENT* element = chain[i];
            // Only the key devices take the file; neighbours stay as they are.
            if (element->get_name() != m_device)
                continue;
            element->m_file_path = FIO_PATH(m_path);
            ASSERT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(element, false, nullptr, true,
                                                                PGMIO_CONFIG_SCHEME_DEFAULT, 0, false, 0));
            element->set_operation_mask(k.operations);
        }
    }

    bool engage()
    {
        attach_hardware();
        return programmer.engage(PGM_JTAG, chain.get(), false, nullptr);
    }
    // Registers the board as the programmer's hardware (engage does it first).
    void attach_hardware()
    {
        if (!m_hardware) {
            m_hardware = std::make_unique<SCX_HARDWARE_REGISTRATION>(g_ekp_next_hardware_id++, "USB-Vextor [KEY]", board);
            if (!programmer.set_hardware(m_hardware->id()))
                throw std::runtime_error("set_hardware failed");
        }
    }

    std::vector<std::string> texts_between() const
    {
        std::vector<std::string> t = recorder.texts();
        if (!t.empty() && t.front().rfind("Started Programmer operation at ", 0) == 0)
            t.erase(t.begin());
        if (!t.empty() && t.back().rfind("Ended Programmer operation at ", 0) == 0)
            t.pop_back();
        return t;
    }
    // Every value the cable was given for a parameter, in order.
    std::vector<u32> parameter_values(const std::string& name)
    {
        std::vector<u32> values;
        for (const auto& [n, v] : board.parameters().history())
            if (n == name)
                values.push_back(v);
        return values;
    }
    bool has_text(const std::string& text) const
    {
        const auto t = texts_between();
        return std::find(t.begin(), t.end(), text) != t.end();
    }

    CFG_SCOPED_RESET settings;
    VB_BOARD board;
    std::unique_ptr<VB_FPGA_SRAM_MODEL> fpga;
    std::unique_ptr<VB_KEY_STORE> store;
    DORV_PROGRAMMER programmer;
    MESSAGE_RECORDER recorder{true};
    PGM_CHAIN chain{std::vector<std::string>{}};

    void make_chain(u32 n = 1) { chain = PGM_CHAIN(std::vector<std::string>(n, m_device)); }
    // The key FPGA and the neighbours the host describes.
    void make_chain_with_neighbours() { chain = PGM_CHAIN(m_names); }

private:
    std::string m_device;
    std::vector<std::string> m_names;
    std::string m_path;
    std::unique_ptr<SCX_HARDWARE_REGISTRATION> m_hardware;
};
