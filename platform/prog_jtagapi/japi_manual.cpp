/*
 * Opens a whole chain under one client handle and copies its TAP table into records for the
 * caller. open_chain holds the chain lock only during the open; get_chain_info needs the handle
 * open, and its result belongs to the caller. Client errors stay in m_last_error.
 */
#include "prog_jtagapi/japi_manual.h"

#include <cstring>
#include <vector>

namespace {
constexpr u32 LOCK_TIMEOUT_MS = 10000;
}

JAPI_MANUAL::JAPI_MANUAL(const char* client_name, SCX_CHAIN* chain)
    : m_client_name(client_name ? client_name : ""), m_chain(chain)
{
}

JAPI_MANUAL::~JAPI_MANUAL() { close_chain(); }

bool JAPI_MANUAL::open_chain()
{
    if (m_open) return true;
    m_last_error = scx_lock_chain(m_chain, LOCK_TIMEOUT_MS);
    if (m_last_error != SCX_OK) return false;
    m_last_error = scx_open_entire_device_chain(m_chain, &m_open, SCX_CHAIN_JTAG, m_client_name.c_str());
    // The unlock runs whether or not the open worked. The open's error takes precedence, and a
    // failed unlock alone also closes the handle.
    const SCX_ERROR unlock = scx_unlock_chain(m_chain);
    if (m_last_error == SCX_OK) m_last_error = unlock;
    if (m_last_error != SCX_OK) {
        scx_close_device(m_open);
        m_open = nullptr;
        return false;
    }
    return true;
}

void JAPI_MANUAL::close_chain()
{
    if (!m_open) return;
    scx_close_device(m_open);
    m_open = nullptr;
}

JAPI_INFO* JAPI_MANUAL::get_chain_info(u32* tap_count, u32* real_count)
{
    if (tap_count) *tap_count = 0;
    if (real_count) *real_count = 0;
    // m_last_error is not touched here, so null together with SCX_OK can mean the chain is not
    // open.
    if (!m_open) return nullptr;
    u32 n = 0;
    // The first call asks for the count alone, so SCX_ERR_BUFFER_NEEDED is an expected answer.
    m_last_error = scx_read_tap_table(m_chain, &n, nullptr);
    if (m_last_error != SCX_OK && m_last_error != SCX_ERR_BUFFER_NEEDED) return nullptr;
    std::vector<SCX_TAP_INFO> taps(n);
    if (n != 0) {
        m_last_error = scx_read_tap_table(m_chain, &n, taps.data());
        if (m_last_error != SCX_OK) return nullptr;
    }
    m_last_error = SCX_OK;
    // An empty chain gets one zeroed record, so null still means failure.
    auto* info = new JAPI_INFO[n == 0 ? 1 : n];
    std::memset(info, 0, sizeof(JAPI_INFO) * (n == 0 ? 1 : n));
    u32 real = 0;
    for (u32 i = 0; i < n; ++i) {
        info[i].idcode = taps[i].id;
        info[i].ir_length = taps[i].ir_length;
        info[i].name = taps[i].name;
        info[i].tap_index = i;
        info[i].device_position = taps[i].position;
        info[i].dummy = taps[i].dummy ? 1 : 0;
        real += taps[i].dummy ? 0 : 1;
    }
    if (tap_count) *tap_count = n;
    if (real_count) *real_count = real;
    return info;
}

void JAPI_MANUAL::free_chain_info(JAPI_INFO* info) { delete[] info; }
