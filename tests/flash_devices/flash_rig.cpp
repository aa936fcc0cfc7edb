/*
 * Builds a simulated chain one device at a time and writes programming files whose contents a test
 * can later predict. Every add function that gives a device a host position appends one entry to
 * five parallel lists, so a position indexes all of them and devices must be added in chain order.
 * The file writers keep the words or bytes they generated, and the query functions derive from
 * those the contents expected before and after a completed run. Files are written for positions
 * already added, and engage comes last.
 */
#include "flash_rig.h"

#include "prog_fileio/pgmio_programming_file.h"
#include "support/device_by_name.h"
#include "support/pseudo_random_bytes.h"

#include <atomic>
#include <stdexcept>

namespace {

// One counter for the whole process, handed to attach_hardware by whichever rig attaches; atomic,
// so rigs on different threads can share it.
std::atomic<u32> g_next_hardware_id{7800};

// Joins bytes low byte first, so bit j of the file becomes bit j % 16 of word j / 16: bytes 0x34,
// 0x12 give 0x1234. An odd last byte is dropped.
std::vector<u16> words_of(const std::vector<u8>& bytes)
{
    std::vector<u16> words(bytes.size() / 2);
    for (size_t w = 0; w < words.size(); ++w)
        words[w] = static_cast<u16>(bytes[2 * w] | bytes[2 * w + 1] << 8);
    return words;
}

}  // namespace

VB_ZELMII_MODEL& FLASH_RIG::add_zelmii(const std::string& device_name, u32 cfm_words, const std::string& id_text,
                                       u8 revision, const std::function<void(VB_ZELMII_PARAMS&)>& tweak)
{
    const PGM_DEVICE& device = device_by_name(device_name);
    VB_ZELMII_PARAMS p;
    p.part_name = device_name;
    p.idcode = device.jtag_info().first_idcode();
    p.cfm_words = cfm_words;
    p.ufm_words = RIG_UFM_WORDS;
    p.ufm_base = RIG_UFM_BASE;
    p.address_bits = RIG_ADDRESS_BITS;
    // At most eight characters are copied; a shorter text leaves the remaining bytes as the
    // parameters had them. The revision goes to index 9, and index 8 is not touched.
    for (size_t i = 0; i < 8 && i < id_text.size(); ++i)
        p.silicon_id[i] = static_cast<u8>(id_text[i]);
    p.silicon_id[9] = revision;
    p.security_bit_1 = RIG_SECURITY_1;
    p.security_bit_2 = RIG_SECURITY_2;
    p.hub_info = 0x1234567800C0FFEEull;
    p.ins_idcode = device.instr_code(3);
    p.ins_sample = device.instr_code(1);
    p.ins_isp_enable = device.instr_code(5);
    p.ins_isp_enable_background = device.instr_code(25);
    p.ins_override = device.instr_code(27);
    p.ins_isp_exit = device.instr_code(7);
    p.ins_isp_exit_background = device.instr_code(26);
    p.ins_address = device.instr_code(10);
    p.ins_erase = device.instr_code(11);
    p.ins_program = device.instr_code(12);
    p.ins_read_low_margin = device.instr_code(13);
    p.ins_read_high_margin = device.instr_code(14);
    p.ins_read = device.instr_code(15);
    p.ins_hub_data = device.instr_code(23);
    p.ins_hub_select = device.instr_code(24);
    // The tweak runs last, so it can override anything set above, but before the model is built
    // from these parameters.
    if (tweak)
        tweak(p);
    VB_ZELMII_MODEL& model = board.emplace_device<VB_ZELMII_MODEL>(p);
    m_models.push_back(&model);
    // Empty entries keep the lists aligned for a device that has no configuration words.
    m_words.emplace_back();
    m_devices.push_back(device_name);
    m_cfm.emplace_back();
    m_ufm.emplace_back();
    return model;
}

namespace {

// The configuration device's part as the device data describe it, written down here by
// hand: size and blocks (eight of 4,096 words, then 32,768-word blocks).
VB_ASHCOMBE_PARAMS configuration_device(const PGM_DEVICE& device, const std::string& device_name, u16 silicon_id)
{
    const std::map<std::string, u32> megabits = {{"ASH-F04", 4}, {"ASH-F08", 8}, {"ASH-F16", 16},
                                                  {"ASH-E04", 4}, {"ASH-E08", 8}, {"ASH-E16", 16}};
    VB_ASHCOMBE_PARAMS p;
    p.part_name = device_name;
    p.idcode = 0x0100A0DD;
    // For 4 Mbit this is 4 * 1024 * 1024 / 16 = 262144 words. A name absent from the table throws
    // here.
    p.words = megabits.at(device_name) * 1024 * 1024 / 16;
    p.silicon_id = silicon_id;
    // The small blocks start at 0, 4096, up to 28672 and end where the first large one begins, at
    // 32768. A 4-Mbit part gets seven large blocks, fifteen in total. The starts are fixed before
    // a tweak runs, so a tweak that changes the word count must adjust them too.
    for (u32 b = 0; b < 8; ++b)
        p.block_starts.push_back(b * 4096);
    for (u32 w = 32768; w < p.words; w += 32768)
        p.block_starts.push_back(w);
    p.ins_isp_mode = device.instr_code(5);
    p.ins_exit = device.instr_code(7);
    p.ins_address = device.instr_code(10);
    p.ins_erase = device.instr_code(11);
    p.ins_program = device.instr_code(12);
    p.ins_read = device.instr_code(15);
    p.ins_start = device.instr_code(18);
    p.ins_silicon_id = device.instr_code(21);
    return p;
}

}  // namespace

VB_VANQE_MODEL& FLASH_RIG::add_vanqe(const std::string& device_name, u16 silicon_id,
                                     const std::function<void(VB_VANQE_PARAMS&)>& tweak)
{
    // The ISP instruction codes of an ASHCOMBE device; the VANQE's arm instruction is its own.
    const PGM_DEVICE& ashcombe = device_by_name("ASH-F04");
    VB_VANQE_PARAMS p;
    p.part_name = device_name;
    p.silicon_idcode = 0x020A40DD;
    p.core = configuration_device(ashcombe, device_name, silicon_id);
    p.core.ins_idcode = 0x059;
    p.core.ins_arm_erase = device_by_name(device_name).instr_code(43);
    if (tweak)
        tweak(p);
    VB_VANQE_MODEL& model = board.emplace_device<VB_VANQE_MODEL>(p);
    // The null marks a position that is not a flash CPLD, which makes write_file throw for it.
    m_models.push_back(nullptr);
    // Sized after the tweak, so the file image follows a changed word count.
    m_words.emplace_back(p.core.words, 0xFFFF);
    m_devices.push_back(device_name);
    m_cfm.emplace_back();
    m_ufm.emplace_back();
    return model;
}

VB_ASHCOMBE_MODEL& FLASH_RIG::add_ashcombe(const std::string& device_name, u16 silicon_id,
                                           const std::function<void(VB_ASHCOMBE_PARAMS&)>& tweak)
{
    const PGM_DEVICE& device = device_by_name(device_name);
    VB_ASHCOMBE_PARAMS p = configuration_device(device, device_name, silicon_id);
    // Replaces the fixed IDCODE set by configuration_device with the one in the device data.
    p.idcode = device.jtag_info().first_idcode();
    p.ins_idcode = device.instr_code(3);
    if (tweak)
        tweak(p);
    VB_ASHCOMBE_MODEL& model = board.emplace_device<VB_ASHCOMBE_MODEL>(p);
    m_models.push_back(nullptr);
    m_words.emplace_back(p.words, 0xFFFF);
    m_devices.push_back(device_name);
    m_cfm.emplace_back();
    m_ufm.emplace_back();
    return model;
}

std::string FLASH_RIG::write_ashcombe_file(u32 position, u8 seed, u32 operations,
                                           const std::vector<std::pair<u32, u32>>& data_ranges,
                                           const std::map<std::string, u32>& options)
{
    std::vector<u16>& words = m_words.at(position);
    // Blanking first means a second file for the same position keeps nothing of the earlier one.
    std::fill(words.begin(), words.end(), u16{0xFFFF});
    for (const auto& [first, count] : data_ranges) {
        // Adding the start word to the seed gives ranges with different starts different generator
        // seeds: with seed 5, a range at 0 uses 5 and one at 32764 uses 32769. Where ranges
        // overlap the later one wins, and one reaching past the device throws.
        const std::vector<u8> bytes = pseudo_random_bytes(2 * static_cast<size_t>(count), seed + first);
        for (u32 k = 0; k < count; ++k)
            words.at(first + k) = static_cast<u16>(bytes[2 * k] | bytes[2 * k + 1] << 8);
    }
    std::vector<u8> image(words.size() * 2);
    for (size_t w = 0; w < words.size(); ++w) {
        image[2 * w] = static_cast<u8>(words[w]);
        image[2 * w + 1] = static_cast<u8>(words[w] >> 8);
    }
    PGMIO_PROGRAMMING_FILE file;
    file.device_name = m_devices.at(position);
    file.operation_mask = operations;
    file.options = options;
    // The length is passed in bits: 262144 words make 524288 bytes, or 4194304 bits.
    file.set_device_data(image, u64{image.size()} * 8);
    return m_files.write(chain(), position, file, "flash_rig_ash_");
}

VB_BASIC_DEVICE& FLASH_RIG::add_other(const std::string& device_name)
{
    const PGM_DEVICE& device = device_by_name(device_name);
    VB_BASIC_DEVICE& basic = board.add_basic_device(device_name, device.ir_length(), device.jtag_info().first_idcode());
    m_models.push_back(nullptr);
    m_words.emplace_back();
    m_devices.push_back(device_name);
    m_cfm.emplace_back();
    m_ufm.emplace_back();
    return basic;
}

void FLASH_RIG::add_dummy(bool described)
{
    board.add_hidden_basic_device("DUMMY", 1, std::nullopt);
    // An undescribed dummy gets no list entries, so positions after it do not shift: a device
    // added next to an empty rig is at position 0, but at 1 after a described dummy.
    if (!described)
        return;
    m_models.push_back(nullptr);
    m_words.emplace_back();
    m_devices.push_back(PGM_DUMMY_PART_NAME);
    m_cfm.emplace_back();
    m_ufm.emplace_back();
}

std::string FLASH_RIG::write_file(u32 position, u8 seed, u32 operations, i64 cfm_bits, i64 ufm_bits,
                                  const std::map<std::string, u32>& options)
{
    const VB_ZELMII_MODEL* model = m_models.at(position);
    if (model == nullptr)
        throw std::runtime_error("not a flash CPLD position");
    // Only a negative count selects the device's own size, so 0 asks for an empty image. A count
    // that is not a multiple of 8 is rounded up to whole bytes below, while the file still records
    // the exact bit count.
    const u64 cfm_n = cfm_bits >= 0 ? static_cast<u64>(cfm_bits) : u64{model->params().cfm_words} * 16;
    const u64 ufm_n = ufm_bits >= 0 ? static_cast<u64>(ufm_bits) : u64{RIG_UFM_WORDS} * 16;
    std::vector<u8> cfm = pseudo_random_bytes((cfm_n + 7) / 8, seed);
    // The offset lies beyond the range of a u8 seed, so no CFM seed equals a UFM seed.
    std::vector<u8> ufm = pseudo_random_bytes((ufm_n + 7) / 8, seed + 1000u);
    // Bits 3 and 4 set 0x18 in byte 0, and bit 17 sets 0x02 in byte 2. The size check lets images
    // too short to hold a bit pass without it.
    for (u32 bit : {RIG_SECURITY_1, RIG_SECURITY_2, RIG_MARKER})
        if (bit / 8 < cfm.size())
            cfm[bit / 8] |= static_cast<u8>(1u << (bit % 8));
    m_cfm.at(position) = cfm;
    m_ufm.at(position) = ufm;
    PGMIO_PROGRAMMING_FILE file;
    file.device_name = m_devices.at(position);
    file.operation_mask = operations;
    file.options = options;
    file.set_device_data(cfm, cfm_n);
    file.set_ufm_data(ufm, ufm_n);
    return m_files.write(chain(), position, file, "flash_rig_");
}

std::vector<u16> FLASH_RIG::cfm_words(u32 position) const { return words_of(m_cfm.at(position)); }
std::vector<u16> FLASH_RIG::ufm_words(u32 position) const { return words_of(m_ufm.at(position)); }

std::vector<u16> FLASH_RIG::programmed_cfm(u32 position) const
{
    std::vector<u16> words = cfm_words(position);
    // Bit 17 is bit 1 of word 1, so 0x0002 is cleared there. An image of fewer than two words
    // throws.
    words.at(RIG_MARKER / 16) = static_cast<u16>(words.at(RIG_MARKER / 16) & ~(1u << (RIG_MARKER % 16)));
    return words;
}

std::vector<u16> FLASH_RIG::ashcombe_programmed(u32 position) const
{
    constexpr u32 CONFIGURATION_WORD = 0x8000;
    std::vector<u16> words = ashcombe_words(position);
    // Clears 0x2000: a blank word 0xFFFF becomes 0xDFFF, and a word whose bit is already clear
    // stays as it is.
    words.at(CONFIGURATION_WORD) = static_cast<u16>(words.at(CONFIGURATION_WORD) & ~(1u << 13));
    return words;
}

SCX_CHAIN* FLASH_RIG::attach() { return attach_hardware(g_next_hardware_id, hardware_name.c_str()); }

bool FLASH_RIG::engage()
{
    // Attaches on every call, even when the caller has attached already, as the road rigs do in
    // their constructors. A changed hardware_name must therefore be set before the first of these
    // calls.
    attach();
    return engage_chain(PGM_JTAG, true, nullptr);
}
