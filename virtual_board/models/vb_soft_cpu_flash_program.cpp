/*
 * Acts as a flash programming program that is driven through a mailbox in RAM. advance() notices a
 * changed tag, copies the command into a job and runs it step by step, one flash operation at a
 * time, then writes the results and the done tag back. m_time is the program's own clock: bus
 * cycles, SPI bytes and waits move it on, and it is compared with the caller's time to decide how
 * far to run and when a result may be seen. An identify command has to succeed first, since it
 * sets the flash kind and geometry that the other commands use.
 */
#include "virtual_board/models/vb_soft_cpu_flash_program.h"

#include <algorithm>
#include <cstring>

namespace {

// Byte offsets from the mailbox base. MB_ARG carries the flash kind for an identify command and
// the buffer number for the others.
enum : u32 {
    MB_COMMAND = 0, MB_ADDRESS_LO = 4, MB_ADDRESS_HI = 8, MB_LENGTH = 12, MB_ARG = 16, MB_TAG = 20,
    MB_DONE_TAG = 24, MB_RESULT = 28, MB_R0 = 32, MB_R1 = 36, MB_R2 = 40, MB_BYTES_DONE = 44, MB_ESTIMATE_US = 48,
};

constexpr u32 KIND_CFI = 1, KIND_SPI = 2;
constexpr u64 SPI_BYTE_NS = 160;          // eight SPI clocks at 50 MHz
constexpr u64 SPI_POLL_MAX_NS = 10'000'000;
constexpr u32 READ_STEP_BYTES = 4096;     // bytes a verify or read step covers
constexpr u64 SPI_MAX_BYTES = 16u << 20;  // three-byte addresses

}  // namespace

struct VB_SOFT_CPU_FLASH_PROGRAM::JOB {
    u32 command = 0;
    u64 address = 0;
    u64 length = 0;
    u32 buffer = 0;
    // Bytes completed, counted from address; the next step starts at address + done.
    u64 done = 0;
    u64 start_ns = 0;
    // A finished job whose result becomes visible at m_time.
    bool finished = false;
    u32 result = 0, r0 = 0, r1 = 0, r2 = 0;
};

VB_SOFT_CPU_FLASH_PROGRAM::VB_SOFT_CPU_FLASH_PROGRAM(std::vector<u8>& ram, LAYOUT layout, VB_CFI_FLASH* cfi,
                                                     VB_SPI_NOR_FLASH* spi, u64 bus_cycle_ns, u64 start_ns)
    : m_ram(ram), m_layout(layout), m_cfi(cfi), m_spi(spi), m_bus_ns(bus_cycle_ns), m_time(start_ns)
{
    // The tag of the command in the mailbox when the program starts is taken as done.
    m_last_tag = word(m_layout.mailbox + MB_TAG);
    // The SPI part asks for the time through this callback, so its busy periods follow the
    // program's clock and not the caller's.
    if (m_spi != nullptr)
        m_spi->set_clock([this] { return m_time; });
}

VB_SOFT_CPU_FLASH_PROGRAM::~VB_SOFT_CPU_FLASH_PROGRAM()
{
    // The callback from the constructor captures this, so it is replaced by one that holds the
    // final time by value; otherwise the flash would call into a destroyed object.
    if (m_spi != nullptr)
        m_spi->set_clock([t = m_time] { return t; });
    delete m_job;
}

u32 VB_SOFT_CPU_FLASH_PROGRAM::word(u32 address) const
{
    // The sum is widened to 64 bits so that an address near 0xFFFFFFFF cannot wrap past the check.
    // Reads outside RAM give 0, and set_word drops such writes.
    if (u64(address) + 4 > m_ram.size())
        return 0;
    u32 v;
    std::memcpy(&v, m_ram.data() + address, 4);
    return v;
}

void VB_SOFT_CPU_FLASH_PROGRAM::set_word(u32 address, u32 value)
{
    if (u64(address) + 4 <= m_ram.size())
        std::memcpy(m_ram.data() + address, &value, 4);
}

// Loops so that one call can publish a result, take the next command and run it. It returns when
// no new tag is present, when a result lies in the future, or when the running job's clock has
// passed now_ns.
void VB_SOFT_CPU_FLASH_PROGRAM::advance(u64 now_ns)
{
    for (;;) {
        if (m_job != nullptr && m_job->finished) {
            if (m_time > now_ns)
                return;
            const u32 mb = m_layout.mailbox;
            set_word(mb + MB_RESULT, m_job->result);
            set_word(mb + MB_R0, m_job->r0);
            set_word(mb + MB_R1, m_job->r1);
            set_word(mb + MB_R2, m_job->r2);
            set_word(mb + MB_BYTES_DONE, static_cast<u32>(m_job->done));
            set_word(mb + MB_ESTIMATE_US, 0);
            // The done tag goes last, after the results it announces.
            set_word(mb + MB_DONE_TAG, m_last_tag);
            delete m_job;
            m_job = nullptr;
        }
        if (m_job == nullptr) {
            if (word(m_layout.mailbox + MB_TAG) == m_last_tag)
                return;
            take_command(now_ns);
        }
        // A step runs whole even if it ends after now_ns. m_time is then ahead, and later calls
        // run no further step until the caller's time catches up, so the bytes reported as done
        // can include a step that is still under way in virtual time.
        while (!m_job->finished && m_time <= now_ns) {
            if (!step())
                break;
        }
        if (!m_job->finished) {
            const u64 elapsed = m_time - m_job->start_ns;
            const u64 left = m_job->length - m_job->done;
            // This is elapsed * left / done, split so that the product stays small. For elapsed
            // 1000000, done 300 and left 700 it gives 3333 * 700 + 100 * 700 / 300 = 2333333 ns,
            // reported as 2333 us. Nothing done yet gives 0.
            const u64 estimate_ns = m_job->done == 0 ? 0 : elapsed / m_job->done * left + elapsed % m_job->done * left / m_job->done;
            set_word(m_layout.mailbox + MB_BYTES_DONE, static_cast<u32>(m_job->done));
            set_word(m_layout.mailbox + MB_ESTIMATE_US, static_cast<u32>(std::min<u64>(estimate_ns / 1000, 0xFFFFFFFFu)));
            return;
        }
    }
}

void VB_SOFT_CPU_FLASH_PROGRAM::take_command(u64 now_ns)
{
    const u32 mb = m_layout.mailbox;
    // An idle program catches up with the caller here, and its clock never moves backwards.
    m_time = std::max(m_time, now_ns);
    m_last_tag = word(mb + MB_TAG);
    ++m_commands;
    // The job is owned by this object until advance() publishes its result or the destructor
    // deletes it.
    m_job = new JOB;
    m_job->command = word(mb + MB_COMMAND);
    m_job->address = u64(word(mb + MB_ADDRESS_LO)) | u64(word(mb + MB_ADDRESS_HI)) << 32;
    m_job->length = word(mb + MB_LENGTH);
    m_job->buffer = word(mb + MB_ARG);
    m_job->start_ns = m_time;
    set_word(mb + MB_BYTES_DONE, 0);
    set_word(mb + MB_ESTIMATE_US, 0);
    m_time += 8 * m_bus_ns;  // reading the mailbox
}

// Only marks the job; advance() copies these values to the mailbox once the caller's time reaches
// m_time.
void VB_SOFT_CPU_FLASH_PROGRAM::finish(u32 result, u32 r0, u32 r1, u32 r2)
{
    m_job->finished = true;
    m_job->result = result;
    m_job->r0 = r0;
    m_job->r1 = r1;
    m_job->r2 = r2;
}

// ---------------------------------------------------------------------------
// The job, one flash operation per step.

bool VB_SOFT_CPU_FLASH_PROGRAM::step()
{
    // Returns true while the job goes on. Every false return follows a call of finish(), which is
    // what ends the loop in advance().
    JOB& j = *m_job;
    if (j.command == CMD_IDENTIFY) {
        // Cleared before probing, so after a failed identify the other commands answer
        // RESULT_NO_FLASH instead of using old geometry.
        m_kind = 0;
        const bool ok = (j.buffer == KIND_CFI && m_cfi != nullptr && cfi_identify()) ||
                        (j.buffer == KIND_SPI && m_spi != nullptr && spi_identify());
        if (!ok) {
            finish(RESULT_NO_FLASH);
            return false;
        }
        m_kind = j.buffer;
        finish(RESULT_DONE, j.r0, static_cast<u32>(m_size), static_cast<u32>(m_size >> 32));
        return false;
    }
    if (j.command < CMD_ERASE || j.command > CMD_READ) {
        finish(RESULT_UNKNOWN_COMMAND);
        return false;
    }
    if (m_kind == 0) {
        finish(RESULT_NO_FLASH);
        return false;
    }
    // Erase uses no data buffer, so the buffer number and size limits do not apply to it.
    if (j.address + j.length > m_size || (j.command != CMD_ERASE && (j.buffer > 1 || j.length > m_layout.buffer_bytes))) {
        finish(RESULT_RANGE);
        return false;
    }
    // A job of length zero also ends here, without erasing or programming. The 0xFF puts a CFI
    // part back into array read mode.
    if (j.done >= j.length) {
        if (m_kind == KIND_CFI)
            cfi_write(0, 0xFF);
        finish(RESULT_DONE);
        return false;
    }
    const u64 at = j.address + j.done;
    // An erase has not had its buffer number checked, so the mask keeps the index within the two
    // entries.
    u8* buffer = m_ram.data() + m_layout.buffer[j.buffer & 1];
    // Reset for each step, since it decides between RESULT_TIMEOUT and RESULT_FLASH_ERROR.
    m_timed_out = false;

    if (j.command == CMD_ERASE) {
        const u64 block = block_bytes_at(at);
        // Whole blocks are erased, even when the range starts or ends inside one. With
        // 0x20000-byte blocks, address 0x30000 and length 0x20000, the first step erases from
        // 0x20000 and sets done to 0x10000; the second erases from 0x40000 and completes the job.
        const u64 start = at / block * block;
        bool ok;
        if (m_kind == KIND_CFI) {
            const u64 wa = start / m_bus_bytes;
            // The first pair unlocks the block and the second erases it.
            cfi_write(wa, 0x60);
            cfi_write(wa, 0xD0);
            cfi_write(wa, 0x20);
            cfi_write(wa, 0xD0);
            u32 status = 0;
            // Bits 4 and 5 are the program and erase error flags. They stay set in the part until
            // 0x50 clears them, so without that a later operation would seem to fail as well.
            ok = cfi_wait_ready(&status) && (status & 0x30) == 0;
            if (!ok)
                cfi_write(wa, 0x50);
        } else {
            // Write enable is needed before each erase or program, because the part drops it when
            // the operation ends.
            spi({0x06});
            spi({m_spi_erase_opcode, u8(start >> 16), u8(start >> 8), u8(start)});
            ok = spi_wait_ready();
        }
        if (!ok) {
            finish(m_timed_out ? RESULT_TIMEOUT : RESULT_FLASH_ERROR, static_cast<u32>(start));
            return false;
        }
        j.done = std::min(j.length, start + block - j.address);
        return true;
    }

    if (j.command == CMD_PROGRAM) {
        const u64 chunk_bytes = m_kind == KIND_SPI ? m_spi_page_bytes
                                : m_write_buffer_bytes != 0 ? m_write_buffer_bytes
                                                            : m_bus_bytes;
        // A chunk stops at the next page or write buffer boundary, since an SPI page program would
        // wrap to the start of its page. With 256-byte pages, address 0x1F0 and length 0x40 split
        // into 16 bytes up to 0x200 and then 48.
        const u64 chunk_end = std::min(j.address + j.length, (at / chunk_bytes + 1) * chunk_bytes);
        bool ok;
        if (m_kind == KIND_CFI) {
            const u64 first_word = at / m_bus_bytes, last_word = (chunk_end - 1) / m_bus_bytes;
            // Bytes outside the chunk are sent as 0xFF, which leaves flash cells unchanged. On a
            // 16-bit bus a job starting at 0x101 with first byte 0x12 writes 0x12FF to word 0x80.
            auto word_value = [&](u64 wa) {
                u32 v = 0;
                for (u32 b = 0; b < m_bus_bytes; ++b) {
                    const u64 a = wa * m_bus_bytes + b;
                    const u8 byte = a >= at && a < chunk_end ? buffer[a - j.address] : 0xFF;
                    v |= u32(byte) << (8 * b);
                }
                return v;
            };
            const u64 block_word = (at / block_bytes_at(at) * block_bytes_at(at)) / m_bus_bytes;
            u32 status = 0;
            if (m_write_buffer_bytes != 0) {
                cfi_write(block_word, 0xE8);
                cfi_read(block_word);
                // The command expects the number of words less one.
                cfi_write(block_word, static_cast<u32>(last_word - first_word));
                for (u64 wa = first_word; wa <= last_word; ++wa)
                    cfi_write(wa, word_value(wa));
                cfi_write(block_word, 0xD0);
                ok = cfi_wait_ready(&status);
            } else {
                // Without a write buffer the chunk lies within one bus word, so first_word is the
                // only word to program.
                cfi_write(first_word, 0x40);
                cfi_write(first_word, word_value(first_word));
                ok = cfi_wait_ready(&status);
            }
            ok = ok && (status & 0x10) == 0;
            if (!ok)
                cfi_write(block_word, 0x50);
        } else {
            spi({0x06});
            spi({0x02, u8(at >> 16), u8(at >> 8), u8(at)}, nullptr, 0, buffer + (at - j.address),
                static_cast<u32>(chunk_end - at));
            ok = spi_wait_ready();
        }
        if (!ok) {
            finish(m_timed_out ? RESULT_TIMEOUT : RESULT_FLASH_ERROR, static_cast<u32>(at));
            return false;
        }
        j.done = chunk_end - j.address;
        return true;
    }

    // VERIFY and READ.
    const u64 end = std::min(j.address + j.length, at + READ_STEP_BYTES);
    std::vector<u8> data(end - at);
    if (m_kind == KIND_CFI) {
        if (j.done == 0)
            cfi_write(0, 0xFF);
        for (u64 a = at; a < end;) {
            const u32 w = cfi_read(a / m_bus_bytes);
            // The first word may be entered in the middle and the last one left early, so an
            // unaligned range needs no extra reads.
            for (u64 b = a % m_bus_bytes; b < m_bus_bytes && a < end; ++b, ++a)
                data[a - at] = static_cast<u8>(w >> (8 * b));
        }
    } else {
        spi({0x03, u8(at >> 16), u8(at >> 8), u8(at)}, data.data(), static_cast<u32>(data.size()));
    }
    if (j.command == CMD_READ) {
        std::memcpy(buffer + (at - j.address), data.data(), data.size());
    } else {
        for (u64 i = 0; i < data.size(); ++i) {
            const u8 expected = buffer[at - j.address + i];
            if (data[i] != expected) {
                // Reports the first difference only: its offset from the job's start, the byte
                // read and the byte expected.
                finish(RESULT_MISMATCH, static_cast<u32>(at - j.address + i), data[i], expected);
                return false;
            }
        }
    }
    j.done = end - j.address;
    return true;
}

u32 VB_SOFT_CPU_FLASH_PROGRAM::block_bytes_at(u64 address) const
{
    if (m_kind == KIND_SPI)
        return m_spi_erase_bytes;
    // Blocks can differ in size between regions, hence the search. An address beyond the list
    // takes the last block's size.
    for (const auto& [start, bytes] : m_cfi_blocks)
        if (address >= start && address < start + bytes)
            return bytes;
    return m_cfi_blocks.empty() ? 0x20000 : m_cfi_blocks.back().second;
}

// ---------------------------------------------------------------------------
// CFI

void VB_SOFT_CPU_FLASH_PROGRAM::cfi_write(u64 word_address, u32 data)
{
    m_cfi->write(word_address, data, m_time);
    m_time += m_bus_ns;
}

u32 VB_SOFT_CPU_FLASH_PROGRAM::cfi_read(u64 word_address)
{
    const u32 v = m_cfi->read(word_address, m_time);
    m_time += m_bus_ns;
    return v;
}

bool VB_SOFT_CPU_FLASH_PROGRAM::cfi_wait_ready(u32* status)
{
    const u64 start = m_time;
    for (;;) {
        *status = cfi_read(0);
        if (*status & 0x80)
            return true;
        // Reading the status in a tight loop until the part is ready is the same as
        // reading it once more when it is: go there at once.
        const u64 ready = std::max(m_time, m_cfi->busy_until_ns());
        // The clock stops at the limit, as if the program had polled up to then. If the part is no
        // longer busy but does not show ready, only the cost of each read moves the time on, so
        // the bus cycle must be above zero.
        if (ready - start > BUSY_LIMIT_NS) {
            m_time = start + BUSY_LIMIT_NS;
            m_timed_out = true;
            return false;
        }
        m_time = ready;
    }
}

bool VB_SOFT_CPU_FLASH_PROGRAM::cfi_identify()
{
    const u32 bus = m_cfi->bytes_per_word();
    // Query offsets count 16-bit words, so on a byte-wide bus they are doubled: 0x10 is read at
    // 0x20, just as the query command goes to 0xAA instead of 0x55.
    auto q = [&](u32 a) { return cfi_read(bus == 1 ? 2ull * a : a) & 0xFF; };
    cfi_write(0, 0xFF);
    cfi_write(bus == 1 ? 0xAA : 0x55, 0x98);
    if (q(0x10) != 'Q' || q(0x11) != 'R' || q(0x12) != 'Y') {
        cfi_write(0, 0xFF);
        return false;
    }
    const u32 command_set = q(0x13) | q(0x14) << 8;
    const u32 size_log2 = q(0x27);
    const u32 buffer_log2 = q(0x2A) | q(0x2B) << 8;
    const u32 regions = q(0x2C);
    std::vector<std::pair<u64, u32>> blocks;
    u64 at = 0;
    for (u32 r = 0; r < regions; ++r) {
        const u32 base = 0x2D + 4 * r;
        // Each region stores its block count less one and its block size in units of 256 bytes,
        // with 0 meaning 128 bytes. The bytes 7F 00 00 02 give 128 blocks of 131072 bytes.
        const u32 count = (q(base) | q(base + 1) << 8) + 1;
        const u32 units = q(base + 2) | q(base + 3) << 8;
        const u32 bytes = units == 0 ? 128 : units * 256;
        for (u32 i = 0; i < count; ++i, at += bytes)
            blocks.push_back({at, bytes});
    }
    cfi_write(0, 0xFF);
    if ((command_set != 1 && command_set != 3) || size_log2 == 0 || size_log2 > 40 || blocks.empty())
        return false;
    cfi_write(0, 0x90);
    const u32 maker = cfi_read(0) & 0xFFFF;
    const u32 device = cfi_read(bus == 1 ? 2 : 1) & 0xFFFF;
    cfi_write(0, 0xFF);
    // Geometry is stored only after all checks have passed.
    m_bus_bytes = bus;
    m_size = 1ull << size_log2;
    m_write_buffer_bytes = buffer_log2 == 0 ? 0 : 1u << buffer_log2;
    m_cfi_blocks = std::move(blocks);
    m_job->r0 = maker << 16 | device;
    return true;
}

// ---------------------------------------------------------------------------
// SPI

void VB_SOFT_CPU_FLASH_PROGRAM::spi(std::initializer_list<u8> out, u8* in, u32 n_in, const u8* data, u32 n_data)
{
    // One select-to-deselect transaction: command bytes, then data out, then data in. Its time is
    // added at the end, so the part sees a single time throughout; a page program of 4 + 256 bytes
    // costs 41600 ns plus one bus cycle.
    m_spi->select();
    for (u8 b : out)
        m_spi->transfer(b);
    for (u32 i = 0; i < n_data; ++i)
        m_spi->transfer(data[i]);
    for (u32 i = 0; i < n_in; ++i)
        in[i] = m_spi->transfer(0);
    m_spi->deselect();
    m_time += SPI_BYTE_NS * (out.size() + n_data + n_in) + m_bus_ns;
}

bool VB_SOFT_CPU_FLASH_PROGRAM::spi_wait_ready()
{
    const u64 start = m_time;
    for (;;) {
        u8 status = 0;
        spi({0x05}, &status, 1);
        if ((status & 0x01) == 0)
            return true;
        const u64 waited = m_time - start;
        if (waited > BUSY_LIMIT_NS) {
            m_timed_out = true;
            return false;
        }
        // The polling gap grows with the wait, from 1 us up to 10 ms, which keeps long erases
        // cheap to simulate. After 64 ms the next poll comes 2 ms later, so the overshoot stays
        // near 3 percent.
        m_time += std::clamp<u64>(waited / 32, 1000, SPI_POLL_MAX_NS);
    }
}

bool VB_SOFT_CPU_FLASH_PROGRAM::spi_identify()
{
    u8 id[3] = {};
    spi({0x9F}, id, 3);
    u32 identity;
    // All ones or all zeros mean that nothing answered the ID command, so the older one-byte
    // signature is tried.
    if ((id[0] == 0xFF && id[1] == 0xFF && id[2] == 0xFF) || (id[0] == 0 && id[1] == 0 && id[2] == 0)) {
        u8 signature = 0xFF;
        spi({0xAB, 0, 0, 0}, &signature, 1);
        if (signature == 0xFF)
            return false;
        identity = signature;
    } else {
        identity = u32(id[0]) << 16 | u32(id[1]) << 8 | id[2];
    }
    // JESD216: header, first parameter header, basic flash parameter table.
    u8 header[16] = {};
    spi({0x5A, 0, 0, 0, 0}, header, sizeof header);
    if (std::memcmp(header, "SFDP", 4) != 0)
        return false;
    const u32 dwords = header[11];
    const u32 pointer = header[12] | header[13] << 8 | header[14] << 16;
    // The erase types are read from dwords 7 and 8, counted from 0, so a shorter table cannot be
    // used.
    if (dwords < 9)
        return false;
    std::vector<u8> table(dwords * 4);
    spi({0x5A, u8(pointer >> 16), u8(pointer >> 8), u8(pointer), 0}, table.data(), static_cast<u32>(table.size()));
    auto dword = [&](u32 i) {
        return u32(table[4 * i]) | u32(table[4 * i + 1]) << 8 | u32(table[4 * i + 2]) << 16 | u32(table[4 * i + 3]) << 24;
    };
    const u32 density = dword(1);
    // With bit 31 set the rest is a power of two; otherwise it is the bit count less one.
    // 0x07FFFFFF means 2^27 bits, or 16 MiB, the largest size accepted here.
    const u64 bits = (density & 0x80000000u) ? 1ull << (density & 0x7FFFFFFF) : u64(density) + 1;
    // Erase types (size 2^n, opcode): the one of opcode 0xD8, else the largest.
    u32 erase_bytes = 0;
    u8 opcode = 0;
    for (u32 t = 0; t < 4; ++t) {
        const u32 d = dword(7 + t / 2);
        const u32 n = (d >> (16 * (t % 2))) & 0xFF, op = (d >> (16 * (t % 2) + 8)) & 0xFF;
        if (n == 0)
            continue;
        // Once opcode 0xD8 has been found, a larger type with another opcode no longer replaces
        // it.
        if (op == 0xD8 || (opcode != 0xD8 && (1u << n) > erase_bytes)) {
            erase_bytes = 1u << n;
            opcode = static_cast<u8>(op);
        }
    }
    const u64 size = bits / 8;
    if (erase_bytes == 0 || size == 0 || size > SPI_MAX_BYTES)
        return false;
    m_size = size;
    m_spi_erase_bytes = erase_bytes;
    m_spi_erase_opcode = opcode;
    // The page size is in dword 10, which only a table of 11 or more dwords has: a field of 8
    // gives 256 bytes, also the default.
    m_spi_page_bytes = dwords >= 11 ? 1u << ((dword(10) >> 4) & 0xF) : 256;
    if (m_spi_page_bytes < 8)
        m_spi_page_bytes = 256;
    m_job->r0 = identity;
    return true;
}
