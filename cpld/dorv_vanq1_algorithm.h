#pragma once
// DORV_VANQ1_ALGORITHM: programs, blank-checks, verifies and examines the one VANQ1
// configuration EPROM (family 25) seated in a programming adapter's socket. Every
// device access is a one-letter parameter of the JTAG client's chain handle, which
// the adapter turns into socket activity; the adapter's pin steps come from the
// element's parameter record, which stands in for its pin table while the hardware
// is held. Messages always name device 1.
#include "engine/dorv_adapter.h"
#include "engine/dorv_algorithm.h"
#include "prog_fileio/pgmio_adapter_pin_table.h"
#include "prog_fileio/pgmio_vanq1_info.h"

#include <memory>
#include <optional>
#include <vector>

class DORV_JTAG_CHAIN;

class DORV_VANQ1_ALGORITHM : public DORV_ALGORITHM {
public:
    // The VANQ2 device a VANQ1 socket may hold instead.
    static constexpr const char* VANQ2_DEVICE = "VQ2-C64";

    DORV_VANQ1_ALGORITHM(DORV_PROGRAMMER* owner, std::vector<PGM_CHAIN_ELEMENT*>* chain, SCX_CHAIN* chain_handle);
    ~DORV_VANQ1_ALGORITHM() override;

    // The probe: a one-element VANQ2 chain whose quiet CPLD init is tried, then its
    // devices closed. True when a VANQ2 answered.
    bool probe_answers_vanq2();
    // Whether the element takes part (the operation record's active bit).
    bool state_flag() const { return m_op.active(); }

    u32 init(u32 device = ALL_DEVICES) override;
    u32 read_silicon_id(u32 device = ALL_DEVICES) override;
    u32 erase(u32) override { return 0; }
    u32 program(u32 device = ALL_DEVICES) override;
    u32 blank_check(u32 device = ALL_DEVICES) override;
    u32 verify(u32 device = ALL_DEVICES) override;
    u32 exam(u32 device = ALL_DEVICES) override;
    u32 secure(u32) override { return 0; }
    bool status_check(u32) override { return false; }
    bool end(u32 device = ALL_DEVICES) override;
    bool request_hardware(const SCX_CLAIM* claims = nullptr, u32 claim_count = 0, u32 tap_position = 0) override;
    bool release_hardware() override;
    bool set_active_device(u32 device, u32 op_mask) override;
    void reset_active_device() override { set_active_device(ALL_DEVICES, ALL_OPERATIONS); }

private:
    bool pin_step(u32 step, u32 value);
    // Reads every address with data into its read words (under the program-verify
    // masks), ANDed with the verify masks.
    // Asks the adapter for the words of table t at address under masks (one a word).
    bool request_read(u32 address, const PGMIO_VANQ1_TABLE& t, const std::vector<u32>& masks);
    bool read_pass(u32 step, u32 value);
    // The element's image as word tables.
    bool build_tree();
    // Sets up the erased-words adjustment when it applies; the undo puts the bit back.
    bool adjust_erased_words();
    void undo_adjustment();
    u32 mismatches() const;
    // A failed step after init: the parameter record back and the hardware released.
    u32 fail();
    void restore_record();
    void reset_progress() { set_percent_complete(0); }

    PGM_CHAIN_ELEMENT* m_element = nullptr;
    DORV_ALG_OP_MASK m_op;
    const PGMIO_VANQ1_INFO* m_info = nullptr;
    PGMIO_VANQ1_TREE m_tree;
    std::unique_ptr<DORV_ADAPTER> m_adapter;
    // The element's pin tables before the parameter record took their place.
    std::optional<PGM_ELEMENT_RUNTIME_INFO> m_saved_record;
    bool m_hardware_held = false;
    bool m_adjusted = false;
};
