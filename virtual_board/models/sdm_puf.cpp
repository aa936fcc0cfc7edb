/*
 * Models a device-bound secret: the seed is stretched into four secret words and a UID, from which
 * helper records, keystreams and tags are computed on demand. Mailbox commands enter through
 * answer, which checks firmware, payload and enrolment before it calls helper_record or wrap. A
 * key is sealed by XOR with a keystream, then tagged and given a CRC; unwrap checks these and
 * repeats the XOR, and is not reached through answer.
 */
#include "virtual_board/models/sdm_puf.h"

#include <boost/crc.hpp>

namespace {
// Each step is invertible, so distinct 64-bit inputs give distinct outputs.
u64 mix(u64 x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

u32 crc_of_words(const std::vector<u32>& words, std::size_t n)
{
    boost::crc_32_type crc;
    for (std::size_t i = 0; i < n; ++i) {
        const u8 bytes[4] = {static_cast<u8>(words[i]), static_cast<u8>(words[i] >> 8),
                             static_cast<u8>(words[i] >> 16), static_cast<u8>(words[i] >> 24)};
        crc.process_bytes(bytes, 4);
    }
    return crc.checksum();
}
}  // namespace

VB_SDM_PUF::VB_SDM_PUF(u64 seed, u32 puf_type) : m_puf_type(puf_type)
{
    u64 state = seed;
    for (u64& word : m_secret)
        word = state = mix(state);
    // The UID is fused at manufacture, apart from the PUF.
    m_uid = mix(seed ^ 0x5549445F5549445Full);
}

// Depends on nothing that changes after construction, so each call gives the same 21 words;
// CMD_LOAD_HELPER relies on that when it compares a record for equality.
std::vector<u32> VB_SDM_PUF::helper_record() const
{
    std::vector<u32> record{static_cast<u32>(m_uid), static_cast<u32>(m_uid >> 32), m_puf_type, HELPER_WORDS};
    u64 check = m_secret[3];
    for (u32 i = 0; i < HELPER_WORDS; ++i) {
        const u32 helper = static_cast<u32>(mix(m_secret[i % 4] ^ (0x48454C50ull << 32 | i)));
        record.push_back(helper);
        check = mix(check ^ helper);
    }
    record.push_back(static_cast<u32>(check));
    return record;
}

u32 VB_SDM_PUF::keystream(u32 nonce, u32 i) const
{
    return static_cast<u32>(mix(m_secret[0] ^ (u64{nonce} << 32 | i)) ^ mix(m_secret[1] + i));
}

u32 VB_SDM_PUF::tag_of(const std::vector<u32>& wrapped, std::size_t sealed_end) const
{
    u64 tag = m_secret[2];
    for (std::size_t i = 0; i < sealed_end; ++i)
        tag = mix(tag ^ wrapped[i]);
    return static_cast<u32>(tag);
}

std::vector<u32> VB_SDM_PUF::wrap(const std::vector<u32>& key)
{
    // The counter moves the nonce on from call to call, so that repeated wraps of one key normally
    // differ.
    const u32 nonce = static_cast<u32>(mix(m_secret[3] ^ ++m_nonce_counter));
    std::vector<u32> wrapped{WKEY_MAGIC, static_cast<u32>(key.size()), static_cast<u32>(m_uid),
                             static_cast<u32>(m_uid >> 32), nonce};
    for (u32 i = 0; i < key.size(); ++i)
        wrapped.push_back(key[i] ^ keystream(nonce, i));
    // Tagged before the CRC is added: the tag covers 5 + k words, the CRC those and the tag.
    wrapped.push_back(tag_of(wrapped, wrapped.size()));
    wrapped.push_back(crc_of_words(wrapped, wrapped.size()));
    ++m_wrapped;
    return wrapped;
}

std::optional<std::vector<u32>> VB_SDM_PUF::unwrap(const std::vector<u32>& wrapped) const
{
    // The minimum size is tested before any word is read. A key of 8 words needs exactly 15, with
    // the tag at index 13 and the CRC at 14.
    if (wrapped.size() < WKEY_OVERHEAD_WORDS + 1 || wrapped[0] != WKEY_MAGIC || wrapped[1] == 0 ||
        wrapped[1] > MAX_KEY_WORDS || wrapped.size() != WKEY_OVERHEAD_WORDS + wrapped[1])
        return std::nullopt;
    const std::size_t k = wrapped[1];
    const std::size_t sealed_end = 5 + k;
    if (crc_of_words(wrapped, sealed_end + 1) != wrapped[sealed_end + 1] ||
        (u64{wrapped[2]} | u64{wrapped[3]} << 32) != m_uid || tag_of(wrapped, sealed_end) != wrapped[sealed_end])
        return std::nullopt;
    std::vector<u32> key(k);
    for (u32 i = 0; i < k; ++i)
        key[i] = wrapped[5 + i] ^ keystream(wrapped[4], i);
    return key;
}

VB_SDM_PUF::ANSWER VB_SDM_PUF::answer(u32 command, const std::vector<u32>& payload, bool firmware_loaded,
                                      u32 bad_argument, u32 no_firmware)
{
    if (!firmware_loaded)
        return {no_firmware, {}};
    switch (command) {
    case CMD_IDENTITY:
        if (!payload.empty())
            return {bad_argument, {}};
        return {0, {static_cast<u32>(m_uid), static_cast<u32>(m_uid >> 32), m_puf_type, m_enrolled ? 1u : 0u}};
    case CMD_ENROL:
        if (!payload.empty())
            return {bad_argument, {}};
        m_enrolled = true;
        return {0, helper_record()};
    case CMD_WRAP:
        if (payload.empty() || payload.size() > MAX_KEY_WORDS)
            return {bad_argument, {}};
        if (!m_enrolled)
            return {ST_NOT_ENROLLED, {}};
        return {0, wrap(payload)};
    case CMD_LOAD_HELPER:
        // A matching record enrols the device just as CMD_ENROL does, so a host can restore
        // enrolment from stored helper data.
        if (payload != helper_record())
            return {ST_NOT_OURS, {}};
        m_enrolled = true;
        ++m_helper_loads;
        return {0, {}};
    default:
        return {bad_argument, {}};
    }
}
