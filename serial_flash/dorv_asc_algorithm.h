#pragma once
// DORV_ASC_ALGORITHM: programs the serial configuration flash on the active-serial
// pins of the cable. Every flash command is one SPI exchange through the client's
// active-serial calls; status polls are the client's repeated exchange with four
// condition bytes, owned here as one-byte cells the client reads at call time.
//
// init opens the whole chain as an active-serial chain, locks it, takes the pins and
// identifies the flash; the open chain stays locked until end (or a failing step
// unlocks it). The pins are released on every way out once init took them.
#include "base_types/base_types.h"
#include "engine/dorv_algorithm.h"
#include "prog_devices/pgmdev_flash_manager.h"
#include "scan_client/scx_scoped_lock.h"

#include <array>
#include <memory>
#include <vector>

class DORV_POLL_WATCH;
class PGM_CHAIN_ELEMENT;

class DORV_ASC_ALGORITHM : public DORV_ALGORITHM {
public:
    // SPI opcodes, most significant bit first on the wire.
    static constexpr u8 SPI_WRITE_STATUS = 0x01;
    static constexpr u8 SPI_PAGE_PROGRAM = 0x02;
    static constexpr u8 SPI_READ = 0x03;
    static constexpr u8 SPI_WRITE_DISABLE = 0x04;
    static constexpr u8 SPI_READ_STATUS = 0x05;
    static constexpr u8 SPI_WRITE_ENABLE = 0x06;
    static constexpr u8 SPI_FAST_READ = 0x0B;
    static constexpr u8 SPI_READ_CONFIG = 0x35;
    static constexpr u8 SPI_READ_FLAG_STATUS = 0x70;
    static constexpr u8 SPI_SIGNATURE = 0xAB;
    static constexpr u8 SPI_WORD_PROGRAM = 0xAD;
    static constexpr u8 SPI_WRITE_NVCR = 0xB1;
    static constexpr u8 SPI_READ_NVCR = 0xB5;
    static constexpr u8 SPI_BULK_ERASE = 0xC7;
    static constexpr u8 SPI_SECTOR_ERASE = 0xD8;
    static constexpr u8 SPI_JEDEC_ID = 0x9F;

    // Status-poll bounds of the client's repeated exchange.
    static constexpr u32 PROGRAM_POLL_BOUND = 1000;
    static constexpr u32 SECTOR_POLL_BOUND = 5000;
    static constexpr u32 REGISTER_POLL_BOUND = 1000000;
    static constexpr u32 STATUS_WRITE_POLL_BOUND = 1000;
    static constexpr u32 BULK_POLL_PASSES = 100;
    static constexpr u32 BULK_POLL_PER_SECOND = 10;
    static constexpr u32 READ_CHUNK_BYTES = 2048;

    DORV_ASC_ALGORITHM(DORV_PROGRAMMER* owner, std::vector<PGM_CHAIN_ELEMENT*>* chain, SCX_CHAIN* chain_handle);
    ~DORV_ASC_ALGORITHM() override;

    // --- the steps (non-virtual; the active-serial road and the drive call these) ----
    bool init();
    bool read_silicon_id();
    bool erase();
    bool exam();
    bool blank_check();
    bool program();
    bool verify();
    bool end();
    bool write_enable();
    bool write_disable();
    using DORV_ALGORITHM::set_active_device;
    bool set_active_device(u32 address, u32 op_mask, u32 device);
    // As above for a walk step of `span` bytes from address: a partition starting
    // anywhere in the step makes it active.
    bool set_active_device(u32 address, u32 op_mask, u32 device, u32 span);
    // The configuration registers a quad-SPI flash needs for active-serial configuration.
    bool configure_flash_registers();

    // --- what the road reads -----------------------------------------------------------
    SCX_OPEN* open() const { return m_open; }
    bool four_byte_addressing() const { return m_four_byte != 0; }
    bool uses_bank_register() const { return m_config_register != 0; }
    u8 status_value() const { return *m_status_value; }
    // The flash manager's protection mask for the identified flash, kept in its cell.
    u8 store_protection_mask();
    // Releases the pins and unlocks the open chain when init took them (idempotent).
    void release_pins();

    // Bit order of one byte reversed (bit i to bit 7 - i); every image byte passes here.
    static u8 reverse_byte(u8 value) { return reversed_bytes()[value]; }

private:
    static const std::array<u8, 256>& reversed_bytes()
    {
        static constexpr std::array<u8, 256> table = [] {
            std::array<u8, 256> t{};
            for (u32 v = 0; v < 256; ++v)
                for (u32 i = 0; i < 8; ++i)
                    if ((v >> i) & 1u)
                        t[v] = static_cast<u8>(t[v] | (0x80u >> i));
            return t;
        }();
        return table;
    }
    PGM_CHAIN_ELEMENT* first_element() const;
    u64 file_bits() const;
    u32 page_bytes() const;
    bool build_rev_data();
    u32 data_bytes(bool warn);
    bool command(std::initializer_list<u8> bytes);
    bool exchange(const std::vector<u8>& out, u32 bits_in, u8* in);
    // The repeated read-status exchange with the cells; 0 held, 2 ran out, else a client error.
    // Repeats the status read until the flash is ready; 2 when `bound` reads ran out,
    // reported with `step` (what the flash was doing) unless `step` is empty.
    SCX_ERROR poll(u8* condition1, u32 bound, const std::string& step);
    // Reports the flash still busy in `step` after the watch's time.
    void report_poll_timeout(const DORV_POLL_WATCH& watch, const std::string& step) const;
    std::vector<u8> address_bytes(u8 opcode, u32 address) const;
    bool read_flash(u32 address, u32 n, u8* out);
    bool check(u32 op);
    bool program_pages(u32 bytes);
    bool program_words(u32 bytes);
    bool finish_step(SCX_ERROR error, bool ok);
    bool configure_nvcr();
    bool configure_config_register();

    std::unique_ptr<PGMDEV_FLASH_MANAGER> m_flash_manager;
    std::vector<u8> m_rev_data;
    // The condition cells of the status polls.
    std::unique_ptr<u8> m_status_value;
    std::unique_ptr<u8> m_busy_mask;
    std::unique_ptr<u8> m_protection_mask;
    std::unique_ptr<u8> m_condition3;
    std::unique_ptr<u8> m_condition4;
    u8 m_four_byte = 0;
    u8 m_status_write_at_init = 0;
    u8 m_word_program = 0;
    u8 m_half_size = 0;
    u8 m_plain_read = 0;
    u8 m_config_register = 0;
    u8 m_flag_status = 0;
    u32 m_sector_size = 0;
    u32 m_density_bits = 0;
    u32 m_erase_time_s = 0;
    SCX_OPEN* m_open = nullptr;
    SCX_SCOPED_LOCK m_lock;  // the active-serial handle, from init to end or a failed step
    bool m_pins_taken = false;
};
