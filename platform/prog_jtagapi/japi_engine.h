#pragma once
// A batched JTAG engine over the scan client: per chain element one queued
// instruction and one DR access; a send shifts the whole chain once, elements without
// a queued access in BYPASS. Set-up elements are opened (and locked) by
// open_scx_devices; their positions are device positions of the chain.
//
// What the values mean here:
//  - send_instruction(clocks, keep_capture): one IR scan of the elements with a queued
//    instruction, then `clocks` Run-Test/Idle clocks; the IR capture is not kept.
//  - send_dr(clocks): one DR scan of the elements with a DR access, then `clocks`
//    Run-Test/Idle clocks. Reads are deferred: they hold their bits after flush.
//  - pack style 2: everything is queued; flush is the one round trip.
// Errors of the calls that queue are kept and returned by the next flush (the first).
// Bound buffers are used in place (never copied); a bound read buffer must live until
// the flush.
#include "base_types/base_types.h"
#include "scan_client/scan_client.h"
#include "scan_client/scx_scoped_lock.h"

#include <string>
#include <vector>

class JAPI_ENGINE {
public:
    static constexpr u32 ALL = ~0u;

    JAPI_ENGINE(const char* description, SCX_CHAIN* chain, u32 n_elements, u32 pack_style = 2);
    ~JAPI_ENGINE();  // closes every device still open
    JAPI_ENGINE(const JAPI_ENGINE&) = delete;
    JAPI_ENGINE& operator=(const JAPI_ENGINE&) = delete;

    // Forgets the queued instruction and DR access (and bindings) of one element or all.
    void reset(u32 position = ALL);
    // The element takes part in this engine's work (opened by open_scx_devices).
    // claim_type 0: no instruction claims.
    void setup_element(u32 position, u32 family, u32 claim_type = 0);
    // Opens and locks the set-up elements not yet open (one position or ALL).
    SCX_ERROR open_scx_devices(u32 position = ALL);
    void close_scx_devices(u32 position = ALL);
    bool is_possibly_active(u32 position) const;
    bool is_open(u32 position) const;

    void set_instruction(u32 position, u32 ir_bits, u32 code);
    // A DR access of max(write, read, capture) bits in the engine's own buffers; the
    // read buffer receives max(read, capture) captured bits.
    void set_dr_access(u32 write_bits, u32 read_bits, u32 capture_bits, u32 position, u32 reserved = 0);
    u8* get_element_write_dr_data(u32 position);
    const u8* get_element_read_dr_data(u32 position) const;
    // Binds a caller's buffer as the element's DR write (read) data of `bits` bits;
    // (0, null) unbinds.
    void set_dr_write_access_ptr(u32 position, u32 bits, const u8* data);
    void set_dr_read_access_ptr(u32 position, u32 bits, u8* data);

    SCX_ERROR send_instruction(u32 rti_clocks, bool keep_capture);
    SCX_ERROR send_dr(u32 rti_clocks);
    SCX_ERROR delay(u32 microseconds);
    SCX_ERROR flush();

    // The handle of an element (null unless open) and the one delays go out on.
    SCX_OPEN* open_of(u32 position) const;
    SCX_OPEN* delay_open() const { return any_open(); }
    // A run of one element's scans, idle clocks and waits (send_dr and delay of an
    // engine whose only DR access is that element's, on the handle delays use) as scan
    // lists: the same calls as one by one, fewer client calls. A step that fails keeps
    // its error for the next flush and the run goes on after it, as the calls would
    // (a failed scan's idle clocks are not sent, as send_dr sends none).
    SCX_ERROR send_steps(u32 position, const std::vector<SCX_SCAN_STEP>& steps);

    const std::string& description() const { return m_description; }
    // Client calls made (queueing and flushes), for the benchmarks.
    u64 client_calls() const { return m_client_calls; }

private:
    struct ELEMENT {
        bool set_up = false;
        u32 family = 0;
        SCX_OPEN* open = nullptr;
        SCX_SCOPED_LOCK lock;  // of open, given back once before the close
        bool has_instruction = false;
        u32 ir_bits = 0;
        u32 code = 0;
        u32 dr_bits = 0;
        u32 read_bits = 0;
        std::vector<u8> write_own, read_own;
        const u8* write_ptr = nullptr;
        u32 write_ptr_bits = 0;
        u8* read_ptr = nullptr;
        u32 read_ptr_bits = 0;
    };

    SCX_OPEN* any_open() const;
    SCX_ERROR keep(SCX_ERROR error);

    std::string m_description;
    SCX_CHAIN* m_chain;
    u32 m_pack_style;
    std::vector<ELEMENT> m_elements;
    SCX_ERROR m_pending = SCX_OK;
    u64 m_client_calls = 0;
    // Scratch arrays of one send, kept to avoid allocation per scan.
    std::vector<SCX_OPEN*> m_opens;
    std::vector<u32> m_values, m_lengths, m_write_lengths, m_read_lengths, m_zero;
    std::vector<const u8*> m_write_data;
    std::vector<u8*> m_read_data;
};
