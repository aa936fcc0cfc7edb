/*
 * Emulates a serial flash loader whose data registers are bit streams, turning scans into SPI
 * transactions on the selected flashes. stream_capture fixes the register's length and captured
 * bits, stream_write takes the input, stream_read gives the output, and stream_update lets
 * finish_scan act on the result. A run of clocks must be written before it is read, because the
 * output comes from stored bits. Commands are queued: an execute or page-stream scan runs the
 * frame an earlier scan left, while read opcodes run when latched and answer in a later scan. The
 * legacy data stream instead clocks the flashes as its bits arrive.
 */
#include "virtual_board/hub/vb_sfl_loader_node.h"

#include "virtual_board/hub/vb_raw_spi_lines.h"
#include "virtual_board/vb_bits.h"

#include <boost/crc.hpp>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace {

constexpr u32 LEGACY_REQUEST = 2;
constexpr u32 ENHANCED_REQUEST = 0xFFF;
constexpr u32 LEGACY_GRANT = 0x8;
constexpr u32 ENHANCED_GRANT = 0x800;
constexpr u32 WIDE_IO = 0x400;
constexpr u32 CHIP_SELECT_SHIFT = 6;
constexpr u32 SELECT_ALL = 0xA5;
constexpr u8 SEPARATOR = 0xA5;
constexpr u8 OP_WREN = 0x06;
constexpr u8 OP_PAGE_PROGRAM = 0x02;
constexpr u32 PAGE_BYTES = 256;
// run_frame puts the bit driven at clock c into response bit c + 1, so 8 opcode and 24 address
// clocks place the first data bit at 33, and a 32-bit address places it at 41.
constexpr u32 HEADER_24 = 33;  // response bit of the first data bit after 0x03 and a 24-bit address
constexpr u32 HEADER_32 = 41;
constexpr u32 CRC_BITS = 16;
// Scans longer than this are not kept bit for bit (no engine sequence comes near).
constexpr u64 MAX_SCAN_BITS = 1u << 22;
// Output bits of the legacy one-bit stage kept per scan.
constexpr u64 MAX_STAGE_BITS = MAX_SCAN_BITS / 8;

// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no final XOR.
u16 crc16_xmodem(const u8* bytes, std::size_t n)
{
    // The nine ASCII characters 123456789 give 0x31C3 with these parameters.
    boost::crc_optimal<16, 0x1021, 0, 0, false, false> crc;
    crc.process_bytes(bytes, n);
    return crc.checksum();
}

// Converts between scan order, where bit 0 is clocked first, and flash byte values, whose most
// significant bit is clocked first: 0x9F becomes 0xF9. The same call serves both directions.
u8 reverse8(u8 b)
{
    static const std::array<u8, 256> table = [] {
        std::array<u8, 256> t{};
        for (u32 i = 0; i < 256; ++i) {
            u8 r = 0;
            for (u32 k = 0; k < 8; ++k)
                r = static_cast<u8>(r | (((i >> k) & 1u) << (7 - k)));
            t[i] = r;
        }
        return t;
    }();
    return table[b];
}

bool all_zero(const std::vector<u8>& bits, u64 n)
{
    const u64 whole = n / 8;
    for (u64 i = 0; i < whole; ++i)
        if (bits[i] != 0)
            return false;
    // The last partial byte is tested bit by bit, so bits above n do not count: for n = 33 only
    // bit 0 of the fifth byte matters.
    for (u64 i = whole * 8; i < n; ++i)
        if (vb_get_bit(bits.data(), i))
            return false;
    return true;
}

}  // namespace

VB_SFL_LOADER_NODE::VB_SFL_LOADER_NODE(VB_SFL_LOADER_PARAMS params) : m_p(params)
{
    m_p.version &= 0x1F;
    if (m_p.chip_selects == 0)
        m_p.chip_selects = 1;
}

void VB_SFL_LOADER_NODE::attach_flash(u32 chip_select, VB_SPI_NOR_FLASH& flash)
{
    if (chip_select >= MAX_FLASHES)
        throw std::out_of_range("the loader drives chip selects 0..2");
    m_flash[chip_select] = &flash;
    // The callback keeps this node's address, so the node must neither move nor go away while the
    // flash may still ask for the time.
    flash.set_clock([this] { return now_ns(); });
}

// With grant_after_requests at 0 access is granted from the start, unless the node is set never to
// grant.
bool VB_SFL_LOADER_NODE::granted() const { return !never_grant() && m_requests >= m_p.grant_after_requests; }

u32 VB_SFL_LOADER_NODE::status()
{
    if (is_legacy())
        return granted() ? LEGACY_GRANT : 0;
    // The chip select count is cut to 4 bits, so it stays in bits 6..9 and cannot reach WIDE_IO at
    // bit 10. Granted, wide and with 3 chip selects the status is 0x800 + 0x400 + 0xC0 = 0xCC0.
    return (granted() ? ENHANCED_GRANT : 0) | (m_p.wide_io ? WIDE_IO : 0) | ((m_p.chip_selects & 0xF) << CHIP_SELECT_SHIFT);
}

void VB_SFL_LOADER_NODE::update_instruction(u32 instruction)
{
    m_instruction = instruction;
    if (instruction == (is_legacy() ? LEGACY_REQUEST : ENHANCED_REQUEST))
        ++m_requests;
    if (instruction == ENHANCED_REQUEST && !is_legacy())
        end_raw_mode();
    if (m_listener)
        m_listener(instruction);
}

void VB_SFL_LOADER_NODE::test_logic_reset()
{
    // Only the raw transaction and the queued frames are dropped. The request count, and with it
    // the grant, survives, as do the flash selection, the address mode and a latched read
    // response.
    end_raw_mode();
    m_pending.reset();
    m_pending_page.reset();
}

const VB_SFL_INSTRUCTION* VB_SFL_LOADER_NODE::find(u32 instruction) const
{
    if (is_legacy()) {
        for (const auto& e : VB_SFL_LEGACY_INSTRUCTIONS)
            if (e.code == instruction)
                return &e;
        return nullptr;
    }
    for (const auto& e : VB_SFL_ENHANCED_INSTRUCTIONS)
        if (e.code == instruction) {
            // The streams and the CRC unit belong to the speed-mode loader only.
            const bool speed_only = e.role == VB_SFL_ROLE::PAGE_STREAM || e.role == VB_SFL_ROLE::READ_REQUEST ||
                                    e.role == VB_SFL_ROLE::READ_STREAM || e.role == VB_SFL_ROLE::CRC_RETURN;
            return speed_only && !is_speed_mode() ? nullptr : &e;
        }
    return nullptr;
}

VB_DR_SELECTION VB_SFL_LOADER_NODE::data_register(u32 instruction) const
{
    // Every register is emulated over a stream: the node sees the whole scan, so it
    // can tell a short frame from a full one.
    return find(instruction) != nullptr ? VB_DR_SELECTION::stream(instruction & 0xFFFF) : VB_DR_SELECTION::bypass();
}

u32 VB_SFL_LOADER_NODE::register_length(const VB_SFL_INSTRUCTION& entry) const
{
    switch (entry.length) {
    case VB_SFL_LENGTH::FIXED: return entry.bits;
    case VB_SFL_LENGTH::ADDRESS_FRAME: return m_address_32 ? 40u : 32u;
    case VB_SFL_LENGTH::DATA_REGISTER: return data_register_bits();
    // A latched read makes the register one bit longer than its frame, as the response starts one
    // bit late: a 32-bit frame is followed by a 33-bit register. Otherwise the pending frame gives
    // the length, or 8 bits when nothing is pending.
    case VB_SFL_LENGTH::LATCHED:
        if (m_response_is_read)
            return m_response_bits;
        return m_pending ? m_pending->length : 8u;
    case VB_SFL_LENGTH::STREAM: return 1;
    }
    return 1;
}

// ---- the scan ---------------------------------------------------------------------

void VB_SFL_LOADER_NODE::stream_capture(u32 instruction, u32)
{
    // The entry is looked up once and serves the whole scan; while it is null the write and update
    // hooks do nothing and reads give zeros.
    m_scan_entry = find(instruction);
    m_scan_in.clear();
    m_scan_in_bits = 0;
    m_scan_out_bits = 0;
    m_scan_stream_read = false;
    if (m_scan_entry == nullptr)
        return;
    if (m_scan_entry->role == VB_SFL_ROLE::DATA_STREAM) {
        m_stage_out.assign(1, 0);  // the stage captures 0
        m_stage_bits = 1;
        m_legacy_selected = false;
        return;
    }
    // The length is fixed here for the whole scan, because finish_scan may change the address mode
    // or the latched frame it depends on.
    m_scan_length = register_length(*m_scan_entry);
    m_scan_capture.assign(vb_bytes_for_bits(m_scan_length), 0);
    switch (m_scan_entry->role) {
    case VB_SFL_ROLE::EXECUTE:
        if (m_response_is_read) {
            vb_copy_bits(m_scan_capture.data(), 0, m_response.data(), 0, std::min<u64>(m_scan_length, m_response_bits));
            // Tells finish_scan that this scan returned a response, so that its input is not
            // latched as a new frame.
            m_scan_stream_read = true;
        }
        break;
    case VB_SFL_ROLE::READ_STREAM:
        if (!m_read_response.empty()) {
            vb_copy_bits(m_scan_capture.data(), 0, m_read_response.data(), 0, m_scan_length);
            // The CRC of a page is taken when the page is captured, not when the flash is read, so
            // a page captured twice fills two slots.
            return_read_page();
        }
        break;
    case VB_SFL_ROLE::CRC_RETURN:
        // Slot j lies at bits 16j..16j + 15, so slot 2 is at bits 32..47. The slots are cleared
        // only when the scan ends.
        for (u32 j = 0; j < CRC_SLOTS; ++j)
            vb_set_bits(m_scan_capture.data(), static_cast<u64>(j) * CRC_BITS, CRC_BITS, m_crc[j]);
        break;
    default:
        break;
    }
}

void VB_SFL_LOADER_NODE::stream_write(u32, u32, const u8* tdi, u64 offset, u64 n)
{
    if (m_scan_entry == nullptr)
        return;
    if (m_scan_entry->role == VB_SFL_ROLE::DATA_STREAM) {
        const FLASH_SET flashes = selected_flashes();
        const bool grant = granted();
        m_stage_out.resize(vb_bytes_for_bits(std::min(m_stage_bits + n, MAX_STAGE_BITS)), 0);
        u64 i = 0;
        while (i < n) {
            const u64 clock = m_scan_in_bits;
            // Clocks count from the start of the scan and both window ends are inclusive. Without
            // a grant no clock is in the window, so the flashes see nothing and the input just
            // passes through.
            const bool in_window = clock >= m_window_start && clock <= m_window_end && grant;
            if (!in_window) {
                // Outside the window the stage passes TDI through: the whole run at once.
                const u64 run = !grant || clock > m_window_end ? n - i : std::min(n - i, m_window_start - clock);
                // Beyond MAX_STAGE_BITS no output is kept, but m_scan_in_bits still counts every
                // clock, because the window is placed by that count.
                const u64 kept = std::min(run, MAX_STAGE_BITS - std::min(m_stage_bits, MAX_STAGE_BITS));
                vb_copy_bits(m_stage_out.data(), m_stage_bits, tdi, offset + i, kept);
                m_stage_bits += kept;
                m_scan_in_bits += run;
                i += run;
                continue;
            }
            if (!m_legacy_selected) {
                // nCS falls before the window's first clock.
                for (auto* f : flashes)
                    f->select();
                // nCS stays low across further writes of this scan and rises in finish_scan;
                // clocks after the window do not reach the flashes.
                m_legacy_selected = true;
            }
            // Whole bytes go in one run and the rest clock by clock. A window of 10..20 has 11
            // clocks: clocks 10..17 make one byte, and 18, 19 and 20 go singly.
            const u64 bytes = std::min<u64>(n - i, u64{m_window_end} - clock + 1) / 8;
            if (bytes > 0) {
                stream_bytes(flashes, tdi, offset + i, bytes);
                m_scan_in_bits += 8 * bytes;
                i += 8 * bytes;
                continue;
            }
            ++m_scan_in_bits;
            const bool in = vb_get_bit(tdi, offset + i);
            // The flashes share the output line, so a single 0 pulls it low, and with no flash it
            // stays high. In the loop clock_bit has to come before the && operand, or a flash
            // after the first 0 would miss its clock.
            bool out = true;
            for (auto* f : flashes)
                out = f->clock_bit(in) && out;
            stage(out ? 1 : 0, 1);
            ++i;
        }
        return;
    }
    // The other roles only collect input here and act in finish_scan. Bits beyond MAX_SCAN_BITS
    // (4194304) are dropped and not counted.
    const u64 have = m_scan_in_bits;
    const u64 take = std::min<u64>(n, MAX_SCAN_BITS > have ? MAX_SCAN_BITS - have : 0);
    m_scan_in.resize(vb_bytes_for_bits(have + take), 0);
    vb_copy_bits(m_scan_in.data(), have, tdi, offset, take);
    m_scan_in_bits += take;
}

void VB_SFL_LOADER_NODE::stream_read(u32, u32, u8* tdo, u64 offset, u64 n)
{
    if (m_scan_entry == nullptr) {
        vb_fill_bits(tdo, offset, n, false);
        return;
    }
    if (m_scan_entry->role == VB_SFL_ROLE::DATA_STREAM) {
        // Stage bit 0 is the captured 0, so the output runs one clock behind what the stage took
        // in.
        const u64 k = m_scan_out_bits;
        const u64 kept = k < m_stage_bits ? std::min(n, m_stage_bits - k) : 0;
        vb_copy_bits(tdo, offset, m_stage_out.data(), k, kept);
        vb_fill_bits(tdo, offset + kept, n - kept, false);  // past the kept history
        m_scan_out_bits += n;
        return;
    }
    // A shift register of m_scan_length bits: first what it captured, then the input.
    u64 k = m_scan_out_bits;
    u64 done = 0;
    if (k < m_scan_length) {
        const u64 from_capture = std::min<u64>(n, m_scan_length - k);
        vb_copy_bits(tdo, offset, m_scan_capture.data(), k, from_capture);
        done = from_capture;
        k += from_capture;
    }
    if (done < n) {
        const u64 rest = n - done;
        // Output bit k past the captured part is input bit k - m_scan_length: with an 8-bit
        // register, output bit 10 is input bit 2. Input that has not been written reads as 0.
        const u64 source = k - m_scan_length;
        const u64 available = m_scan_in_bits > source ? m_scan_in_bits - source : 0;
        const u64 copy = std::min(rest, available);
        vb_copy_bits(tdo, offset + done, m_scan_in.data(), source, copy);
        vb_fill_bits(tdo, offset + done + copy, rest - copy, false);
    }
    m_scan_out_bits += n;
}

void VB_SFL_LOADER_NODE::stream_bytes(const FLASH_SET& flashes, const u8* tdi, u64 first, u64 count)
{
    // Eight clocks inside the window are one byte to each flash, most significant bit
    // (the first clock) first.
    m_mosi.resize(count);
    // For first = 10 reading starts at input byte 1 with a shift of 2, so byte j takes the top 6
    // bits of in[j] and the low 2 bits of in[j + 1].
    const u8* in = tdi + first / 8;
    const unsigned shift = first & 7;
    if (shift == 0) {
        for (u64 j = 0; j < count; ++j)
            m_mosi[j] = reverse8(in[j]);
    } else {
        // Byte j straddles input bytes j and j + 1 (the last one still inside the run).
        for (u64 j = 0; j < count; ++j)
            m_mosi[j] = reverse8(static_cast<u8>((in[j] >> shift) | (in[j + 1] << (8 - shift))));
    }
    transfer_run(flashes, count);
    const u64 room = MAX_STAGE_BITS - std::min(m_stage_bits, MAX_STAGE_BITS);
    const u64 kept = std::min(8 * count, room);
    vb_copy_bits(m_stage_out.data(), m_stage_bits, m_miso.data(), 0, kept);
    m_stage_bits += kept;
}

void VB_SFL_LOADER_NODE::stage(u64 bits, u32 count)
{
    // Output that no longer fits is dropped. stream_write has already sized m_stage_out for what
    // is kept.
    const u64 room = MAX_STAGE_BITS - std::min(m_stage_bits, MAX_STAGE_BITS);
    const u32 n = static_cast<u32>(std::min<u64>(count, room));
    vb_set_bits(m_stage_out.data(), m_stage_bits, n, bits);
    m_stage_bits += n;
}

void VB_SFL_LOADER_NODE::stream_update(u32 instruction, u32)
{
    if (m_scan_entry == nullptr)
        return;
    // finish_scan uses m_scan_entry unchecked, so it must run after the null test and before the
    // entry is cleared.
    finish_scan(instruction);
    m_scan_entry = nullptr;
}

// ---- what a scan does --------------------------------------------------------------

u8 VB_SFL_LOADER_NODE::opcode_at(const u8* bits, u64 first)
{
    // The first bit on the wire becomes the most significant: 0x06 lies in the frame as byte 0x60.
    // The caller makes sure that 8 bits exist from `first` on.
    u8 op = 0;
    for (u32 i = 0; i < 8; ++i)
        op = static_cast<u8>((op << 1) | (vb_get_bit(bits, first + i) ? 1 : 0));
    return op;
}

// Decides what latch does with a frame: these opcodes run at once for their answer, all others
// wait for an execute.
bool VB_SFL_LOADER_NODE::is_read_opcode(u8 opcode)
{
    switch (opcode) {
    case 0x03: case 0x0B: case 0x05: case 0x70: case 0x9F: case 0xAB: case 0xB5: case 0x85: case 0x65: case 0x35:
        return true;
    default:
        return false;
    }
}

VB_SFL_LOADER_NODE::FLASH_SET VB_SFL_LOADER_NODE::selected_flashes() const
{
    FLASH_SET out;
    for (u32 cs = 0; cs < MAX_FLASHES; ++cs) {
        // SELECT_ALL has to be tested before the bit mask, since 0xA5 taken as a mask would choose
        // chip selects 0 and 2 but not 1. A selection of 0 means chip select 0.
        const bool on = m_select == 0 ? cs == 0 : m_select == SELECT_ALL ? true : ((m_select >> cs) & 1u) != 0;
        if (on && m_flash[cs] != nullptr)
            out.at[out.count++] = m_flash[cs];
    }
    return out;
}

void VB_SFL_LOADER_NODE::transfer_run(const FLASH_SET& flashes, std::size_t count)
{
    // A flash's byte equals its eight clocks, and the flashes share nothing, so each
    // takes the whole run in turn; an absent chip select floats high.
    m_miso.assign(count, 0xFF);
    for (u32 k = 0; k < flashes.count; ++k) {
        if (k == 0) {
            flashes.at[k]->transfer_bytes(m_mosi.data(), m_miso.data(), count);
            continue;
        }
        // Later flashes answer into their own buffer and are ANDed in, which gives the shared
        // line's level bit by bit: 0xF0 and 0x3C together read as 0x30.
        m_each.resize(count);
        flashes.at[k]->transfer_bytes(m_mosi.data(), m_each.data(), count);
        for (std::size_t j = 0; j < count; ++j)
            m_miso[j] = static_cast<u8>(m_miso[j] & m_each[j]);
    }
    // Back to scan order, so the callers can copy the bytes straight into a bit buffer.
    for (u8& b : m_miso)
        b = reverse8(b);
}

// Sends `length` bits as one transaction, from nCS falling to nCS rising, and returns length + 1
// bits with bit 0 left at 0. Without a grant the flashes are not touched and the answer is all
// ones.
std::vector<u8> VB_SFL_LOADER_NODE::run_frame(const u8* bits, u64 first, u64 length)
{
    std::vector<u8> response(vb_bytes_for_bits(length + 1), 0);
    if (!granted()) {
        protocol_error();  // the flash is not the node's until granted
        vb_fill_bits(response.data(), 1, length, true);
        return response;
    }
    const FLASH_SET flashes = selected_flashes();
    for (auto* f : flashes)
        f->select();
    u64 c = 0;
    // Whole bytes from a byte boundary: frame bit 8j is the byte's most significant bit.
    if ((first & 7) == 0 && length >= 8) {
        // Only the whole bytes go here: a 35-bit frame sends 4 bytes and leaves 3 bits to the loop
        // below, which also takes frames that start off a byte boundary.
        const std::size_t count = static_cast<std::size_t>(length / 8);
        m_mosi.resize(count);
        for (std::size_t j = 0; j < count; ++j)
            m_mosi[j] = reverse8(bits[first / 8 + j]);
        transfer_run(flashes, count);
        c = 8 * count;
        vb_copy_bits(response.data(), 1, m_miso.data(), 0, c);
    }
    for (; c < length; ++c) {
        const bool mosi = vb_get_bit(bits, first + c);
        bool miso = true;  // an absent chip select floats high
        for (auto* f : flashes)
            miso = f->clock_bit(mosi) && miso;
        vb_set_bit(response.data(), c + 1, miso);
    }
    // nCS must rise at the end of every frame: a SPI NOR flash acts on a write enable or a page
    // program only then.
    for (auto* f : flashes)
        f->deselect();
    return response;
}

void VB_SFL_LOADER_NODE::latch(FRAME frame)
{
    if (frame.length >= 8 && is_read_opcode(opcode_at(frame.bits.data(), 0))) {
        m_response = run_frame(frame.bits.data(), 0, frame.length);
        m_response_bits = frame.length + 1;
        m_response_is_read = true;
        return;
    }
    m_response_is_read = false;
    // An all-zero frame holds no command. It empties the queue, so a scan of zeros can run the
    // last queued frame without queuing another.
    if (all_zero(frame.bits, frame.length))
        m_pending.reset();
    else
        m_pending = std::move(frame);
}

void VB_SFL_LOADER_NODE::finish_scan(u32)
{
    const VB_SFL_INSTRUCTION& entry = *m_scan_entry;
    const u64 n = m_scan_in_bits;
    if (entry.role == VB_SFL_ROLE::DATA_STREAM) {
        if (m_legacy_selected)
            for (auto* f : selected_flashes())
                f->deselect();
        m_legacy_selected = false;
        return;
    }
    const u32 length = m_scan_length;
    // The register keeps the last bits shifted in: a 40-bit scan through a 32-bit register leaves
    // input bits 8..39.
    const bool full = n >= length;
    // The register's last `length` bits; the roles that keep them get a copy, the others
    // read their few bits in place.
    const bool keeps_frame = entry.role == VB_SFL_ROLE::LOAD || entry.role == VB_SFL_ROLE::EXECUTE ||
                             entry.role == VB_SFL_ROLE::PAGE_STREAM || entry.role == VB_SFL_ROLE::READ_REQUEST ||
                             entry.role == VB_SFL_ROLE::READ_STREAM;
    FRAME frame;
    frame.length = length;
    if (keeps_frame) {
        frame.bits.assign(vb_bytes_for_bits(length), 0);
        if (full)
            vb_copy_bits(frame.bits.data(), 0, m_scan_in.data(), n - length, length);
    }
    // May be called only when the scan is full; otherwise n - length would wrap around.
    auto field = [&](u32 bits) { return vb_get_bits(m_scan_in.data(), n - length, bits); };

    switch (entry.role) {
    case VB_SFL_ROLE::LOAD:
        if (!full) {
            protocol_error();
            return;
        }
        latch(std::move(frame));
        return;
    case VB_SFL_ROLE::EXECUTE:
        // The queued frame runs before the new one is latched, even when this scan is short. If
        // the new frame is a read, it therefore sees the effect of the queued command.
        if (m_pending) {
            run_frame(m_pending->bits.data(), 0, m_pending->length);
            m_pending.reset();
        }
        // A captured read scan is in stream layout: its frame is not this node's to take.
        if (m_scan_stream_read)
            return;
        if (!full) {
            protocol_error();
            return;
        }
        latch(std::move(frame));
        return;
    case VB_SFL_ROLE::PAGE_STREAM: {
        if (!full) {
            // The only short frame under the page stream is the 0xA5 separator.
            bool separator = false;
            // Every bit offset is tried, so the separator is found wherever it lies in the scan.
            // It drops the waiting page without programming it.
            for (u64 at = 0; at + 8 <= n && !separator; ++at)
                separator = opcode_at(m_scan_in.data(), at) == SEPARATOR;
            if (separator)
                m_pending_page.reset();
            else
                protocol_error();
            return;
        }
        // A page is programmed one scan after it was shifted in, so the last page needs one more
        // full scan; an all-zero frame does that and queues nothing.
        if (m_pending_page)
            run_page_frame(*m_pending_page);
        if (all_zero(frame.bits, length))
            m_pending_page.reset();
        else
            m_pending_page = std::move(frame.bits);
        return;
    }
    case VB_SFL_ROLE::READ_REQUEST:
    case VB_SFL_ROLE::READ_STREAM:
        if (!full) {
            protocol_error();
            return;
        }
        // The answer waits for the next READ_STREAM capture, so one stream scan can return a page
        // while it shifts in the request for the next.
        m_read_response = run_frame(frame.bits.data(), 0, length);
        return;
    case VB_SFL_ROLE::CRC_RETURN:
        // The capture has already handed the sums out, so the next page starts again at slot 0. A
        // short scan clears them as well.
        m_crc.fill(0);
        m_crc_slot = 0;
        return;
    case VB_SFL_ROLE::ADDRESS_MODE:
        if (full)
            m_address_32 = field(1) != 0;
        return;
    case VB_SFL_ROLE::SELECT:
        if (full)
            m_select = static_cast<u32>(field(8));
        else
            protocol_error();
        return;
    case VB_SFL_ROLE::RAW_LINES:
        if (full)
            raw_clock(static_cast<u32>(field(5)));
        else
            protocol_error();
        return;
    case VB_SFL_ROLE::WINDOW_START:
    case VB_SFL_ROLE::WINDOW_END:
        if (!full) {
            protocol_error();
            return;
        }
        (entry.role == VB_SFL_ROLE::WINDOW_START ? m_window_start : m_window_end) =
            static_cast<u32>(field(27));
        return;
    case VB_SFL_ROLE::DATA_STREAM:
        return;
    }
}

void VB_SFL_LOADER_NODE::run_page_frame(const std::vector<u8>& frame)
{
    // Bits 0..7 may hold the write enable and bits 16 on the page program; bits 8..15 are not
    // sent. Each part is a transaction of its own, the second of 8 + 24 + 2048 = 2080 bits, or
    // 2088 with a 32-bit address. A frame with neither opcode is a protocol error.
    const u8* bits = frame.data();
    bool known = false;
    if (opcode_at(bits, 0) == OP_WREN) {
        run_frame(bits, 0, 8);
        known = true;
    }
    if (opcode_at(bits, 16) == OP_PAGE_PROGRAM) {
        const u64 address_bits = m_address_32 ? 32 : 24;
        run_frame(bits, 16, 8 + address_bits + PAGE_BYTES * 8);
        ++m_pages_streamed;
        known = true;
    }
    if (!known)
        protocol_error();
}

void VB_SFL_LOADER_NODE::return_read_page()
{
    // The header length follows the address mode at capture time, so the mode must not change
    // between the request and this scan.
    const u64 header = m_address_32 ? HEADER_32 : HEADER_24;
    u8 page[PAGE_BYTES];
    vb_copy_bits(page, 0, m_read_response.data(), header, PAGE_BYTES * 8);
    // The CRC runs over the byte values as the flash stores them, so the scan order is undone
    // first.
    for (u8& b : page)
        b = reverse8(b);
    ++m_crc_pages;
    // Reads that nobody collects (a BYTE-mode check) let the slots wrap.
    m_crc[m_crc_slot] = crc16_xmodem(page, PAGE_BYTES);
    m_crc_slot = (m_crc_slot + 1) % CRC_SLOTS;
}

void VB_SFL_LOADER_NODE::raw_clock(u32 symbol)
{
    const bool released = (symbol & 0x10) != 0;
    const FLASH_SET selected = selected_flashes();
    const std::vector<VB_SPI_NOR_FLASH*> flashes(selected.begin(), selected.end());
    // The release is handled before the grant is checked, so nCS can be raised without a grant and
    // without counting an error.
    if (released) {
        end_raw_mode();
        return;
    }
    if (!granted()) {
        protocol_error();
        return;
    }
    vb_raw_spi_clock(flashes, m_raw_selected, symbol);
}

void VB_SFL_LOADER_NODE::protocol_error()
{
    ++m_protocol_errors;
    // The counter goes on, but only the first 64 errors are logged, each with the loaded
    // instruction and the bits scanned so far.
    if (m_protocol_error_log.size() < 64)
        m_protocol_error_log.push_back({m_instruction, static_cast<u32>(m_scan_in_bits)});
}

void VB_SFL_LOADER_NODE::end_raw_mode()
{
    if (!m_raw_selected)
        return;
    for (auto* f : selected_flashes())
        f->deselect();
    // Makes the next raw clock select the flashes again. Calling this without a raw transaction
    // does nothing.
    m_raw_selected = false;
}
