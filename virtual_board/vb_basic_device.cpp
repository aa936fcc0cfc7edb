/*
 * Models a scan device whose data registers give back at capture what the last update stored in
 * them. The registers sit in a vector sorted by instruction: decode searches it once and hands out
 * the entry's index, which capture_dr and update_dr then use without a search or a range check.
 * Inserting a register moves the entries after it, so an index obtained earlier may then name
 * another register.
 */
#include "virtual_board/vb_basic_device.h"

#include "virtual_board/vb_bits.h"

#include <algorithm>
#include <stdexcept>

namespace {
// The conventional IDCODE instruction, 0b0110, cut to short registers.
u64 default_idcode_instruction(u32 ir_length)
{
    // 0b0110 becomes 0b110 for 3 bits and 0b10 for 2.
    return 0x6ull & vb_ones(ir_length);
}
}  // namespace

VB_BASIC_DEVICE::VB_BASIC_DEVICE(std::string name, u32 ir_length, std::optional<u32> idcode,
                                 std::optional<u64> idcode_instruction)
    : m_name(std::move(name)), m_ir_length(ir_length), m_idcode(idcode),
      m_idcode_instruction(idcode_instruction.value_or(default_idcode_instruction(ir_length)))
{
    if (ir_length < 1 || ir_length > 64) throw std::invalid_argument("IR length must be 1..64");
}

namespace {
template <typename REGISTERS>
auto find_register(REGISTERS& registers, u64 instruction)
{
    // Gives the first entry not below the instruction, so callers must test for the end and for
    // equality; add_register also uses it as the insertion point.
    return std::lower_bound(registers.begin(), registers.end(), instruction,
                            [](const auto& entry, u64 code) { return entry.first < code; });
}
}  // namespace

void VB_BASIC_DEVICE::add_register(u64 instruction, u32 length, std::vector<u8> initial)
{
    REGISTER r;
    r.length = length;
    r.bits = std::move(initial);
    // A short initial value is padded with zero bytes and a long one cut: 10 bits take 2 bytes.
    r.bits.resize(vb_bytes_for_bits(length), 0);
    auto it = find_register(m_registers, instruction);
    // Replacing keeps the register's index but restarts its update count at 0.
    if (it != m_registers.end() && it->first == instruction)
        it->second = std::move(r);
    else
        m_registers.emplace(it, instruction, std::move(r));
}

const VB_BASIC_DEVICE::REGISTER& VB_BASIC_DEVICE::at(u64 instruction) const
{
    auto it = find_register(m_registers, instruction);
    if (it == m_registers.end() || it->first != instruction)
        throw std::out_of_range("no register under this instruction");
    return it->second;
}

std::vector<u8> VB_BASIC_DEVICE::register_bits(u64 instruction) const { return at(instruction).bits; }

u32 VB_BASIC_DEVICE::update_count(u64 instruction) const { return at(instruction).updates; }

VB_DR_SELECTION VB_BASIC_DEVICE::decode(u64 instruction) const
{
    // All ones is BYPASS by the JTAG standard, so a register added under that code is never
    // selected here.
    if (instruction != vb_ones(m_ir_length)) {
        auto it = find_register(m_registers, instruction);
        if (it != m_registers.end() && it->first == instruction)
            return VB_DR_SELECTION::reg(static_cast<u32>(it - m_registers.begin()), it->second.length);
    }
    return VB_DEVICE_MODEL::decode(instruction);
}

void VB_BASIC_DEVICE::update_ir(u64 instruction)
{
    m_history.add(instruction);
}

void VB_BASIC_DEVICE::capture_dr(u32 register_id, u8* bits, u32 length)
{
    const REGISTER& r = m_registers[register_id].second;
    vb_copy_bits(bits, 0, r.bits.data(), 0, std::min(length, r.length));
}

void VB_BASIC_DEVICE::update_dr(u32 register_id, const u8* bits, u32 length)
{
    REGISTER& r = m_registers[register_id].second;
    // A scan shorter than the register leaves its upper bits as they were; surplus scan bits are
    // dropped.
    vb_copy_bits(r.bits.data(), 0, bits, 0, std::min(length, r.length));
    ++r.updates;
}
