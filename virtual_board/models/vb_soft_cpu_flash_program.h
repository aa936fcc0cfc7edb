#pragma once
// What the flash-programmer image does once the soft processor runs it: it waits for
// commands in a mailbox in RAM and drives the flash on the processor's bus through
// the flash's own command set, waiting for the flash's busy times (it never touches
// the flash's storage otherwise).
//
// Mailbox (little-endian words at the image's mailbox address M):
//   M+0  command: 1 IDENTIFY, 2 ERASE, 3 PROGRAM, 4 VERIFY, 5 READ
//   M+4  address (low)   M+8 address (high)   M+12 length (bytes)
//   M+16 IDENTIFY: flash kind (1 CFI, 2 SPI); PROGRAM, VERIFY, READ: buffer (0 or 1)
//   M+20 tag: the program takes the command when the tag differs from the last one
//        it took (the host writes the tag last)
//   M+24 tag of the last command finished   M+28 result: 0 done, 1 unknown command,
//        2 no flash of that kind / not identified, 3 flash busy too long, 4 program or
//        erase error reported by the flash, 5 verify mismatch, 6 range outside the
//        flash or the buffer
//   M+32, M+36, M+40: IDENTIFY: ID, size (low, high); VERIFY mismatch: offset of the
//        first differing byte, flash byte, buffer byte
//   M+44 bytes of the running command done   M+48 its estimated remaining time (µs)
// IDENTIFY: CFI: the query (0x98 at word 0x55, "QRY") and the ID (0x90): ID =
// manufacturer << 16 | device; size from query word 0x27. SPI: 0x9F (ID = its three
// bytes), or the 0xAB signature when 0x9F gives nothing (ID = the signature byte);
// size, erase size and page from the JESD216 parameter table.
// ERASE erases every block the range touches; PROGRAM writes `length` bytes of the
// buffer from the address (CFI buffered program when the query gives a buffer, word
// program otherwise; SPI page program); VERIFY compares; READ copies flash to buffer.
// Only KELVO-style CFI parts (command sets 1 and 3) and SPI parts of up to 16 MiB
// (three-byte addresses) are driven; others give result 2.
#include "base_types/base_types.h"
#include "virtual_board/models/cfi_flash_model.h"
#include "virtual_board/models/spi_nor_flash.h"

#include <vector>

class VB_SOFT_CPU_FLASH_PROGRAM {
public:
    enum : u32 { CMD_IDENTIFY = 1, CMD_ERASE = 2, CMD_PROGRAM = 3, CMD_VERIFY = 4, CMD_READ = 5 };
    enum : u32 {
        RESULT_DONE = 0, RESULT_UNKNOWN_COMMAND = 1, RESULT_NO_FLASH = 2, RESULT_TIMEOUT = 3,
        RESULT_FLASH_ERROR = 4, RESULT_MISMATCH = 5, RESULT_RANGE = 6,
    };
    // The longest the program waits for one flash operation.
    static constexpr u64 BUSY_LIMIT_NS = 20'000'000'000ull;

    struct LAYOUT {
        u32 mailbox = 0;
        u32 buffer[2] = {0, 0};
        u32 buffer_bytes = 0;
    };

    // `ram` is the processor's RAM; `start_ns` the time the program starts.
    VB_SOFT_CPU_FLASH_PROGRAM(std::vector<u8>& ram, LAYOUT layout, VB_CFI_FLASH* cfi, VB_SPI_NOR_FLASH* spi,
                              u64 bus_cycle_ns, u64 start_ns);
    ~VB_SOFT_CPU_FLASH_PROGRAM();

    // Runs the program up to the board time `now_ns`.
    void advance(u64 now_ns);

    u64 commands_taken() const { return m_commands; }

private:
    struct JOB;
    u32 word(u32 address) const;
    void set_word(u32 address, u32 value);
    void take_command(u64 now_ns);
    void finish(u32 result, u32 r0 = 0, u32 r1 = 0, u32 r2 = 0);
    // One step of the running job at m_time; false when the job is over.
    bool step();

    // CFI bus and command helpers (KELVO style).
    void cfi_write(u64 word_address, u32 data);
    u32 cfi_read(u64 word_address);
    bool cfi_wait_ready(u32* status);
    bool cfi_identify();
    // SPI helpers.
    void spi(std::initializer_list<u8> out, u8* in = nullptr, u32 n_in = 0, const u8* data = nullptr, u32 n_data = 0);
    bool spi_wait_ready();
    bool spi_identify();
    u32 block_bytes_at(u64 address) const;

    std::vector<u8>& m_ram;
    LAYOUT m_layout;
    VB_CFI_FLASH* m_cfi;
    VB_SPI_NOR_FLASH* m_spi;
    u64 m_bus_ns;
    u64 m_time;
    u32 m_last_tag = 0;
    u64 m_commands = 0;
    bool m_timed_out = false;
    // Identified flash (kind 0: none).
    u32 m_kind = 0;
    u64 m_size = 0;
    u32 m_bus_bytes = 2;
    u32 m_write_buffer_bytes = 0;
    std::vector<std::pair<u64, u32>> m_cfi_blocks;  // (start, bytes) of each block
    u32 m_spi_erase_bytes = 0;
    u8 m_spi_erase_opcode = 0xD8;
    u32 m_spi_page_bytes = 256;
    JOB* m_job = nullptr;
};
