// Queries a host makes before it builds a chain: which flash-loader node a device
// carries, the generic name of a quad-SPI part, and the maker signature in the user
// flash of a flash CPLD.
#include "base_settings/cfg_settings.h"
#include "debughub_api/sld_api.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_messages.h"
#include "engine/dorv_programmer.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_zelmii_info.h"
#include "prog_jtagapi/japi.h"
#include "scan_client/scan_client.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The most flashes a loader drives in a cascade.
constexpr u32 MAX_CASCADED_FLASHES = 3;

// The hub library answers for hardware names it has handed out: learn the name.
void learn_hardware_name(const char* hw_name)
{
    // The name is looked up first because the hub library is asked by the record's persistent id.
    // A name that isn't found is passed over without a message, and the hub call that follows
    // decides what becomes of it.
    SCX_HARDWARE record{};
    std::string known;
    if (scx_find_hardware_by_name(hw_name, &record) == SCX_OK)
        sld_get_hardware_name(record.persistent_id, &known);
}

// The value of the leading decimal digits (0 without any).
u32 leading_value(const std::string& text, size_t* digits)
{
    // At most nine digits are taken, so the value stays below 1,000,000,000 and fits in 32 bits.
    // "512G" gives 512 with digits 3, which lets the caller look at character 3 for the unit.
    u32 value = 0;
    size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9' && n < 9)
        value = value * 10 + static_cast<u32>(text[n++] - '0');
    *digits = n;
    return value;
}

}  // namespace

// Finds the text of the element's device id, in the caller's cache or from the hub library, opens
// the hub of that device and walks its nodes for a loader. PGM_JIC_NONE answers both "no loader"
// and a failure; only a failure posts a message.
PGM_JIC_ID DORV_PROGRAMMER::check_for_jic_ip(PGM_CHAIN_ELEMENT* element, const char* hw_name, unsigned long* count,
                                             char*** list)
{
    if (hw_name == nullptr)
        DORV_INTERNAL_ERROR("hw_name != NULL");
    if (element == nullptr)
        DORV_INTERNAL_ERROR("element != NULL");
    const u32 position = element->get_chain_position();
    const bool cache = count != nullptr && list != nullptr;
    // A failure also empties the caller's cache, so the next call asks the hub library again
    // instead of reusing the old list.
    auto fail = [&](SLD_RESULT code) {
        dorv_post(EDORV_UNEXPECTED_ERROR(static_cast<u32>(code)));
        if (cache) {
            *count = 0;
            *list = nullptr;
        }
        return PGM_JIC_NONE;
    };

    std::string device_text;
    // count and list serve as input here: an entry for this position saves the query. A missing or
    // empty entry has the whole list fetched again.
    if (cache && *count > position && *list != nullptr && (*list)[position] != nullptr && *(*list)[position] != '\0') {
        device_text = (*list)[position];
    } else {
        learn_hardware_name(hw_name);
        u32 n = 0;
        std::vector<u32> ids;
        if (const SLD_RESULT r = sld_get_device(hw_name, &n, &ids); r != SLD_OK)
            return fail(r);
        m_jic_device_texts.clear();
        for (u32 id : ids)
            m_jic_device_texts.push_back(std::to_string(id));
        // Pointers are taken only after every text is stored, since a growing vector moves its
        // strings and would leave earlier pointers dangling. What the caller gets through list
        // belongs to this object and holds until the next refresh.
        m_jic_device_list.clear();
        for (std::string& text : m_jic_device_texts)
            m_jic_device_list.push_back(text.data());
        // The closing null is not part of *count.
        m_jic_device_list.push_back(nullptr);
        if (cache) {
            *count = m_jic_device_texts.size();
            *list = m_jic_device_list.data();
        }
        // A position past the list has no hub to ask.
        if (position >= m_jic_device_texts.size())
            return PGM_JIC_NONE;
        device_text = m_jic_device_texts[position];
    }

    const u32 device_id = static_cast<u32>(std::strtoul(device_text.c_str(), nullptr, 10));
    u32 hub = 0;
    // A device without a hub is an ordinary answer: no message, and the cache stays as it is.
    if (const SLD_RESULT r = sld_hub_open(hw_name, device_id, &hub); r != SLD_OK)
        return r == SLD_ERR_NO_HUB ? PGM_JIC_NONE : fail(r);

    const bool old_ids = cfg_is_on("pgm_enable_old_pfl_node_id", false);
    u32 nodes = 0;
    SLD_RESULT r = sld_hub_get_number_of_nodes(hub, &nodes);
    PGM_JIC_ID answer = PGM_JIC_NONE;
    for (u32 i = 0; r == SLD_OK && i < nodes; ++i) {
        SLD_NODE_INFO info;
        r = sld_hub_get_node_info(hub, i, &info);
        if (r != SLD_OK)
            break;
        if (info.maker_id != SLD_LOADER_MAKER_ID)
            break;  // the walk ends at the first node of another maker
        // The accepted node id itself becomes the answer, so the PGM_JIC_ID values must equal the
        // node ids. Ids 6 and 7 count only with the old-id setting; any other id of this maker is
        // skipped and the walk goes on.
        const u32 id = info.node_id;
        if (id == 4 || id == 5 || id == 11 || id == 12 || (old_ids && (id == 6 || id == 7))) {
            answer = static_cast<PGM_JIC_ID>(id);
            break;
        }
    }
    // The hub is closed before the walk's result is looked at, so a failed walk does not leave it
    // open. The walk's error is reported in preference to that of the close.
    const SLD_RESULT closed = sld_hub_close(hub);
    if (r != SLD_OK)
        return fail(r);
    if (closed != SLD_OK)
        return fail(closed);
    return answer;
}

// The first prefix of the table found anywhere in the name decides. Density times cascade count
// gives the total: "MT25QU256" becomes "QSPI256MB", and "MT25QL512*2" gives 1024 and becomes
// "QSPI1GB". A name that can't be resolved comes back unchanged.
std::string DORV_PROGRAMMER::get_generic_qspi_name(std::string name)
{
    struct PREFIX {
        const char* text;
        size_t skip;  // characters between the prefix and the density digits
    };
    static const PREFIX prefixes[] = {{"VANQQ", 0}, {"MT25Q", 1}, {"MX66", 1}, {"MX25", 1}, {"S25FL", 0}};
    for (const PREFIX& prefix : prefixes) {
        const size_t at = name.find(prefix.text);
        if (at == std::string::npos)
            continue;
        size_t digits_at = at + std::strlen(prefix.text) + prefix.skip;
        // The prefix has an A of its own, so its five characters are left out of the search. For
        // "VANQQL128" the digits start after six characters, not five.
        if (std::strcmp(prefix.text, "VANQQ") == 0) {
            // The VANQQA line has no generic name.
            for (size_t i = 0; i < name.size(); ++i)
                if (name[i] == 'A' && (i < at || i >= at + 5))
                    return name;
            const size_t low_voltage = name.find("VANQQL");
            if (low_voltage != std::string::npos)
                digits_at = low_voltage + 6;
        }
        // A name that ends where its digits should begin has none.
        if (digits_at >= name.size())
            return name;
        const size_t star = name.find('*', digits_at);
        const std::string density_text = name.substr(digits_at, star == std::string::npos ? std::string::npos : star - digits_at);
        size_t digits = 0;
        u32 density = leading_value(density_text, &digits);
        // Densities marked G are brought to the unit of the others: "02G" becomes 2048.
        if (digits < density_text.size() && density_text[digits] == 'G')
            density *= 1024;
        // Without a star there is one flash. A star with no digits after it gives 0, which the
        // range check turns away.
        u32 count = 1;
        if (star != std::string::npos) {
            const std::string count_text = name.substr(star + 1);
            size_t count_digits = 0;
            count = leading_value(count_text, &count_digits);
        }
        // A count the loaders can't have: the name as given.
        if (count < 1 || count > MAX_CASCADED_FLASHES)
            return name;
        const u64 total = u64(count) * density;
        if (total >= 1024)
            return "QSPI" + std::to_string(total / 1024) + "GB";
        if (total >= 128)
            return "QSPI" + std::to_string(total) + "MB";
        return name;
    }
    return name;
}

// Reads ten signature bytes from the user flash into *signature, which must have room for them; no
// terminator is added. True means they begin with "SORVIK" and every scan succeeded. found is set
// only when the hub words and the identity word match as well.
bool DORV_PROGRAMMER::get_max_siid(SCX_HARDWARE* hardware, std::string name, char** signature, SCX_DEVICE* device,
                                   unsigned long unused, unsigned long tap, bool& found)
{
    (void)device, (void)unused;
    found = false;
    // An empty or unknown name is a host's question, not a broken invariant.
    if (hardware == nullptr || name.empty() || signature == nullptr || *signature == nullptr)
        return false;
    const PGM_DEVICE* part = PGM_DEVICE_INDEX::lookup_device(name);
    const PGMIO_ZELMII_INFO* flash = part != nullptr ? pgmio_zelmii_info(*part) : nullptr;
    if (flash == nullptr || flash->ufm_bits % 16 != 0 || flash->address_bits == 0)
        return false;

    enum : u32 { ENTER = 25, ADDRESS = 10, READ = 15, EXIT = 26, HUB_SELECT = 24, HUB_DATA = 23 };
    const u32 symbols[] = {ENTER, ADDRESS, READ, EXIT, HUB_SELECT, HUB_DATA};
    // The open is given the codes of all six instructions that the method loads further down.
    SCX_CLAIM claims[6];
    for (u32 i = 0; i < 6; ++i)
        claims[i] = SCX_CLAIM{0, static_cast<u32>(part->instr_code(symbols[i]))};
    SCX_ERROR error = SCX_OK;
    SCX_SCOPED_LOCK lock;
    SCX_OPEN* open = JAPI::open_scx_device(hardware->chain, static_cast<u32>(tap), claims, 6,
                                           "Programmer Auto-Detect ZELM II/V and VANQE", lock, 0, &error);
    if (open == nullptr)
        return false;

    auto ir = [&](u32 symbol) { return scx_access_ir(open, static_cast<u32>(part->instr_code(symbol)), nullptr, 0) == SCX_OK; };
    auto idle = [&](u32 clocks) { return scx_run_test_idle(open, clocks) == SCX_OK; };
    // A null buffer gives that direction a length of zero, so one helper serves writes and reads.
    auto dr = [&](u32 bits, const u8* out, u8* in) {
        return scx_access_dr(open, bits, 0, 0, out ? bits : 0, out, 0, in ? bits : 0, in) == SCX_OK;
    };

    bool ok = true;
    bool result = false;
    // The signature row: address = UFM base + UFM words + 32, most significant bit first.
    const u32 address = flash->siid_address();
    const u32 n_bits = flash->address_bits;
    std::vector<u8> address_bits((n_bits + 7) / 8, 0);
    // Bit 0 of the buffer is shifted first, so the address goes in reversed. With 9 address bits,
    // address 5 sets buffer bits 6 and 8, giving the bytes 0x40 and 0x01.
    for (u32 k = 0; k < n_bits; ++k)
        if ((address >> (n_bits - 1 - k)) & 1u)
            address_bits[k / 8] |= static_cast<u8>(1u << (k % 8));
    u8 words[5][2] = {};
    ok = ok && ir(ENTER) && idle(16) && scx_delay(open, 1) == SCX_OK;
    ok = ok && ir(ADDRESS) && idle(16) && dr(n_bits, address_bits.data(), nullptr) && idle(1);
    ok = ok && ir(READ) && idle(16);
    // The address is loaded once, and five 16-bit reads follow it.
    for (u32 i = 0; ok && i < 5; ++i)
        ok = dr(16, nullptr, words[i]) && idle(1);
    // The flush has to come before words is looked at, because queued reads fill their buffers
    // only then.
    ok = ok && ir(EXIT) && idle(16) && scx_delay(open, 500) == SCX_OK && scx_flush(open) == SCX_OK;

    if (ok) {
        char* out = *signature;
        // The register shifts each flash word most significant bit first; the
        // signature word is the flash word bit-reversed, so its bytes are the captured
        // bytes in shift order, low byte first.
        for (u32 i = 0; i < 5; ++i) {
            out[2 * i] = static_cast<char>(words[i][0]);
            out[2 * i + 1] = static_cast<char>(words[i][1]);
        }
        if (std::memcmp(out, "SORVIK", 6) == 0) {
            result = true;
            // Any other pair of characters after "SORVIK" still answers true, with found left
            // false.
            if (out[6] == '0' && out[7] == '4') {
                // The hub's information words and the identity word of its node.
                const u8 zero32[4] = {};
                u32 hub_words[2] = {0, 0};
                ok = ir(HUB_SELECT) && dr(32, zero32, nullptr) && ir(HUB_DATA);
                u8 nibbles[2][8] = {};
                for (u32 w = 0; ok && w < 2; ++w)
                    for (u32 k = 0; ok && k < 8; ++k)
                        ok = dr(4, nullptr, &nibbles[w][k]);
                // 1113 is 0x459, so the bytes are 0x59 and 0x04, and it fits the 11 bits shifted.
                const u8 select[2] = {static_cast<u8>(1113 & 0xFF), static_cast<u8>(1113 >> 8)};
                u8 identity[4] = {};
                ok = ok && ir(HUB_SELECT) && dr(11, select, nullptr) && ir(HUB_DATA) && dr(32, nullptr, identity) &&
                     scx_flush(open) == SCX_OK;
                // The first nibble read is the lowest: A, 0, E, 6, 8, 0, 8, 0 make 0x08086E0A.
                for (u32 w = 0; w < 2; ++w)
                    for (u32 k = 0; k < 8; ++k)
                        hub_words[w] |= u32(nibbles[w][k] & 0xF) << (4 * k);
                const u32 identity_word = u32(identity[0]) | u32(identity[1]) << 8 | u32(identity[2]) << 16 |
                                          u32(identity[3]) << 24;
                found = ok && hub_words[0] == 0x08086E0A && hub_words[1] == 0x03806E00 && identity_word == 0x0100A0DD;
                if (!ok)
                    result = false;
            }
        }
    }
    // The lock is given back while the device is still open; left to its destructor, that would
    // happen after the close.
    lock.release();
    scx_close_device(open);
    return ok && result;
}
