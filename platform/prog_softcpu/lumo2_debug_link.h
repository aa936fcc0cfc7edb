#pragma once
// The way to a soft processor's debug node through the debug-hub library: opens the
// hub of the device and the node, locks it, queues node traffic (halt, run, reset,
// status, memory bursts, waits) and runs it at `flush`. The destructor gives the
// processor back to its own program when it was stopped, unlocks and closes the node
// and closes the hub, whatever happened before.
#include "base_types/base_types.h"
#include "debughub_api/sld_api.h"
#include "debughub_api/sld_capture_scope.h"

#include <optional>
#include <string>
#include <vector>

class LUMO2_DEBUG_LINK {
public:
    // Debug node of the soft processor.
    static constexpr u32 NODE_ID = 36;
    static constexpr u32 STATUS_HALTED = 0x1, STATUS_LOADED = 0x4, STATUS_REJECTED = 0x8;

    LUMO2_DEBUG_LINK() = default;
    ~LUMO2_DEBUG_LINK();
    LUMO2_DEBUG_LINK(const LUMO2_DEBUG_LINK&) = delete;
    LUMO2_DEBUG_LINK& operator=(const LUMO2_DEBUG_LINK&) = delete;

    enum class OPEN_RESULT { OK, NO_HARDWARE, NO_DEVICE, NO_PROCESSOR, ERROR };
    // cable: the hardware name, optionally with " on <server>" and " [<port>]".
    OPEN_RESULT open(const std::string& cable, u32 device, u32 processor);

    // Queued traffic (runs at flush). Buffers must live until the flush; reads still
    // pending when flush returns (it failed) or when the link goes are never written.
    void halt() { instruction(INS_HALT); }
    void run() { instruction(INS_RUN); }
    void reset() { instruction(INS_RESET); }
    void read_status(u32* status);
    void write_memory(u32 address, const u8* data, u32 n_bytes);
    void read_memory(u32 address, u8* data, u32 n_bytes);
    void delay_us(u32 microseconds);
    // Runs the queue; false on the first error (kept for error()).
    bool flush();

    // The processor was stopped by us (the destructor resets it).
    void note_stopped() { m_stopped = true; }

    // The first error: code, the call and its text.
    SLD_RESULT error_code() const { return m_error; }
    const std::string& error_where() const { return m_where; }
    const std::string& error_text() const { return m_error_text; }
    bool failed() const { return m_error != SLD_OK; }
    u64 flushes() const { return m_flushes; }

private:
    enum : u32 { INS_STATUS = 1, INS_HALT = 2, INS_RUN = 3, INS_RESET = 4, INS_ADDRESS = 5, INS_WRITE = 6, INS_READ = 7 };
    void instruction(u32 ins);
    bool check(SLD_RESULT r, const char* where);
    void set_address(u32 address);
    void cover_reads();

    std::string m_hardware;
    u32 m_hub = 0;
    u32 m_node = 0;
    bool m_locked = false;
    bool m_stopped = false;
    SLD_RESULT m_error = SLD_OK;
    std::string m_where, m_error_text;
    u64 m_flushes = 0;
    // Address words of queued bursts (stable storage until the flush).
    std::vector<std::vector<u8>> m_words;
    // Covers the reads queued into callers' buffers since the last flush.
    std::optional<SLD_CAPTURE_SCOPE> m_reads;
};
