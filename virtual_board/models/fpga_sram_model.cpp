/*
 * Plays the TAP side of an SRAM-based FPGA, turning loaded instructions and scanned bits into
 * configuration memory, a CONF_DONE verdict and user mode. PROGRAM, through update_ir, resets a
 * bit-level state machine; stream_capture then decides whether a scan's bits count, and
 * stream_write_device feeds them through take_word_bit until finish_image checks the CRC.
 * Configuring from an attached flash replays its contents through the same path. Register scans go
 * to the debug hub first, then to the key store or the device's own registers. Idle clocks under
 * STARTUP complete the sequence, so they must follow a good image.
 */
#include "virtual_board/models/fpga_sram_model.h"

#include "virtual_board/vb_bits.h"

#include <boost/crc.hpp>

#include <algorithm>
#include <iterator>
#include <typeinfo>

// The later initializers read m_p, not params, which has been moved from; this relies on m_p being
// declared ahead of the other members.
VB_FPGA_SRAM_MODEL::VB_FPGA_SRAM_MODEL(VB_FPGA_SRAM_PARAMS params)
    : m_p(std::move(params)), m_hub(m_p.ins_hub_data, m_p.ins_hub_instruction), m_memory(vb_bytes_for_bits(m_p.config_bits), 0), m_apf_engaged(m_p.apf_port),
      m_iocsr(vb_bytes_for_bits(m_p.iocsr_bits), 0)
{
    m_hub.attach_host(this);
    hear_idle();
}

// The first to answer wins: a code claimed by the hub or the key store hides a device instruction
// with the same code.
VB_DR_SELECTION VB_FPGA_SRAM_MODEL::decode(u64 instruction) const
{
    if (auto selection = m_hub.decode(instruction))
        return *selection;
    if (m_key_store != nullptr)
        if (auto selection = m_key_store->decode(instruction))
            return *selection;
    // PROGRAM selects a stream, so its data arrives in pieces through the stream hooks instead of
    // whole through update_dr.
    if (instruction == m_p.ins_program)
        return VB_DR_SELECTION::stream(CONFIG);
    if (instruction == m_p.ins_status)
        return VB_DR_SELECTION::reg(STATUS, m_p.status_length);
    if (instruction == m_p.ins_halt_cc && m_p.iocsr_bits > 0)
        return VB_DR_SELECTION::reg(IOCSR, m_p.iocsr_bits);
    // Flash enable, exit and erase have no register here; they act as soon as update_ir sees them.
    if (m_p.internal_flash) {
        if (instruction == m_p.ins_flash_address)
            return VB_DR_SELECTION::reg(FLASH_ADDRESS, ADDRESS_BITS);
        if (instruction == m_p.ins_flash_read)
            return VB_DR_SELECTION::reg(FLASH_READ, 32);
        if (instruction == m_p.ins_flash_write)
            return VB_DR_SELECTION::reg(FLASH_WRITE, 32);
        if (instruction == m_p.ins_flash_status)
            return VB_DR_SELECTION::reg(FLASH_STATUS, 1);
    }
    return VB_DEVICE_MODEL::decode(instruction);
}

void VB_FPGA_SRAM_MODEL::update_ir(u64 instruction)
{
    // Must be set before hear_idle, which compares it with the start-up code.
    m_current = instruction;
    hear_idle();
    m_history.add(instruction);
    if (m_key_store != nullptr)
        m_key_store->update_ir(instruction);
    if (instruction == m_p.ins_program) {
        // A refusal leaves the memory, CONF_DONE and user mode as they were, and the REFUSED phase
        // makes the following scans drop their data. One preamble is enough for all later
        // PROGRAMs, as m_preamble_seen is not cleared again.
        if ((m_p.needs_preamble && !m_preamble_seen) || (m_p.apf_port && m_apf_engaged)) {
            ++m_refused_programs;
            m_phase = PHASE::REFUSED;
            return;
        }
        ++m_programs;
        std::fill(m_memory.begin(), m_memory.end(), u8{0});
        m_conf_done = false;
        m_user_mode = false;
        // A latched first pass survives PROGRAM: the second pass builds on it.
        m_phase = PHASE::HUNT;
        // Starts the clearing time that stream_capture measures. The bit count restarts with it,
        // so sync offsets are relative to this PROGRAM.
        m_program_time_ns = now_ns();
        m_stream_bits = 0;
        m_window = 0;
        m_word_bits = 0;
        m_payload_done = 0;
    } else if (m_configuration_flash != nullptr && instruction == m_p.ins_leave_configuration) {
        configure_from_flash();
    } else if (instruction == m_p.ins_startup) {
        // Loading STARTUP again restarts the count: with the default of 128, two loads of 100
        // clocks each do not reach user mode.
        m_startup_clocks = 0;
    } else if (instruction == m_p.ins_preamble) {
        m_preamble_seen = true;
    } else if (m_p.apf_port && instruction == m_p.ins_apf_disengage) {
        m_apf_engaged = false;
    } else if (m_p.apf_port && instruction == m_p.ins_apf_engage) {
        m_apf_engaged = true;
    } else if (instruction == m_p.ins_halt_cc) {
        m_cc_halted = true;
    } else if (instruction == m_p.ins_intosc_bypass_on) {
        m_intosc_bypassed = true;
    } else if (instruction == m_p.ins_intosc_bypass_off) {
        m_intosc_bypassed = false;
    } else if (m_p.internal_flash && instruction == m_p.ins_flash_enable) {
        m_flash_enabled = true;
    } else if (m_p.internal_flash && instruction == m_p.ins_flash_exit) {
        m_flash_enabled = false;
    } else if (m_p.internal_flash && instruction == m_p.ins_flash_erase) {
        // Erases the identification block; the factory word is not in it.
        const bool ready = now_ns() >= m_flash_busy_until_ns;
        // An erase while the flash is disabled or busy changes no word, but pulls the ready status
        // low until a later erase or write is accepted.
        m_flash_last_ok = m_flash_enabled && ready;
        if (m_flash_last_ok) {
            // Erasing a word means removing its entry, since flash_word reads a missing one as all
            // ones. Entries with the factory bit set are stepped over.
            for (auto it = m_flash.begin(); it != m_flash.end();)
                it = (it->first & FLASH_FACTORY_REGION) ? std::next(it) : m_flash.erase(it);
            ++m_flash_erases;
            // The default 300000 us become 300,000,000 ns; widening first keeps times above
            // 4,294,967 us from wrapping in 32 bits.
            m_flash_busy_until_ns = now_ns() + u64{m_p.flash_erase_us} * 1000;
        }
    }
}

u64 VB_FPGA_SRAM_MODEL::capture_ir()
{
    // IEEE 1149.1 wants the two lowest captured bits to be 01, so the result is 1, or 5 with the
    // identification words in place.
    return 1u | (m_p.internal_flash && flash_id_valid() ? 4u : 0u);
}

u32 VB_FPGA_SRAM_MODEL::flash_word(u32 address) const
{
    // The factory word comes from the parameters and takes precedence over the map. A width of 64
    // puts it at 0x80005, a width of 128 at 0x80009.
    if (address == ((m_p.flash_width / 64) * 4 + 1) + FLASH_FACTORY_REGION)
        return m_p.factory_id;
    const auto it = m_flash.find(address);
    return it == m_flash.end() ? 0xFFFFFFFFu : it->second;
}

std::vector<u32> VB_FPGA_SRAM_MODEL::flash_id_addresses() const
{
    // With the default 4096-byte block and 64-bit rows, words is 1024 and step is 2, giving 1021,
    // 14, 1024 and 1026. The order matters: flash_id_valid expects word B at the second address
    // and word A at the others.
    const u32 words = m_p.flash_block_bytes / 4;
    const u32 step = m_p.flash_width / 32;
    return {words - step - 1, (m_p.flash_width / 64) * 14, words, words + step};
}

bool VB_FPGA_SRAM_MODEL::flash_id_valid() const
{
    const std::vector<u32> at = flash_id_addresses();
    return flash_word(at[0]) == FLASH_ID_WORD_A && flash_word(at[1]) == FLASH_ID_WORD_B &&
           flash_word(at[2]) == FLASH_ID_WORD_A && flash_word(at[3]) == FLASH_ID_WORD_A;
}

// The hub's registers come first in every hook, and the device's own registers are
// apart: the hub carries nearly every scan of a design with loaders in it.
void VB_FPGA_SRAM_MODEL::capture_dr(u32 register_id, u8* bits, u32 length)
{
    // False does not rule the hub out: owns still has to pick out the hub registers that this
    // quick path did not answer.
    if (m_hub.capture_node(register_id, bits, length)) [[likely]]
        return;
    if (VB_DEBUG_HUB::owns(register_id))
        return m_hub.capture_dr(register_id, bits, length);
    capture_device(register_id, bits, length);
}

void VB_FPGA_SRAM_MODEL::capture_device(u32 register_id, u8* bits, u32 length)
{
    if (m_key_store != nullptr && VB_KEY_STORE::owns(register_id))
        return m_key_store->capture_dr(register_id, bits, length);
    if (register_id == STATUS) {
        // With the default 32 bits and CONF_DONE at bit 0, a configured device reads 0xFFFFFFFF
        // and an unconfigured one 0xFFFFFFFE. A CONF_DONE position beyond the scan is left out.
        vb_fill_bits(bits, 0, length, true);
        if (m_p.conf_done_bit < length)
            vb_set_bit(bits, m_p.conf_done_bit, m_conf_done);
    } else if (register_id == IOCSR) {
        vb_copy_bits(bits, 0, m_iocsr.data(), 0, std::min<u64>(length, m_p.iocsr_bits));
    } else if (register_id == FLASH_READ) {
        // A disabled flash reads 0, which differs from the all ones of an erased word.
        vb_set_bits(bits, 0, 32, m_flash_enabled ? flash_word(m_flash_address) : 0);
    } else if (register_id == FLASH_STATUS) {
        // Reads 1 when the last erase or write was accepted and its busy time is over, so a
        // rejected operation looks like one that never finishes.
        vb_set_bit(bits, 0, m_flash_last_ok && now_ns() >= m_flash_busy_until_ns);
    }
}

void VB_FPGA_SRAM_MODEL::update_dr(u32 register_id, const u8* bits, u32 length)
{
    if (m_hub.update_node(register_id, bits, length)) [[likely]]
        return;
    if (VB_DEBUG_HUB::owns(register_id))
        return m_hub.update_dr(register_id, bits, length);
    update_device(register_id, bits, length);
}

void VB_FPGA_SRAM_MODEL::update_device(u32 register_id, const u8* bits, u32 length)
{
    if (register_id == IOCSR) {
        vb_copy_bits(m_iocsr.data(), 0, bits, 0, std::min<u64>(length, m_p.iocsr_bits));
        ++m_iocsr_loads;
    } else if (register_id == FLASH_ADDRESS) {
        // The register takes the address most significant bit first.
        u32 address = 0;
        // Bit 0 of the scan becomes address bit 22 and bit 22 becomes address bit 0.
        for (u32 i = 0; i < ADDRESS_BITS; ++i)
            if (vb_get_bit(bits, ADDRESS_BITS - 1 - i))
                address |= 1u << i;
        m_flash_address = address;
    } else if (register_id == FLASH_WRITE) {
        const bool ready = now_ns() >= m_flash_busy_until_ns;
        // Writes into the factory region are turned away like those to a disabled or busy flash,
        // and show up in the ready status.
        m_flash_last_ok = m_flash_enabled && ready && (m_flash_address & FLASH_FACTORY_REGION) == 0;
        // Writing 0x0F0F0F0F over 0xFFFF0000 leaves 0x0F0F0000. The address does not advance, so
        // the next word needs a new FLASH_ADDRESS scan.
        if (m_flash_last_ok) {
            // Programming only clears bits.
            m_flash[m_flash_address] = flash_word(m_flash_address) & static_cast<u32>(vb_get_bits(bits, 0, 32));
            m_flash_busy_until_ns = now_ns() + u64{m_p.flash_write_us} * 1000;
        }
    }
}

void VB_FPGA_SRAM_MODEL::stream_capture(u32 register_id)
{
    if (VB_DEBUG_HUB::owns(register_id))
        return m_hub.stream_capture(register_id);
    if (m_key_store != nullptr && VB_KEY_STORE::owns(register_id))
        return m_key_store->stream_capture(register_id);
    // The decision holds for the whole scan: one that starts too early is lost entirely, even if
    // the clearing time ends while it is shifting.
    if (register_id != CONFIG)
        return;
    // Data that arrives while the memory is still being cleared is lost.
    m_accepting = m_phase != PHASE::REFUSED && now_ns() - m_program_time_ns >= u64{m_p.initialize_us} * 1000;
}

void VB_FPGA_SRAM_MODEL::stream_write(u32 register_id, const u8* tdi, u64 offset, u64 n)
{
    if (VB_DEBUG_HUB::owns(register_id))
        return m_hub.stream_write(register_id, tdi, offset, n);
    stream_write_device(register_id, tdi, offset, n);
}

void VB_FPGA_SRAM_MODEL::stream_write_device(u32 register_id, const u8* tdi, u64 offset, u64 n)
{
    if (m_key_store != nullptr && VB_KEY_STORE::owns(register_id))
        return m_key_store->stream_write(register_id, tdi, offset, n);
    if (register_id != CONFIG)
        return;
    u64 i = 0;
    // Phase, window and counters live in members, so an image may be split over scans and calls at
    // any bit. After DONE the rest is ignored until a new PROGRAM or flash configuration.
    while (m_accepting && i < n && m_phase != PHASE::DONE && m_phase != PHASE::REFUSED) {
        if (m_phase == PHASE::PAYLOAD) {
            // Payload is copied in bulk, up to its end at most: with 1000 of 1024 bits received
            // and 100 left in the call, 24 are copied and the other 76 go on to the CRC phase.
            const u64 chunk = std::min(n - i, m_length - m_payload_done);
            vb_copy_bits(m_memory.data(), m_payload_done, tdi, offset + i, chunk);
            // The position counts from the start of the payload. Flipping the bit in the memory
            // lets the CRC see it, and the reset makes the fault hit once.
            if (m_bit_error && *m_bit_error >= m_payload_done && *m_bit_error < m_payload_done + chunk) {
                vb_set_bit(m_memory.data(), *m_bit_error, !vb_get_bit(m_memory.data(), *m_bit_error));
                m_bit_error.reset();
            }
            m_payload_done += chunk;
            i += chunk;
            if (m_payload_done == m_length) {
                m_phase = PHASE::CRC;
                m_word_bits = 0;
            }
            continue;
        }
        if (m_phase == PHASE::HUNT)
            m_sync_offset = m_stream_bits + i;  // start of the 32 bits ending here, fixed below
        take_word_bit(vb_get_bit(tdi, offset + i));
        ++i;
    }
    // Added after the loop, which needs the count at the start of the call, and for ignored bits
    // too, so offsets match what entered TDI.
    m_stream_bits += n;
}

void VB_FPGA_SRAM_MODEL::take_word_bit(bool bit)
{
    // Words arrive least significant bit first: after 32 shifts the first bit has reached bit 0.
    m_window = (m_window >> 1) | (static_cast<u32>(bit) << 31);
    ++m_word_bits;
    switch (m_phase) {
    case PHASE::HUNT:
        // m_sync_offset still points at the last bit of the word, hence the 31. With an alignment
        // of 8, a word over bits 40 to 71 is found, one starting at 41 is passed over and the hunt
        // goes on.
        if (m_word_bits >= 32 && m_window == SYNC_WORD && (m_sync_offset - 31) % m_p.sync_alignment == 0) {
            m_sync_offset -= 31;
            m_phase = PHASE::LENGTH;
            m_word_bits = 0;
        }
        break;
    case PHASE::LENGTH:
        if (m_word_bits == 32) {
            m_length = m_window;
            m_word_bits = 0;
            // Only the exact size goes on to the payload, which keeps the copy inside m_memory. On
            // a mismatch CONF_DONE stays low from the clearing.
            if (m_length != m_p.config_bits) {
                // An image for another memory size: the device stops listening.
                ++m_images;
                m_last_sync_offset = m_sync_offset;
                m_phase = PHASE::DONE;
            } else {
                m_phase = PHASE::OPTIONS;
            }
        }
        break;
    case PHASE::OPTIONS:
        if (m_word_bits == 32) {
            m_options = m_window;
            m_word_bits = 0;
            m_payload_done = 0;
            m_phase = PHASE::PAYLOAD;
        }
        break;
    case PHASE::CRC:
        if (m_word_bits == 32)
            finish_image(m_window);
        break;
    default:
        break;
    }
}

void VB_FPGA_SRAM_MODEL::finish_image(u32 crc_word)
{
    boost::crc_32_type crc;
    // A size of 1027 bits gives 128 whole bytes and 3 bits left over; the mask 0x07 keeps the
    // unused bits of the last byte out of the CRC.
    const u64 whole = m_length / 8;
    crc.process_bytes(m_memory.data(), static_cast<std::size_t>(whole));
    if (const u32 rest = m_length % 8; rest != 0)
        crc.process_byte(static_cast<u8>(m_memory[whole] & ((1u << rest) - 1)));
    const bool valid = crc.checksum() == crc_word;

    ++m_images;
    if (valid)
        ++m_valid_images;
    m_last_sync_offset = m_sync_offset;
    // On a two-pass device the order is a valid first pass, a full start-up, which sets
    // m_columns_latched in idle_hooks, then a PROGRAM with the second pass. Another first-pass
    // image drops the latch, so the start-up has to be repeated.
    if (!m_p.two_pass) {
        m_conf_done = valid;
    } else if (m_options & OPTION_SECOND_PASS) {
        m_conf_done = valid && m_columns_latched;
        m_columns_updated = m_conf_done;
    } else {
        m_first_pass_loaded = valid;
        m_columns_latched = false;
        m_columns_updated = false;
        m_conf_done = valid;
    }
    m_phase = PHASE::DONE;
}

void VB_FPGA_SRAM_MODEL::stream_read(u32 register_id, u8* tdo, u64 offset, u64 n)
{
    if (VB_DEBUG_HUB::owns(register_id))
        return m_hub.stream_read(register_id, tdo, offset, n);
    VB_DEVICE_MODEL::stream_read(register_id, tdo, offset, n);
}

void VB_FPGA_SRAM_MODEL::stream_update(u32 register_id)
{
    if (VB_DEBUG_HUB::owns(register_id))
        return m_hub.stream_update(register_id);
    if (m_key_store != nullptr && VB_KEY_STORE::owns(register_id))
        m_key_store->stream_update(register_id);
}

// Start-up clocks are counted in idle_hooks alone, so hear_idle has to keep the hub informed or
// they would pass as quiet ones.
void VB_FPGA_SRAM_MODEL::run_test_idle(u64 clocks)
{
    // Two batches come with every scan: most only advance the hub's count.
    if (!m_hub.idle_quiet()) [[unlikely]]
        return idle_hooks(clocks);
    m_hub.count_idle(clocks);
    // While the hub is quiet the batch is only counted, so the TAP may count it: for this
    // kind itself, as a kind built on it hears the batch for more (its type is known only
    // once it is built, hence here).
    if (!m_tally_asked) [[unlikely]] {
        // Set whatever the type turns out to be, so the type test runs once per model.
        m_tally_asked = true;
        if (typeid(*this) == typeid(VB_FPGA_SRAM_MODEL)) m_hub.tally_idle_for(this);
    }
}

void VB_FPGA_SRAM_MODEL::idle_hooks(u64 clocks)
{
    if (m_key_store != nullptr)
        m_key_store->run_test_idle(clocks);
    m_hub.run_test_idle(clocks);
    if (m_current != m_p.ins_startup)
        return;
    // Batches add up: 100 clocks and then 28 reach the default 128. Once reached, the count stays
    // there until STARTUP is loaded again.
    m_startup_clocks += clocks;
    if (m_startup_clocks < m_p.startup_tck)
        return;
    if (m_conf_done)
        m_user_mode = true;
    if (m_p.two_pass && m_first_pass_loaded)
        m_columns_latched = true;
}

void VB_FPGA_SRAM_MODEL::write_configuration_bits(u64 offset, const u8* bits, u64 n)
{
    const u64 size = static_cast<u64>(m_memory.size()) * 8;
    // Has to come before the copy, where size - offset would wrap for an offset past the end.
    // CONF_DONE and user mode are not touched.
    if (offset >= size)
        return;
    vb_copy_bits(m_memory.data(), offset, bits, 0, std::min(n, size - offset));
}

void VB_FPGA_SRAM_MODEL::clear_configuration()
{
    std::fill(m_memory.begin(), m_memory.end(), u8{0});
    m_conf_done = false;
    m_user_mode = false;
}

// Skips the preamble and flash port checks that PROGRAM makes, and needs no start-up clocks.
void VB_FPGA_SRAM_MODEL::configure_from_flash()
{
    ++m_flash_configurations;
    std::fill(m_memory.begin(), m_memory.end(), u8{0});
    m_conf_done = false;
    m_user_mode = false;
    m_phase = PHASE::HUNT;
    m_stream_bits = 0;
    m_window = 0;
    m_word_bits = 0;
    m_payload_done = 0;
    // The stream as the flash holds it: sync, length, options, payload, CRC (and a margin).
    const u64 bytes = vb_bytes_for_bits(m_p.config_bits) + 64;
    // The four 32-bit words around the payload take 16 of the 64 extra bytes, leaving 48 for
    // padding ahead of the sync word.
    std::vector<u8> in(bytes, 0xFF);
    const u8 read[] = {0x03, 0, 0, 0};
    m_configuration_flash->transaction(read, in);
    // The flash sends each byte most significant bit first; the stream takes bits in that order.
    for (u8& b : in) {
        // Bit i moves to 7 - i, so 0x03 becomes 0xC0.
        u8 r = 0;
        for (int i = 0; i < 8; ++i)
            r = static_cast<u8>(r | (((b >> i) & 1u) << (7 - i)));
        b = r;
    }
    // Set by hand because no stream_capture runs here; the clearing time does not apply.
    m_accepting = true;
    stream_write(CONFIG, in.data(), 0, bytes * 8);
    m_user_mode = m_conf_done;
}
