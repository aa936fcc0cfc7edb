#pragma once
// An FPGA whose configuration goes through its secure device manager (SDM), reached
// over a mailbox on the TAP, with serial NOR flash behind the SDM's quad-SPI
// controller. The mailbox protocol and the bitstream layout are ours; they are
// described in prog_algolib/pgmalgo_sdm_mailbox.h and
// share/doc/dorv/pgmio_sdm_file_formats.md, and this model follows those texts.
//
//  - MAILBOX (an IR instruction) selects a stream register. The 32-bit words a DR
//    scan shifts in (least significant bit first) after the sync word (bits before
//    it, such as the BYPASS bits of TAPs nearer TDO, are ignored) are commands: a header
//    (command in bits 0..11, payload words in bits 12..31) and its payload, whole in
//    that scan; zero words are idle. A command cut off by the end of the scan is
//    dropped and answered with an error. The words shifted out are the response
//    queue's, oldest first (zeros when it is empty); a scan without the sync word
//    consumes the words that left the TDO whole, a scan with commands consumes none.
//  - Configuration: BEGIN clears the configuration memory; DATA chunks carry the
//    bitstream; END closes it. The SDM takes firmware first, then the fabric
//    section, each with its target ID, sub-device ID and CRC. CONF_DONE and user mode
//    come only with a whole good stream holding a fabric section of the memory's
//    size; a stream of firmware only ("sdm_only") leaves them low. The design flags
//    can switch a companion TAP in just before the device, or take it out.
//  - Quad-SPI: up to four chip selects, each a VB_SPI_NOR_FLASH driven over its
//    pins (JEDEC commands, never its storage). Erase and program requests wait in a
//    command queue the SDM works through on virtual time while new data arrives; the
//    SDM polls the flash's WIP bit.
//  - SD/MMC: one card behind the SDM's card controller, in 512-byte blocks. The SDM
//    writes a block only when the card is not busy from the one before, and reads
//    the card's size register.
//  - Partial reconfiguration (PR_BEGIN, then the configuration's DATA, END and
//    STATUS): one section of kind 3 whose data start with the base design's ID (the
//    CRC-32 of the fabric section configured) and the region's byte offset, then the
//    region's bytes. Only a configured device running that base design takes it; the
//    region is written only once the whole section passed its checks.
//  - Fuses have a volatile shadow (lost at power cycle) that reads as blown. The
//    service root key is derived from the device's secret and the user's entropy,
//    kept volatile or fused (once); no answer carries its bits. DEVICE_CLEAR clears the
//    fabric; TRACE_LEVEL keeps the SDM's debug trace level.
//  - Busy times run on the board's virtual time.
#include "virtual_board/models/fpga_sram_model.h"
#include "virtual_board/models/sdm_attestation.h"
#include "virtual_board/models/sdm_puf.h"
#include "virtual_board/models/sdmmc_card.h"
#include "virtual_board/models/spi_nor_flash.h"
#include "virtual_board/vb_board.h"

#include <array>
#include <map>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// One row of the SDM's fuses: the bits a write may blow, the bits a read shows (0 for a
// hidden row), and whether the row is a counter (it only grows) rather than write-once.
struct VB_SDM_FUSE_ROW {
    u32 write_mask = 0xFFFFFFFFu;
    u32 read_mask = 0xFFFFFFFFu;
    bool counter = false;
};

struct VB_SDM_FPGA_PARAMS {
    VB_FPGA_SRAM_PARAMS fpga;
    std::vector<VB_SDM_FUSE_ROW> fuses;  // global row numbers from 0
    u64 ins_mailbox = 0x0F0;
    u32 subdevice_id = 0;                 // the sub-device ID bitstreams must name
    u64 config_ns_per_kib = 10000;        // the SDM's processing time of configuration data
    u64 firmware_load_us = 500;           // after the firmware section
    u32 queue_capacity_bytes = 1u << 20;  // flash requests queued but not yet done
    u64 puf_seed = 1;                     // the PUF's silicon: devices differ by seed
    u32 puf_type = 1;
};

class VB_SDM_FPGA_MODEL : public VB_FPGA_SRAM_MODEL {
public:
    // Mailbox commands.
    enum COMMAND : u32 {
        CMD_CONFIG_BEGIN = 0x001,
        CMD_CONFIG_DATA = 0x002,
        CMD_CONFIG_END = 0x003,
        CMD_CONFIG_STATUS = 0x004,
        CMD_PR_BEGIN = 0x005,
        CMD_FUSE_WRITE_VOLATILE = 0x022,
        CMD_SRK_WRITE = 0x032,
        CMD_SRK_STATUS = 0x033,
        CMD_DEVICE_CLEAR = 0x050,
        CMD_TRACE_LEVEL = 0x051,
        CMD_QSPI_OPEN = 0x010,
        CMD_QSPI_CLOSE = 0x011,
        CMD_QSPI_SET_CS = 0x012,
        CMD_QSPI_READ_ID = 0x013,
        CMD_QSPI_ERASE = 0x014,
        CMD_QSPI_WRITE = 0x015,
        CMD_QSPI_READ = 0x016,
        CMD_QSPI_STATUS = 0x017,
        CMD_QSPI_QUERY = 0x018,
        CMD_FUSE_WRITE = 0x020,
        CMD_FUSE_READ = 0x021,
        CMD_KEY_WRITE = 0x030,
        CMD_KEY_STATUS = 0x031,
        CMD_SDMMC_OPEN = 0x040,
        CMD_SDMMC_SIZE = 0x041,
        CMD_SDMMC_WRITE = 0x042,
        CMD_SDMMC_READ = 0x043,
        CMD_SDMMC_STATUS = 0x044,
        // {bytes, compact certificate file of type 2 rooted at this device} -> the
        // wrapped key the SDM keeps, when it is one this device wrapped.
        CMD_PUF_WKEY_READ = 0x0E4,
    };
    static constexpr u32 WKEY_READ_CERT_TYPE = 2;
    // Response status codes.
    enum STATUS : u32 {
        ST_OK = 0,
        ST_UNKNOWN_COMMAND = 0x01,
        ST_CUT_OFF = 0x02,
        ST_BAD_ARGUMENT = 0x03,
        ST_NO_FIRMWARE = 0x04,
        ST_NOT_OPEN = 0x05,
        ST_NO_FLASH = 0x06,
        ST_FLASH_ERROR = 0x07,
        ST_QUEUE_FULL = 0x08,
        ST_FUSE_REFUSED = 0x09,
        ST_FUSE_BURN_FAILED = 0x0A,
        ST_ALREADY_PROGRAMMED = 0x0B,
        ST_INJECTED = 0x7F,
    };
    // Configuration errors (CONFIG_STATUS word 1).
    enum CONFIG_ERROR : u32 {
        CE_NONE = 0,
        CE_BAD_HEADER = 0x101,
        CE_SECTION_CRC = 0x102,
        CE_TARGET_ID = 0x103,
        CE_SUBDEVICE_ID = 0x104,
        CE_SECTION_ORDER = 0x105,
        CE_FABRIC_SIZE = 0x106,
        CE_INCOMPLETE = 0x107,
        CE_REJECTED = 0x108,
        CE_NOT_CONFIGURED = 0x109,
        CE_BASE_DESIGN = 0x10A,
        CE_REGION = 0x10B,
    };
    static constexpr u32 MAILBOX_SYNC = 0x5D4C3B2A;
    static constexpr u32 STREAM_MAGIC = 0x4D445344;  // "DSDM"
    static constexpr u32 SECTION_FIRMWARE = 1;
    static constexpr u32 SECTION_FABRIC = 2;
    static constexpr u32 SECTION_PARTIAL = 3;
    static constexpr u32 DESIGN_COMPANION_JOIN = 0x1;
    static constexpr u32 DESIGN_COMPANION_LEAVE = 0x2;
    static constexpr u32 MAX_CHIP_SELECTS = 4;

    explicit VB_SDM_FPGA_MODEL(VB_SDM_FPGA_PARAMS params);

    const VB_SDM_FPGA_PARAMS& sdm_params() const { return m_sp; }
    // Flash behind the quad-SPI controller (the caller keeps it alive). Its busy times
    // then run on the SDM's time.
    void attach_flash(u32 chip_select, VB_SPI_NOR_FLASH* flash);
    // The SD/MMC card behind the card controller (the caller keeps it alive).
    void attach_card(VB_SDMMC_CARD* card) { m_card = card; }

    // The TAP the design flags switch in front of this device (detached on the board
    // until then, or connected when the design takes it out).
    void set_companion(VB_BOARD* board, VB_DEVICE_MODEL* companion)
    {
        m_board = board;
        m_companion = companion;
    }

    // The SDM came up with its firmware (from a configuration at power-up), so that
    // its flash is reachable without configuring the device first.
    void boot_firmware() { m_firmware_loaded = true; }

    // ---- what tests read back ----
    bool firmware_loaded() const { return m_firmware_loaded; }
    u32 configurations() const { return m_configurations; }      // whole good streams
    u32 last_config_error() const { return m_config_error; }
    u32 commands_received() const { return m_commands; }
    // Each command in arrival order (the command code only).
    const std::vector<u32>& command_log() const { return m_command_log; }
    u64 flash_busy_ns() const { return m_flash_busy_ns; }
    // The fuse row as blown (0 for a row out of range).
    u32 fuse_row(u32 row) const { return row < m_fuses.size() ? m_fuses[row] : 0; }
    // The keys: a volatile one (lost at a power cycle) and one in fuses (written once).
    // No answer of the mailbox carries their bits.
    const std::vector<u8>& volatile_key() const { return m_volatile_key; }
    const std::vector<u8>& fuse_key() const { return m_fuse_key; }
    // Power cycle: the volatile key, the volatile fuse shadow, the volatile service
    // root key, the trace level, the firmware and the configuration are lost.
    void power_cycle();
    // The volatile shadow of a fuse row (0 out of range).
    u32 fuse_shadow_row(u32 row) const { return row < m_fuse_shadow.size() ? m_fuse_shadow[row] : 0; }
    // The ID a partial bitstream must name: the CRC-32 of the fabric section configured
    // (0 when the fabric is not configured).
    u32 base_design_id() const { return m_base_design; }
    u32 partial_reconfigurations() const { return m_partial_reconfigurations; }
    // A service root key the SDM holds: the entropy it was derived from (empty: the
    // SDM's own).
    struct SERVICE_ROOT_KEY {
        bool held = false;
        std::string entropy;
    };
    const SERVICE_ROOT_KEY& volatile_service_root_key() const { return m_srk_volatile; }
    const SERVICE_ROOT_KEY& fused_service_root_key() const { return m_srk_fused; }
    u32 trace_level() const { return m_trace_level; }
    u32 device_clears() const { return m_device_clears; }
    void blow_fuse_row(u32 row, u32 bits)
    {
        if (row < m_fuses.size())
            m_fuses[row] |= bits;
    }

    // The certificate services: UID, challenge, compact and attestation certificates,
    // device information.
    VB_SDM_ATTESTATION& attestation() { return m_attestation; }
    // The PUF (sdm_puf.h): identity, enrolment, wrapped keys.
    const VB_SDM_PUF& puf() const { return m_puf; }
    // The wrapped key where the SDM keeps it (the last 64-KB sector of the flash at chip
    // select 0), read over SPI, opened with this device's PUF: the key, or nothing when
    // no key this device wrapped is stored there.
    std::optional<std::vector<u32>> unwrap_stored_key();
    // The words of the wrapped key stored there, as they are; nothing when the sector
    // holds none (or the flash cannot hold one).
    std::optional<std::vector<u32>> stored_wrapped_key();
    // The certificate file the last PUF_WKEY_READ carried, as the SDM received it.
    const std::vector<u8>& last_wkey_certificate() const { return m_last_wkey_certificate; }

    // ---- faults ----
    void set_silent(bool on) { m_silent = on; }                  // takes nothing, answers nothing
    void fail_command(u32 command, u32 status) { m_fail[command] = status; }
    void clear_command_failures() { m_fail.clear(); }
    void reject_bitstream(bool on) { m_reject = on; }            // authentication fails
    // A fuse row that does not blow: the SDM sees the burn fail (status 0x0A), or it
    // answers success and the row reads back without the bits.
    enum class FUSE_FAULT { BURN_FAILS, READS_BACK_WRONG };
    void set_blown_fuse_fault(u32 row, FUSE_FAULT fault) { m_fuse_faults[row] = fault; }
    // The device leaves the chain (its TAP is taken off the board) at the nth arrival
    // of a command, which it does not take.
    void vanish_at_command(VB_BOARD& board, u32 command, u32 nth)
    {
        m_vanish_board = &board;
        m_vanish_command = command;
        m_vanish_after = nth;
    }

    // ---- VB_DEVICE_MODEL ----
    VB_DR_SELECTION decode(u64 instruction) const override;
    void stream_capture(u32 register_id) override;
    void stream_write(u32 register_id, const u8* tdi, u64 offset, u64 n) override;
    void stream_read(u32 register_id, u8* tdo, u64 offset, u64 n) override;
    void stream_update(u32 register_id) override;
    void run_test_idle(u64 clocks) override;

private:
    static constexpr u32 MAILBOX = 100;

    struct JOB {
        u32 command = 0;
        u32 chip_select = 0;
        u64 address = 0;
        std::vector<u8> data;   // write data
        u64 length = 0;         // erase / read bytes
        u64 arrival_ns = 0;
        bool started = false;
        u64 poll_from_ns = 0;
        u64 start_ns = 0;
        u64 erased = 0;         // erase progress
        u64 step = 0;           // bytes the erase in progress covers
    };

    void run_command(u32 command, const std::vector<u32>& payload);
    void respond(u32 command, u32 status, const std::vector<u32>& words = {});
    void card_command(u32 command, const std::vector<u32>& payload, u64 now);
    void config_bytes(const u8* bytes, u64 n);
    void config_end();
    void config_fail(u32 error);
    // The commands of sdm_fpga_model_services.cpp; false for a command they do not know.
    bool service_command(u32 command, const std::vector<u32>& payload);
    // A fuse burn under a fault: true when the fault answered the write.
    bool fuse_fault(u32 command, u32 row, u32 bits);
    void pr_begin();
    // A configuration or partial stream starts: nothing of it received yet.
    void open_stream(bool partial);
    void pr_end();
    void pr_fail(u32 error);
    void pump();
    bool start_job(JOB& job, u64 at_ns);
    void finish_job(JOB& job);
    bool flash_ready_at(u32 chip_select, u64 at_ns);
    std::optional<u64> first_ready(u32 chip_select, u64 busy_at_ns, u64 now);
    VB_SPI_NOR_FLASH* flash(u32 chip_select) const
    {
        return chip_select < MAX_CHIP_SELECTS ? m_flash[chip_select] : nullptr;
    }
    void flash_command(VB_SPI_NOR_FLASH& f, std::vector<u8> out, u8* in = nullptr, std::size_t n_in = 0);
    std::vector<u8> address_bytes(VB_SPI_NOR_FLASH& f, u64 address) const;

    VB_SDM_FPGA_PARAMS m_sp;
    VB_BOARD* m_board = nullptr;
    VB_DEVICE_MODEL* m_companion = nullptr;

    // Mailbox.
    std::vector<u32> m_in_words;
    bool m_synced = false;
    u32 m_window = 0;
    u32 m_hunt_bits = 0;
    u32 m_in_bits = 0;
    u32 m_in_word = 0;
    std::deque<u32> m_responses;
    u64 m_read_bits = 0;
    u32 m_commands = 0;
    std::vector<u32> m_command_log;

    // Configuration.
    bool m_firmware_loaded = false;
    bool m_config_open = false;
    bool m_config_failed = false;
    u32 m_config_error = CE_NONE;
    std::vector<u8> m_stream;        // bytes not parsed yet
    u64 m_parsed = 0;
    bool m_header_done = false;
    u32 m_design_flags = 0;
    u32 m_sections_left = 0;
    bool m_fabric_seen = false;
    bool m_fabric_good = false;
    u32 m_section_count = 0;
    u64 m_config_busy_until_ns = 0;
    u32 m_configurations = 0;

    // Quad-SPI.
    std::array<VB_SPI_NOR_FLASH*, MAX_CHIP_SELECTS> m_flash{};
    bool m_qspi_open = false;
    u32 m_chip_select = 0;
    std::deque<JOB> m_jobs;
    u64 m_queued_bytes = 0;
    u64 m_sdm_time_ns = 0;
    u64 m_flash_time_ns = 0;
    u32 m_flash_error = ST_OK;
    u64 m_flash_busy_ns = 0;

    // SD/MMC.
    VB_SDMMC_CARD* m_card = nullptr;
    bool m_card_open = false;
    u64 m_card_time_ns = 0;  // when the card controller is done with what it was given
    u32 m_card_error = ST_OK;

    std::vector<u32> m_fuses;
    std::vector<u32> m_fuse_shadow;
    u32 m_base_design = 0;
    bool m_pr_mode = false;
    u32 m_partial_reconfigurations = 0;
    SERVICE_ROOT_KEY m_srk_volatile;
    SERVICE_ROOT_KEY m_srk_fused;
    u32 m_trace_level = 0;
    u32 m_device_clears = 0;
    std::map<u32, FUSE_FAULT> m_fuse_faults;
    VB_BOARD* m_vanish_board = nullptr;
    u32 m_vanish_command = 0;
    u32 m_vanish_after = 0;
    VB_SDM_ATTESTATION m_attestation;
    VB_SDM_PUF m_puf;
    std::vector<u8> m_last_wkey_certificate;
    std::vector<u8> m_volatile_key;
    std::vector<u8> m_fuse_key;

    // Faults.
    bool m_silent = false;
    bool m_reject = false;
    std::map<u32, u32> m_fail;
};
