#pragma once
// A board registered as hardware for the duration of one test.
#include "scan_client/scan_client.h"
#include "virtual_board/vb_board.h"

#include <gtest/gtest.h>

#include <memory>

class SCX_TEST_BOARD {
public:
    explicit SCX_TEST_BOARD(const char* name = "USB-Vextor [USB-0]", u32 features = 0) : m_name(name), m_features(features) {}
    // Every test leaves the board without open handles and locks.
    ~SCX_TEST_BOARD() { EXPECT_TRUE(board.sessions().idle()) << board.sessions().describe(); }

    VB_BOARD board;

    // Registers the board (after the devices were added) and finds its record.
    SCX_CHAIN* chain()
    {
        if (!m_registration) {
            m_registration = std::make_unique<SCX_HARDWARE_REGISTRATION>(id(), m_name, board, m_features);
            EXPECT_EQ(scx_find_hardware(id(), &record, 0), SCX_OK);
        }
        return record.chain;
    }
    u32 id() const { return 4242; }

    SCX_OPEN* open(u32 position, const char* client = "Test Programmer")
    {
        SCX_OPEN* h = nullptr;
        EXPECT_EQ(scx_open_device(chain(), position, &h, nullptr, 0, client), SCX_OK);
        return h;
    }
    SCX_OPEN* open_chain(u32 type = SCX_CHAIN_JTAG)
    {
        SCX_OPEN* h = nullptr;
        EXPECT_EQ(scx_open_entire_device_chain(chain(), &h, type, "Test Programmer"), SCX_OK);
        return h;
    }

    SCX_HARDWARE record{};

private:
    const char* m_name;
    u32 m_features;
    std::unique_ptr<SCX_HARDWARE_REGISTRATION> m_registration;
};

// Closes handles at scope end.
struct SCX_HANDLE_CLOSER {
    SCX_OPEN* h;
    ~SCX_HANDLE_CLOSER() { scx_close_device(h); }
};
