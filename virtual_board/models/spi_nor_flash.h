#pragma once
// An SPI NOR flash as its pins see it, from the JEDEC SPI NOR command set and the
// JESD216 parameter table (SFDP):
//  - nCS falls, bytes go in most significant bit first, nCS rises. Reads answer while
//    clocked; writes (program, erase, register writes, mode changes) run when nCS
//    rises after at least their whole bytes (up to 7 further clocks are tolerated:
//    the one deliberate leniency, for loaders that shift one bit more).
//  - Erased bytes read 0xFF; programming ANDs; a page program wraps inside its page.
//  - Program, erase and register writes need write enable and keep WIP set for the
//    part's busy time on the board's virtual time; while busy only status reads
//    answer. Block-protect bits (with the top/bottom bit) keep program and erase out
//    of the protected area.
//  - Deep power-down answers only 0xAB. Four-byte addressing through 0xB7/0xE9, the
//    bank register or the configuration registers. Parts in dual or quad protocol
//    take commands only on 2 or 4 lines (raw lines through clock_lines).
//  - Memory is sparse: untouched 4-KB blocks cost nothing.
#include "base_types/base_types.h"
#include "virtual_board/models/spi_nor_variant.h"

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

class VB_SPI_NOR_FLASH {
public:
    enum class PROTOCOL : u8 { EXTENDED = 1, DUAL = 2, QUAD = 4 };

    explicit VB_SPI_NOR_FLASH(VB_SPI_NOR_VARIANT variant);

    const VB_SPI_NOR_VARIANT& variant() const { return m_v; }

    // ---- time ----
    // The clock busy times run on (the board's virtual time, ns). Without one the
    // flash keeps its own time, moved by advance_ns.
    void set_clock(std::function<u64()> now_ns) { m_clock = std::move(now_ns); }
    void advance_ns(u64 ns) { m_own_time_ns += ns; }
    u64 now_ns() const { return m_clock ? m_clock() : m_own_time_ns; }

    // ---- pins ----
    void select();
    // nCS rises: a complete write command runs.
    void deselect();
    bool selected() const { return m_selected; }
    // One clock on a single line (extended protocol): MOSI in, MISO out (the bit
    // the flash drives during this clock; 1 when it drives nothing).
    bool clock_bit(bool mosi);
    // One clock on the raw lines: bit k of `io` is IOk from the host. Returns the
    // lines the flash drives (bit k = IOk; undriven lines read 1).
    u8 clock_lines(u8 io);
    // Eight clocks on a single line.
    u8 transfer(u8 mosi);
    // n bytes as n transfers (miso[i] = transfer(mosi[i])); the data phase of a write or
    // a read goes as one run.
    void transfer_bytes(const u8* mosi, u8* miso, std::size_t n);
    // select, the bytes of `out`, then `in.size()` more bytes read (MOSI 0), deselect.
    void transaction(std::span<const u8> out, std::span<u8> in = {});
    std::vector<u8> command(std::initializer_list<u8> out, std::size_t n_in = 0);

    // ---- power ----
    // Power cycle: volatile state from the non-volatile bits (status, NVCR).
    void power_cycle();

    // ---- storage and state (tests read these) ----
    u8 peek(u64 address) const;
    std::vector<u8> read_range(u64 address, u64 n) const;
    void poke(u64 address, u8 value);
    void fill(u64 address, std::span<const u8> bytes);
    // 4-KB blocks holding data other than 0xFF (sparse storage in use).
    std::size_t stored_blocks() const { return m_blocks.size(); }
    u8 status() const;
    bool busy() const;
    bool write_enabled() const { return m_wel; }
    bool four_byte_mode() const { return m_four_byte; }
    bool deep_power_down() const { return m_dpd; }
    PROTOCOL protocol() const { return m_protocol; }
    bool aai_active() const { return m_aai_active; }
    u8 config_register() const { return m_cr; }
    u16 nvcr() const { return m_nvcr; }
    u8 evcr() const { return m_evcr; }
    // Whether program/erase at this address is refused by the protection bits.
    bool is_protected(u64 address) const;
    // Sets the status register's non-volatile bits as if written (no WEL, no busy time).
    void set_status_bits(u8 value);
    void set_nvcr(u16 value) { m_nvcr = value; }

    struct COUNTERS {
        u64 page_programs = 0;
        u64 aai_words = 0;
        u64 sector_erases = 0;
        u64 subsector_erases = 0;
        u64 bulk_erases = 0;
        u64 register_writes = 0;
        u64 refused_protected = 0;   // program/erase that met protection
        u64 refused_no_wel = 0;      // write commands without write enable
        u64 ignored_busy = 0;        // commands other than status reads while busy
        u64 busy_ns = 0;             // sum of the busy times started
        u64 program_busy_ns = 0;
        u64 erase_busy_ns = 0;
        u64 commands = 0;
    };
    const COUNTERS& counters() const { return m_counters; }

    // ---- faults ----
    void set_present(bool present) { m_present = present; }   // absent: every line reads 1
    void set_never_ready(bool on) { m_never_ready = on; }
    // The 0x9F answer (nullopt: the part's own; empty: no answer).
    void set_id_override(std::optional<std::vector<u8>> id) { m_id_override = std::move(id); }
    void set_signature_override(std::optional<std::optional<u8>> signature) { m_signature_override = signature; }
    // A cell that reads `value` whatever is written to it.
    void set_stuck_bit(u64 address, u32 bit, bool value);
    // Erase leaves these bits 0 in the first byte of every erased range.
    void set_erase_leaves_bits(u8 mask) { m_erase_leaves = mask; }
    // Status writes leave the status bits as they are (a protection that will not clear).
    void set_status_locked(bool on) { m_status_locked = on; }
    // Busy times in percent of the part's (100 = the datasheet's).
    void set_time_scale_percent(u32 percent) { m_time_percent = percent; }

    // The JESD216 parameter table this part answers 0x5A with.
    const std::vector<u8>& sfdp() const { return m_sfdp; }

private:
    static constexpr u64 BLOCK_BYTES = 4096;
    using BLOCK = std::array<u8, BLOCK_BYTES>;

    void on_byte(u8 b);
    // The bytes on_byte would take one by one once a command is past its header, at
    // once; returns how many (0: the next byte needs on_byte).
    std::size_t data_run(const u8* mosi, u8* miso, std::size_t n);
    void keep_command_bytes(const u8* bytes, std::size_t n);
    // n data bytes from `address` on, wrapping at the part's size, as read_data_byte.
    void read_data_bytes(u64 address, u8* out, std::size_t n) const;
    void begin_command(u8 opcode);
    void execute_write();
    u8 read_data_byte(u64 address) const;
    u8 stored(u64 address) const;
    void program_byte(u64 address, u8 value);
    // n bytes from `address` on, as program_byte one at a time.
    void program_bytes(u64 address, const u8* data, std::size_t n);
    void erase_range(u64 address, u64 n);
    void start_busy(u64 ns, bool program);
    u32 address_bytes() const { return m_four_byte ? 4u : 3u; }
    u32 protect_value() const;
    void apply_protocol_from(u8 register_bits);
    void build_sfdp();
    std::vector<u8> id_bytes() const;
    std::optional<u8> signature() const;
    bool needs_wel(u8 opcode) const;

    VB_SPI_NOR_VARIANT m_v;
    std::function<u64()> m_clock;
    u64 m_own_time_ns = 0;

    std::unordered_map<u64, BLOCK> m_blocks;
    // The block read last (sequential reads stay in one block); dropped when blocks go.
    mutable u64 m_cached_block = ~0ull;
    mutable const BLOCK* m_cached = nullptr;

    // Registers.
    u8 m_sr_nv = 0;          // non-volatile status bits (BP, TB, SRWD, QE)
    u8 m_cr = 0;             // configuration register / second status / 0x3F register
    u16 m_nvcr = 0xFFFF;
    u8 m_vcr = 0xFB;
    u8 m_evcr = 0xFF;
    u8 m_bank = 0;
    bool m_wel = false;
    bool m_four_byte = false;
    bool m_dpd = false;
    PROTOCOL m_protocol = PROTOCOL::EXTENDED;
    u64 m_busy_until_ns = 0;
    bool m_aai_active = false;
    u64 m_aai_address = 0;

    // The command in progress.
    bool m_selected = false;
    bool m_ignoring = false;
    u8 m_shift = 0;
    u32 m_bits = 0;           // bits of the current byte
    u32 m_n_bytes = 0;        // whole bytes received
    u8 m_opcode = 0;
    std::vector<u8> m_bytes;  // bytes of a write command (bounded)
    u64 m_address = 0;
    u8 m_out = 0xFF;          // byte driven during the current byte slot

    COUNTERS m_counters;
    bool m_present = true;
    bool m_never_ready = false;
    std::optional<std::vector<u8>> m_id_override;
    std::optional<std::optional<u8>> m_signature_override;
    std::unordered_map<u64, std::pair<u8, u8>> m_stuck;  // address -> (mask, value)
    u8 m_erase_leaves = 0;
    u32 m_time_percent = 100;
    bool m_status_locked = false;
    std::vector<u8> m_sfdp;
};
