#pragma once
// Manual access to a whole JTAG chain: open it under a client name, list every TAP
// (dummy positions included, flagged), close it.
#include "prog_jtagapi/japi_info.h"
#include "scan_client/scan_client.h"

#include <string>

class JAPI_MANUAL {
public:
    JAPI_MANUAL(const char* client_name, SCX_CHAIN* chain);
    ~JAPI_MANUAL();  // closes the chain when still open
    JAPI_MANUAL(const JAPI_MANUAL&) = delete;
    JAPI_MANUAL& operator=(const JAPI_MANUAL&) = delete;

    // Locks the chain, opens it whole (JTAG) and unlocks it again; false on a client
    // error (see last_error).
    bool open_chain();
    // Closes the whole-chain handle (nothing when not open).
    void close_chain();
    bool is_open() const { return m_open != nullptr; }
    SCX_OPEN* open_handle() const { return m_open; }

    // Every TAP in chain order; *tap_count TAPs, *real_count of them real devices.
    // Null when the chain is not open or the read fails. Free with free_chain_info.
    JAPI_INFO* get_chain_info(u32* tap_count, u32* real_count);
    static void free_chain_info(JAPI_INFO* info);

    SCX_ERROR last_error() const { return m_last_error; }

private:
    std::string m_client_name;
    SCX_CHAIN* m_chain;
    SCX_OPEN* m_open = nullptr;
    SCX_ERROR m_last_error = SCX_OK;
};
