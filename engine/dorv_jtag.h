#pragma once
// DORV_JTAG_CHAIN: the IR and DR scans of the JTAG families over the devices an
// algorithm has opened through the JTAG client.
// - Multi-device forms take the operation records of the algorithm that scans now
//   (set_mask) and scan every active element, in chain order, in one client call.
//   Their bit-array vectors (and the per-device pointers of the loops) are indexed by
//   chain position; their handle arrays are in active-element order, as lock_devices
//   fills the algorithm's open slots.
// - Single-device forms scan one open device.
// Every client error is reported once through DORV_ALGORITHM::report_jtag_error and
// makes the scan return false; the run-test-idle clocks of a failed scan are not sent.
#include "base_types/base_types.h"
#include "engine/dorv_alg_op_mask.h"
#include "engine/dorv_scan_list.h"

#include <boost/container/small_vector.hpp>

#include <vector>

class PGM_BIT_ARRAY;
class PGM_CHAIN_ELEMENT;
struct SCX_BIT_RUN;
struct SCX_OPEN;

class DORV_JTAG_CHAIN {
public:
    // Longest instruction register the scans pack into one value.
    static constexpr u32 MAX_IR_BITS = 32;

    explicit DORV_JTAG_CHAIN(const std::vector<PGM_CHAIN_ELEMENT*>& chain);
    DORV_JTAG_CHAIN(const DORV_JTAG_CHAIN& other) = default;
    // Internal error "assignment not allowed".
    DORV_JTAG_CHAIN& operator=(const DORV_JTAG_CHAIN& other);
    virtual ~DORV_JTAG_CHAIN();

    PGM_CHAIN_ELEMENT* operator[](int i) const;
    u32 size() const;
    const std::vector<PGM_CHAIN_ELEMENT*>& device_chain() const { return *m_chain; }

    // rti: run-test-idle clocks after the scan, 0 = none. The unnamed u32 arguments
    // are not used.

    // One IR scan: irs[position] of every active element. captured (may be null)
    // receives the captured IR of the first active device. IRs are at most 32 bits.
    virtual bool load_ir(const std::vector<const PGM_BIT_ARRAY*>& irs, u32, SCX_OPEN** opens, u32 rti,
                         u32* captured);
    virtual bool load_ir(const PGM_BIT_ARRAY& ir, u32, SCX_OPEN* open, u32 rti);
    virtual bool load_ir(u32 n_bits, const u8* bits, u32, SCX_OPEN* open, u32 rti);

    virtual bool load_dr(const std::vector<const PGM_BIT_ARRAY*>& drs, u32, SCX_OPEN** opens, u32 rti);
    virtual bool load_dr(const PGM_BIT_ARRAY& dr, u32, SCX_OPEN* open, u32 rti);
    // load_dr of the vector, then a wait of `delay_us` on opens[0]: a programmed word and
    // its program time, sent as one list.
    bool load_dr_then_wait(const std::vector<const PGM_BIT_ARRAY*>& drs, SCX_OPEN** opens, u32 delay_us);
    // Words of a program loop that gives its lock back and takes it again before each word,
    // gathered into one list. start_relocked_words finds the active devices' registers in
    // `drs` (false where none can be scanned so: no active device, handle or register);
    // add_relocked_word then adds the relock of opens[0] (timeout_ms, pack_style), a DR scan
    // of the devices with the bits their registers hold now (copied) and a wait of delay_us.
    // run_relocked_words sends them: false on the first failure (posted), with `lock_held`
    // false when that failure was a relock (its lock is given back then).
    bool start_relocked_words(const std::vector<const PGM_BIT_ARRAY*>& drs, SCX_OPEN** opens);
    void add_relocked_word(u32 timeout_ms, u32 pack_style, u32 delay_us);
    bool run_relocked_words(SCX_OPEN* open, bool& lock_held);
    // Sends n_bits in chunks of max_bits (0 = all at once) as one continued DR shift.
    virtual bool load_dr(u32 n_bits, const u8* bits, u32, SCX_OPEN* open, u32 rti, u32 max_bits);
    // The same for n_bits from bit `from` of the runs taken back to back: the bits are
    // shifted from where they lie.
    virtual bool load_dr(const std::vector<SCX_BIT_RUN>& runs, u64 from, u32 n_bits, SCX_OPEN* open, u32 rti,
                         u32 max_bits);

    // The flag is not used.
    virtual bool read_dr(const std::vector<PGM_BIT_ARRAY*>& drs, bool, u32, SCX_OPEN** opens, u32 rti);
    virtual bool read_dr(PGM_BIT_ARRAY& dr, bool, u32, SCX_OPEN* open, u32 rti);
    virtual bool read_dr(u32 n_bits, u8* out, bool, u32, SCX_OPEN* open, u32 rti);

    // count DR reads of n_bits from every active device, one flush, then for each
    // device (out by chain position) the last n_bits - drop_bits bits of every record
    // (the first drop_bits shifted out are a status the caller does not keep), packed
    // one after another from bit 0 of its output. The reads and their idle clocks go out
    // as scan lists.
    virtual bool read_dr_loop(u8** out, u8 n_bits, SCX_OPEN** opens, u32 count, u32 drop_bits);
    // Writes record 0 and then count passes of repeated DR writes (each retried until
    // the device reports ready), from per-device data (by chain position) of
    // ceil(n_bits / 8) bytes per record; the last pass shifts the last record again.
    virtual bool load_dr_loop(const u8** data, u8 n_bits, SCX_OPEN** opens, u32 count, u32 rti);

    // Writes the in arrays and captures into the out arrays (lengths from the in arrays).
    virtual bool swap_dr(const std::vector<const PGM_BIT_ARRAY*>& in, const std::vector<PGM_BIT_ARRAY*>& out, u32,
                         SCX_OPEN** opens, u32 rti);
    virtual bool swap_dr(const PGM_BIT_ARRAY& in, PGM_BIT_ARRAY& out, u32, SCX_OPEN* open, u32 rti);
    virtual bool swap_dr(u32 n_bits, const u8* in, u8* out, u32, SCX_OPEN* open, u32 rti);

    // The bypass padding around one device, kept for the algorithms.
    virtual void set_padding(u32 devices_after, u32 ir_bits_after, u32 devices_before, u32 ir_bits_before);
    // ~0: all four become 0; else the devices and IR bits before and after the index.
    virtual void set_padding(u32 device_index);
    virtual void get_padding(u32& devices_after, u32& ir_bits_after, u32& devices_before,
                             u32& ir_bits_before) const;
    // The operation records of the algorithm that scans now (indexed by chain position).
    virtual void set_mask(DORV_ALG_OP_MASK* mask);
    // Waits time microseconds on the open device.
    virtual bool jtag_delay(u32 time, SCX_OPEN* open);

    DORV_ALG_OP_MASK* get_mask() const { return m_mask; }

private:
    // Chain positions of the active elements, in chain order; held inline (no heap
    // allocation per scan for the usual chains).
    using POSITIONS = boost::container::small_vector<u32, 8>;
    POSITIONS active_positions() const;
    // The multi-device DR scan: writes the in arrays (when write), captures into the
    // out arrays (when out is not empty); lengths from the in arrays.
    bool scan_dr(const std::vector<const PGM_BIT_ARRAY*>& in, const std::vector<PGM_BIT_ARRAY*>& out,
                 SCX_OPEN** opens, u32 rti, bool write);
    // The active devices' registers in `drs`, into m_word_bits and m_word_lengths: false
    // where one is missing.
    bool find_word_registers(const std::vector<const PGM_BIT_ARRAY*>& drs, const POSITIONS& positions);

    const std::vector<PGM_CHAIN_ELEMENT*>* m_chain;
    DORV_ALG_OP_MASK* m_mask = nullptr;
    u32 m_flag = 0;
    u32 m_devices_after = 0;
    u32 m_ir_bits_after = 0;
    u32 m_devices_before = 0;
    u32 m_ir_bits_before = 0;
    u32 m_last = 3;
    DORV_SCAN_LIST m_list;  // kept between loops: no allocation per chunk
    // The registers of a word of several devices, and the handles of the relocked words.
    std::vector<const u8*> m_word_bits;
    std::vector<u32> m_word_lengths;
    SCX_OPEN** m_word_opens = nullptr;
};
