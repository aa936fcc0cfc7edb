// The flash information rows of the flash CPLDs.
#include "prog_fileio/pgmio_zelmii_info.h"

#include <fmt/format.h>

#include <cstring>

namespace {

constexpr u32 UFM_WORDS = 512;
constexpr u32 UFM_BASE = 0x4000;
constexpr u8 ADDRESS_BITS = 15;
// Word 0 bits 3 and 4 hold the security bits, word 1 bit 1 the programmed marker.
constexpr u8 SECURITY_1 = 3, SECURITY_2 = 4, MARKER = 17;
constexpr u8 FLAG_ALWAYS = 0;
constexpr u8 FLAG_BY_SWID = 1;

struct SIID {
    const char* text;  // eight characters
    u8 revision;
    u8 flag;
};

// One device's figures; sizes count 16-bit words, and the order of ids is kept in the packed
// silicon-ID table.
struct ROW {
    const char* device;
    u32 cfm_words;
    u32 swid;
    std::vector<SIID> ids;
};

// The table is built on the first call and not changed afterwards, so the row addresses that BUILT
// stores stay valid.
const std::vector<ROW>& rows()
{
    static const std::vector<ROW> table = {
        {"GRD-M02", 1700, 0, {{"GRDM02AA", 1, FLAG_ALWAYS}}},
        {"GRD-M04", 3600, 0, {{"GRDM04AA", 1, FLAG_ALWAYS}}},
        {"GRD-M05", 3600, 0, {{"GRDM05AA", 1, FLAG_ALWAYS}}},
        // Revision 0 of this silicon needs ten UFM erase pulses.
        {"GRD-M07", 7500, 0, {{"GRDM07AA", 1, FLAG_ALWAYS}, {"GRDM07AA", 0, FLAG_ALWAYS}}},
        {"GRD-M07A", 7500, 0, {{"GRDM07AB", 1, FLAG_ALWAYS}, {"GRDM07AB", 0, FLAG_ALWAYS}}},
        {"GRD-M11", 14000, 0, {{"GRDM11AA", 1, FLAG_ALWAYS}}},
        {"ZLV-V24", 1700, 0x124, {{"ZLVV24AA", 0x24, FLAG_BY_SWID}}},
        {"ZLV-V40", 3600, 0x140, {{"ZLVV40AA", 0x40, FLAG_BY_SWID}}},
        // The V40E takes the plain V40's silicon too, with the element's compatibility switch on.
        {"ZLV-V40E", 3600, 0x141, {{"ZLVV40AA", 0x41, FLAG_BY_SWID}, {"ZLVV40AA", 0x40, FLAG_BY_SWID}}},
    };
    return table;
}

// Derives the bit counts from a row: 1700 CFM words give 27200 bits, and two silicon IDs give 2 *
// 10 * 8 = 160 ID bits.
PGMIO_ZELMII_INFO make(const ROW& row)
{
    PGMIO_ZELMII_INFO info;
    info.cfm_bits = row.cfm_words * 16;
    info.ufm_bits = UFM_WORDS * 16;
    info.ufm_base = UFM_BASE;
    info.address_bits = ADDRESS_BITS;
    info.security_bit_1 = SECURITY_1;
    info.security_bit_2 = SECURITY_2;
    info.marker_bit = MARKER;
    info.n_siid = static_cast<u32>(row.ids.size());
    info.n_total_siid_bits = info.n_siid * PGMIO_ZELMII_INFO::SIID_BYTES * 8;
    for (const SIID& id : row.ids) {
        // Bytes 0..7 take the text and byte 9 the revision; the zero fill leaves the reserved byte
        // 8 at 0.
        u8 entry[PGMIO_ZELMII_INFO::SIID_BYTES] = {};
        // Copies exactly eight bytes without the terminator, so a new row's text must have its
        // full eight characters.
        std::memcpy(entry, id.text, 8);
        entry[9] = id.revision;
        info.siid_entries.insert(info.siid_entries.end(), entry, entry + sizeof entry);
        info.siid_flags.push_back(id.flag);
    }
    return info;
}

struct BUILT {
    const ROW* row;
    PGMIO_ZELMII_INFO info;
};

// The lambda runs once, on first use. Later calls return the same objects, so pointers handed out
// by pgmio_zelmii_info remain usable by callers that hold on to them.
const std::vector<BUILT>& built()
{
    static const std::vector<BUILT> infos = [] {
        std::vector<BUILT> out;
        for (const ROW& row : rows())
            out.push_back({&row, make(row)});
        return out;
    }();
    return infos;
}

// Linear search over the few rows; null means the device is not listed, which the callers treat as
// having no flash information.
const BUILT* find(const PGM_DEVICE& device)
{
    for (const BUILT& b : built())
        if (device.name() == b.row->device)
            return &b;
    return nullptr;
}

}  // namespace

const PGMIO_ZELMII_INFO* pgmio_zelmii_info(const PGM_DEVICE& device)
{
    const BUILT* b = find(device);
    return b != nullptr ? &b->info : nullptr;
}

// 0 is ambiguous: it stands for an unlisted device, for an index other than 0, and for the GRD
// rows, whose stored ID is 0.
u32 pgm_get_swid(const PGM_DEVICE& device, u32 index)
{
    const BUILT* b = find(device);
    return b != nullptr && index == 0 ? b->row->swid : 0;
}

// Sizes must match exactly, a shorter image is refused too. The CFM is checked first, so when both
// sizes are wrong only the CFM is reported; reason is left alone on success.
bool pgmio_zelmii_image_fits(const PGM_DEVICE& device, u64 cfm_bits, bool has_ufm, u64 ufm_bits,
                             std::string& reason)
{
    const PGMIO_ZELMII_INFO* info = pgmio_zelmii_info(device);
    if (info == nullptr)
        return true;
    if (cfm_bits != info->cfm_bits) {
        reason = fmt::format("the CFM image holds {} bits, device {} holds {}", cfm_bits, device.name(),
                             info->cfm_bits);
        return false;
    }
    // ufm_bits counts only when has_ufm is set; then it must be 512 * 16 = 8192 in the present
    // rows.
    if (has_ufm && ufm_bits != info->ufm_bits) {
        reason = fmt::format("the UFM image holds {} bits, device {} holds {}", ufm_bits, device.name(),
                             info->ufm_bits);
        return false;
    }
    return true;
}
