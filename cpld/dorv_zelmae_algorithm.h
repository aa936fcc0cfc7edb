#pragma once
// DORV_ZELMAE_ALGORITHM: erases, programs, blank-checks, verifies, examines and
// secures the address-by-address EEPROM CPLDs (families 44, 46 and 47) over JTAG,
// one device at a time. A device's data is its programming information's word
// tables (prog_fileio/pgmio_zelmae_tree.h), translated to and from its data register
// by the codec (dorv_zelmae_codec.h). Addresses 2..A-1 hold the file; address 0 the
// program-done column, written by end only for a device this run programmed;
// address 1 the security word line, written by secure.
//
// Every step takes a chain position and answers 1 on success, 0 on failure
// (read_silicon_id: the number of matched devices).
#include "engine/dorv_jtag_algorithm.h"
#include "prog_fileio/pgmio_zelmae_tree.h"
#include "scan_client/scx_scoped_lock.h"

#include <map>
#include <string>
#include <vector>

class PGM_BIT_ARRAY;

class DORV_ZELMAE_ALGORITHM : public DORV_JTAG_ALGORITHM {
public:
    static constexpr u32 ISP_WAIT_US = 1000;
    static constexpr u32 ADDRESS_WAIT_US = 1000;
    static constexpr u32 FEATURE_KEEP_DEVICES_OPEN = 0x400;

    enum SYMBOL : u32 {
        SYM_SAMPLE = 1,
        SYM_ENTER = 5,
        SYM_LEAVE = 7,
        SYM_ADDRESS = 10,
        SYM_ERASE = 11,
        SYM_PROGRAM = 12,
        SYM_READ = 15,
    };

    // hardware_features: the feature word of the hardware (0x400 keeps the devices open).
    DORV_ZELMAE_ALGORITHM(DORV_PROGRAMMER* owner, DORV_JTAG_CHAIN* jtag_chain, SCX_CHAIN* chain_handle,
                          u32 hardware_features);
    ~DORV_ZELMAE_ALGORITHM() override;

    u32 init(u32 position) override;
    u32 read_silicon_id(u32 position) override;
    u32 erase(u32 position) override;
    u32 blank_check(u32 position) override;
    u32 program(u32 position) override;
    u32 exam(u32 position) override;
    u32 verify(u32 position) override;
    u32 program_margin_verify(u32 position);
    u32 secure(u32 position) override;
    bool status_check(u32) override { return false; }
    bool end(u32 device) override;
    bool set_active_device(u32 device, u32 op_mask) override;
    void reset_active_device() override { set_active_device(ALL_DEVICES, ALL_OPERATIONS); }

    // Selects an address: skipped right after the address before it when the device
    // advances by itself; else the address instruction, a one-hot register and the
    // address wait.
    bool load_address(u32 address);

    // Chosen pulse times of the device at a position (after read_silicon_id).
    u32 tprogram_ms(u32 position) const;
    u32 terase_ms(u32 position) const;

private:
    struct DEVICE {
        u32 record = 0;  // the current-information index
        PGMIO_ZELMAE_TREE tree;
        bool programmed = false;
        u32 vpp_mv = 0;
        u32 tprogram_ms = 0;
        u32 terase_ms = 0;
    };

    // The pins of the elements asking for the clamp (operation bit 0x40) are sampled
    // and preloaded with the states of their IPS files.
    bool isp_clamp(u32 position);
    // The step's lock of its first handle, taken by lock and given back once by unlock
    // (or finish).
    bool lock(SCX_OPEN* open);
    bool unlock();
    SCX_OPEN* open_of(u32 position);
    // Registers of the active elements (bits each), 1 bit for the others.
    std::vector<const PGM_BIT_ARRAY*> write_registers(u32 bits);
    std::vector<PGM_BIT_ARRAY*> read_registers(u32 bits);
    std::vector<SCX_OPEN*> active_opens();
    std::vector<PGM_CHAIN_ELEMENT*> active_elements() const;
    bool read_all(std::vector<PGM_BIT_ARRAY*>& registers, u32 rti);
    bool select_timing(PGM_CHAIN_ELEMENT& element, DEVICE& device, const PGMIO_ZELMAE_INFO& info);
    // Reads addresses 0..A-1 of the active devices into their read words.
    bool read_pass(u32 position);
    // Positions the device for a read of address a (the sequencing of the read passes).
    bool address_for_read(u32 a);
    u32 largest_address_count();
    bool pulse(SCX_OPEN* open, u32 ms);
    // One address's word table into the element's register.
    void encode(PGM_CHAIN_ELEMENT& element, const DEVICE& device, const u32* words);
    bool column_table(const PGMIO_ZELMAE_INFO& info, u32 kind, std::vector<u32>& values,
                      std::vector<u32>& masks, u32& count, const char* broken);
    // Gives back the step's lock and, on failure, closes the devices; the step's answer.
    u32 finish(bool ok);
    void reset_progress();

    u32 m_hardware_features = 0;
    u32 m_read_instruction = SYM_READ;
    i32 m_last_address = -1;
    bool m_auto_increment = true;
    u32 m_pulse_ms = 0;
    u32 m_pulse_counter = 0;
    std::map<u32, DEVICE> m_devices;  // by chain position
    SCX_SCOPED_LOCK m_lock;
};
