/*
 * Builds a simulated board whose models take their IDs, instruction codes and geometry from the
 * device data, and writes programming files whose contents a test can later compare with those
 * models. Host positions follow the order of adding: the device name and the image list grow by
 * one entry together, so one position indexes both. Writing a file also keeps a copy of its image,
 * and the expected device contents are worked out from that copy. Add devices first, then write
 * files, and set features before the programmer is attached.
 */
#include "cpld_rig.h"

#include "cpld/dorv_zelmae_codec.h"
#include "prog_fileio/pgm_vanq2_silicon_ids.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "support/device_by_name.h"
#include "support/pseudo_random_bytes.h"

#include <atomic>
#include <stdexcept>

namespace {

// A single counter shared by the rigs of one test process.
std::atomic<u32> g_next_hardware_id{7600};

}  // namespace

// The casts to u8 keep a character above 0x7F from spreading its sign into the higher bytes.
// "VQD02" gives 0x56, 0x51 and 0x44 for the letters and 0x02 for the digits, so 0x56514402.
u32 vanq2_silicon_id_value(const std::string& text)
{
    if (text.size() != 5)
        throw std::runtime_error("silicon ID text of 5 characters expected");
    const u32 low = static_cast<u32>(std::stoul(text.substr(3), nullptr, 16));
    return (u32{static_cast<u8>(text[0])} << 24) | (u32{static_cast<u8>(text[1])} << 16) |
           (u32{static_cast<u8>(text[2])} << 8) | low;
}

VB_VANQ2_MODEL& CPLD_RIG::add_vanq2(const std::string& device_name, bool rev_c, bool in_chain)
{
    const PGM_DEVICE& device = device_by_name(device_name);
    const std::vector<std::string> ids = pgm_vanq2_silicon_ids(device);
    // Exactly two IDs, rev-C first, mark the family here; a device with another count throws
    // before the board is touched.
    if (ids.size() != 2)
        throw std::runtime_error("not a VANQ2 device");
    VB_VANQ2_PARAMS p;
    p.part_name = device_name;
    p.idcode = device.jtag_info().first_idcode();
    p.silicon_id = vanq2_silicon_id_value(rev_c ? ids[0] : ids[1]);
    p.rev_c = rev_c;
    p.erase_us = 5000;
    p.ins_idcode = device.instr_code(3);
    p.ins_isp_enable = device.instr_code(5);
    p.ins_isp_exit = device.instr_code(7);
    p.ins_first_word = device.instr_code(8);
    p.ins_pass_start = device.instr_code(9);
    p.ins_address = device.instr_code(10);
    p.ins_erase = device.instr_code(11);
    p.ins_program = device.instr_code(12);
    p.ins_read = device.instr_code(15);
    p.ins_status = device.instr_code(16);
    p.ins_silicon_id = device.instr_code(17);
    p.ins_init_config = device.instr_code(18);
    VB_VANQ2_MODEL& model = board.emplace_device<VB_VANQ2_MODEL>(p);
    // A device left out of both lists shifts no host position: the next element added takes the
    // place this one would have had.
    if (in_chain) {
        m_devices.push_back(device_name);
        m_images.emplace_back();
    }
    return model;
}

const PGMIO_ZELMAE_INFO& CPLD_RIG::zelmae_info(u32 position) const
{
    const auto& records = pgmio_zelmae_records(m_devices.at(position));
    if (records.empty())
        throw std::runtime_error("not a ZELMAE device");
    return records.front();
}

// Plain row order: bit b of row word k sits at (R - b - 1)·80 + 79 - k for the upper
// half of the bits, at H·80 + G + b·80 + 79 - k for the lower half; GIA bit j at
// H·80 + G - 1 - j.
std::vector<u8> CPLD_RIG::zelmae_register(u32 position, const std::vector<u32>& words) const
{
    const PGMIO_ZELMAE_INFO& info = zelmae_info(position);
    const u32 code = device_by_name(m_devices.at(position)).device_number();
    if (dorv_zelmae_row_order(code) != DORV_ZELMAE_ROW_ORDER::PLAIN) {
        // Group orders: the codec's placement, whose cells the codec test checks by hand.
        std::vector<u8> reg((info.register_bits() + 7) / 8, 0);
        dorv_zelmae_encode_register(words.data(), reg.data(), info, code);
        return reg;
    }
    const u32 r = info.rows, h = r / 2, g = info.gia;
    std::vector<u8> reg((r * 80 + g + 7) / 8, 0);
    auto put = [&reg](u32 bit, bool value) {
        if (value)
            reg[bit / 8] |= static_cast<u8>(1u << (bit % 8));
    };
    // The three ranges join without a gap. With 8 rows (h = 4), bit 7 of word 0 goes to 79 and bit
    // 4 of word 0 to 319; the GIA bits fill 320 to 319 + g; bit 0 of word 79 follows at 320 + g.
    for (u32 k = 0; k < 80; ++k)
        for (u32 b = 0; b < r; ++b)
            put(b >= h ? (r - b - 1) * 80 + 79 - k : h * 80 + g + b * 80 + 79 - k, (words.at(k) >> b) & 1u);
    for (u32 j = 0; j < g; ++j)
        put(h * 80 + g - 1 - j, (words.at(info.gia_word(j)) & info.get_gia_mask(j)) != 0);
    return reg;
}

// The image starts at address 2, so address must be 2 or more. Words are stored least significant
// byte first: with 90 words per address, word 1 of address 3 starts at byte (1 * 90 + 1) * 4 =
// 364.
std::vector<u32> CPLD_RIG::zelmae_file_words(u32 position, u32 address) const
{
    const PGMIO_ZELMAE_INFO& info = zelmae_info(position);
    const u32 n = info.words_per_address();
    std::vector<u32> words(n);
    const std::vector<u8>& image = m_images.at(position);
    for (u32 w = 0; w < n; ++w) {
        const size_t at = (static_cast<size_t>(address - 2) * n + w) * 4;
        words[w] = u32{image.at(at)} | u32{image.at(at + 1)} << 8 | u32{image.at(at + 2)} << 16 |
                   u32{image.at(at + 3)} << 24;
    }
    return words;
}

VB_ZELMAE_MODEL& CPLD_RIG::add_zelmae(const std::string& device_name, const std::string& id_text, u32 id_number,
                                      u32 tprogram_us, u32 terase_us)
{
    const PGM_DEVICE& device = device_by_name(device_name);
    const auto& records = pgmio_zelmae_records(device_name);
    if (records.empty())
        throw std::runtime_error("not a ZELMAE device");
    const PGMIO_ZELMAE_INFO& info = records.front();
    // The name has to be listed before zelmae_register is called below, since that looks up the
    // geometry through the position.
    m_devices.push_back(device_name);
    m_images.emplace_back();
    const u32 position = static_cast<u32>(m_devices.size() - 1);

    VB_ZELMAE_PARAMS p;
    p.part_name = device_name;
    p.idcode = device.jtag_info().first_idcode();
    p.address_bits = info.address_bits;
    p.data_bits = info.register_bits();
    p.addresses = info.addresses;
    p.tprogram_us = tprogram_us;
    p.terase_us = terase_us;
    // The record flags the exception, so the sense is turned round: a clear flag means the address
    // moves on after programming.
    p.increment_after_program = (info.flags & PGMIO_ZELMAE_INFO::FLAG_NO_PROGRAM_INCREMENT) == 0;
    p.ins_idcode = device.instr_code(3);
    p.ins_sample = device.instr_code(1);
    p.ins_isp_enable = device.instr_code(5);
    p.ins_isp_exit = device.instr_code(7);
    p.ins_address = device.instr_code(10);
    p.ins_erase = device.instr_code(11);
    p.ins_program = device.instr_code(12);
    p.ins_data = device.instr_code(15);
    // The security word line is row word 2 of address 1.
    std::vector<u32> security(info.words_per_address(), 0);
    // Setting the line in all rows and passing it through zelmae_register turns it into register
    // bit positions, so the model gets the security cells in the device's own order, whichever row
    // order that is.
    security[2] = info.row_mask();
    const std::vector<u8> security_reg = zelmae_register(position, security);
    for (u32 bit = 0; bit < info.register_bits(); ++bit)
        if ((security_reg[bit / 8] >> (bit % 8)) & 1u)
            p.security_bits.push_back(bit);
    VB_ZELMAE_MODEL& model = board.emplace_device<VB_ZELMAE_MODEL>(p);

    // Information word k: bit b = (k >> 1) mod R (group B: (~(2k ^ k) & 4) | (k >> 2))
    // of words s, s + 5, ..., s + 35 with s = (k odd ? 40 : 0) + k / 2R, most
    // significant bit first.
    const bool group_b = device.device_number() == 711 || device.device_number() == 718 ||
                         device.device_number() == 723;
    std::vector<u32> row(info.words_per_address(), 0);
    std::vector<u32> id(12);
    // Short text is padded with spaces to 8 characters and longer text is cut.
    for (u32 i = 0; i < 8; ++i)
        id[i] = i < id_text.size() ? static_cast<u8>(id_text[i]) : ' ';
    // Low byte first: 0x00C28046 gives 0x46, 0x80, 0xC2, 0x00 in id[8] to id[11].
    for (u32 i = 0; i < 4; ++i)
        id[8 + i] = (id_number >> (8 * i)) & 0xFF;
    for (u32 k = 0; k < id.size(); ++k) {
        // In the plain case, character 3 of "ZLE-C28 " is '-' (0x2D): b = 1 and s = 40, so bit 1
        // is set in words 50, 60, 65 and 75. In group B the pairs k = 0 and 1, 2 and 3, up to 10
        // and 11 land on bits 4, 0, 1, 5, 6 and 2.
        const u32 b = group_b ? ((~((2 * k) ^ k) & 4u) | (k >> 2)) : (k >> 1) % info.rows;
        const u32 s = ((k & 1) ? 40 : 0) + k / (2 * info.rows);
        for (u32 m = 0; m < 8; ++m)
            if ((id[k] >> (7 - m)) & 1u)
                row[s + 5 * m] |= 1u << b;
    }
    // The factory row lies one past the last address that a file's words can fill.
    model.set_raw(info.addresses, zelmae_register(position, row));
    return model;
}

VB_BASIC_DEVICE& CPLD_RIG::add_other(const std::string& device_name)
{
    const PGM_DEVICE& device = device_by_name(device_name);
    VB_BASIC_DEVICE& basic = board.add_basic_device(device_name, device.ir_length(), device.jtag_info().first_idcode());
    m_devices.push_back(device_name);
    m_images.emplace_back();
    return basic;
}

void CPLD_RIG::add_dummy(bool described)
{
    board.add_hidden_basic_device("DUMMY", 1, std::nullopt);
    // An undescribed dummy takes no host position, so the elements after it keep the numbers they
    // would have without it.
    if (!described)
        return;
    m_devices.push_back(PGM_DUMMY_PART_NAME);
    m_images.emplace_back();
}

std::string CPLD_RIG::write_file(u32 position, u8 seed, u32 operations, u64 n_bits, u32 option_byte)
{
    const bool zelmae = !pgmio_zelmae_records(m_devices.at(position)).empty();
    // Without a given size, a device that isn't a ZELMAE gets 26496 * 64 = 1,695,744 bits.
    if (n_bits == 0)
        n_bits = zelmae ? zelmae_info(position).image_bits() : u64{WORDS} * 64;
    std::vector<u8> bytes = pseudo_random_bytes((n_bits + 7) / 8, seed);
    if (zelmae) {
        const PGMIO_ZELMAE_INFO& info = zelmae_info(position);
        for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
            // The mask belongs to the word's place within its address, so it repeats every
            // words_per_address() words; it is applied byte by byte, low byte first.
            const u32 mask = info.word_mask(static_cast<u32>((at / 4) % info.words_per_address()));
            for (u32 b = 0; b < 4; ++b)
                bytes[at + b] &= static_cast<u8>(mask >> (8 * b));
        }
    } else if (bytes.size() > 3) {
        // The completion bit set, as an image leaves the tool that made it.
        bytes[3] |= 0x40;
    }
    m_images.at(position) = bytes;
    PGMIO_PROGRAMMING_FILE file;
    file.device_name = m_devices.at(position);
    file.operation_mask = operations;
    // Zero means that no option is written, so a file with an explicit option byte of 0 can't be
    // made here.
    if (option_byte != 0)
        file.options["option_byte"] = option_byte;
    file.set_device_data(bytes, n_bits);
    return m_files.write(chain(), position, file, "cpld_rig_");
}

void CPLD_RIG::add_socket_element(const std::string& device_name)
{
    m_devices.push_back(device_name);
    m_images.emplace_back();
}

std::string CPLD_RIG::write_image(u32 position, std::vector<u8> bytes, u64 n_bits, u32 operations)
{
    // The bytes go in as given: unlike write_file, nothing is masked and no completion bit is set.
    m_images.at(position) = bytes;
    PGMIO_PROGRAMMING_FILE file;
    file.device_name = m_devices.at(position);
    file.operation_mask = operations;
    file.set_device_data(bytes, n_bits);
    return m_files.write(chain(), position, file, "cpld_rig_");
}

std::vector<u8> CPLD_RIG::programmed_image(u32 position) const
{
    std::vector<u8> bytes = m_images.at(position);
    // Bit 6 of byte 3 is bit 30 of the little-endian word, so 0x7F becomes 0x3F. The change is
    // made on a copy, and an image under four bytes throws.
    bytes.at(3) &= static_cast<u8>(~0x40);
    return bytes;
}

SCX_CHAIN* CPLD_RIG::attach() { return attach_hardware(g_next_hardware_id, "USB-Vextor [USB-0]", m_features); }

bool CPLD_RIG::engage()
{
    attach();
    return engage_chain(m_mode, true, nullptr);
}

void CPLD_RIG::run_progress(bool on) { take_progress(on); }
