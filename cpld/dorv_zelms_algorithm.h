#pragma once
// DORV_ZELMS_ALGORITHM: programs, verifies, blank-checks, examines and secures the
// ZELMS CPLDs (families 48 and 45). In JTAG mode the programming-file library writes
// a JAM byte-code file for the chain and the JAM player runs it. In in-socket mode the
// one device seated in a programming adapter is driven pin by pin through the
// adapter's command queue: the adapter is identified, the socket powered, the silicon
// ID and the device's own timing read from the device, then the device is
// bulk-erased, programmed row by row, blank-checked, verified and secured. The
// operation driver calls the steps below directly; they hide, and do not override,
// the base's steps of the same names.
#include "cpld/dorv_zelms_commands.h"
#include "engine/dorv_adapter.h"
#include "engine/dorv_alg_op_mask.h"
#include "engine/dorv_jtag_algorithm.h"
#include "prog_fileio/pgm_zelms_image.h"
#include "prog_fileio/pgm_zelms_records.h"
#include "prog_fileio/pgmio_adapter_mapping.h"

#include <array>
#include <memory>
#include <optional>
#include <vector>

class DORV_JTAG_CHAIN;
class PGM_CHAIN_ELEMENT;

class DORV_ZELMS_ALGORITHM : public DORV_JTAG_ALGORITHM {
public:
    static constexpr u32 FAMILY_ZELM7000S = 48;
    static constexpr u32 FAMILY_ZELM7000A = 45;
    // Tprogram in tenths of a millisecond by the timing code's low five bits.
    static constexpr std::array<u32, 32> PROGRAM_TIMES = {20,  40,  60,  80,  100, 120,  140,  160,
                                                          180, 200, 220, 240, 260, 280,  300,  340,
                                                          360, 380, 400, 440, 480, 520,  560,  600,
                                                          660, 720, 800, 900, 1000, 1300, 1600, 2000};
    // Terase in milliseconds by bits 7:5 of the timing code.
    static constexpr std::array<u32, 8> ERASE_TIMES = {10, 20, 30, 40, 60, 100, 200, 500};

    DORV_ZELMS_ALGORITHM(DORV_PROGRAMMER* owner, DORV_JTAG_CHAIN* chain, SCX_CHAIN* hardware_chain);
    ~DORV_ZELMS_ALGORITHM() override;

    bool set_active_device(u32 device_index, u32 op_mask) override;

    // --- in-socket road, in the driver's order --------------------------------
    bool init();
    bool erase();
    // Asked by bit 0x40 of the first byte of the first element's operation record.
    bool blank_check_requested() const;
    bool program();
    // false: the blank check; true: the read pass of verify.
    bool program_or_examine(bool verify_read);
    bool verify();
    // Asked by bit 0x10 of the second byte: every row read back and handed to the
    // element as its "Programmer" image, in the file's layout.
    bool examine();
    bool secure();
    // The driver's closing steps: the adapter manager ended (once per begin of init)
    // and the hardware released when init took it.
    void end_adapter_manager();
    bool release_socket();

    // --- JTAG road (dorv_zelms_jam.cpp) ----------------------------------------
    bool program_examine_jam();
    bool program_with_jam(std::vector<PGM_CHAIN_ELEMENT*>& chain, bool examine, u32 examined_position,
                          bool blank_check, u32 mask, PGM_CHAIN_ELEMENT* export_element);

    // --- helpers ----------------------------------------------------------------
    bool read_silicon_id();
    bool check_silicon_id(const std::vector<u32>& values);
    bool select_timing();
    // The 8-bit value of column c in a row's 80 read words.
    u32 column_value(const u32* words, u32 column) const;
    // Forces the device's security-indicator bit on in the examined security record.
    void check_sbi_bit();
    void apply_security_regions();
    bool compare_rows();

    // The element the in-socket road works on (null when the chain has none).
    PGM_CHAIN_ELEMENT* element() const { return m_element; }
    const DORV_ALG_OP_MASK& op_record() const { return m_op; }
    u32 vcc() const { return m_vcc; }
    u32 vpp() const { return m_vpp; }
    u32 tprogram_ms() const { return m_tprogram; }
    u32 terase_ms() const { return m_terase; }
    u32 pulse_ms() const { return m_pulse; }
    u32 current_row() const { return m_current_row; }
    // The words the last read pass took from the device, per row.
    const std::vector<std::vector<u32>>& read_rows() const { return m_read; }

private:
    bool family_ok(const PGM_CHAIN_ELEMENT* element) const;
    // The device's records and the rows of the element's file; false (posted) when
    // the device has no records or the file does not fit.
    bool load_device_data();
    // Voltages (Vcc, b, c, d) through the adapter after a flush.
    bool write_voltages(u32 vcc, u32 b, u32 c, u32 d);
    // Drives the serial inputs to 0, clocks 120 SCK and waits a millisecond.
    bool idle_serial_inputs();
    // r × 100 / rows through the owner, then the stop flag; false when stopped.
    bool row_progress(u32 row, u32 rows);
    void reset_row_progress();
    u32 voltage_word(u32 k) const;

    DORV_JTAG_CHAIN* m_chain = nullptr;       // as given (each base keeps its own use)
    DORV_JTAG_CHAIN* m_jtag_road_chain = nullptr;
    std::unique_ptr<DORV_ADAPTER> m_adapter;  // only for a chain of one ZELMS element
    std::unique_ptr<DORV_ZELMS_COMMANDS> m_commands;  // the pending adapter commands
    const PGMIO_ADAPTER_MAPPING* m_adapter_mapping = nullptr;
    std::vector<PGMIO_CHANNEL_PIN_PAIR> m_pin_pairs;
    u32 m_vcc = 0;
    u32 m_vpp = 0;
    u32 m_tprogram = 0;
    u32 m_terase = 0;
    u32 m_pulse = 0;
    u32 m_current_row = 0;

    PGM_CHAIN_ELEMENT* m_element = nullptr;
    DORV_ALG_OP_MASK m_op;
    const PGM_ZELMS_RECORDS* m_records = nullptr;
    std::optional<PGM_ZELMS_IMAGE> m_image;
    std::vector<std::vector<u32>> m_read;       // per row, the last read pass
    std::vector<std::vector<u32>> m_raw_read;   // per row, the same words before any mask
    std::vector<std::vector<u32>> m_siid_words; // per silicon-ID row, its column values
    std::array<u16, 4> m_security{};            // the examined security record
    u32 m_manager_begins = 0;
    bool m_hardware_held = false;
};
