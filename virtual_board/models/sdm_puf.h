#pragma once
// The physically unclonable function (PUF) of an FPGA's secure device manager, as the
// SDM's mailbox exposes it (commands in prog_algolib/pgmalgo_sdm_mailbox.h):
//  - an identity: a 64-bit UID and the PUF type;
//  - enrolment: the SDM derives helper data from its PUF and answers it; helper data
//    is public, the PUF's secret never leaves the device;
//  - loading helper data back (the device checks it is its own);
//  - key wrapping: a key given to the SDM comes back sealed to this device (only its
//    PUF opens it); the device opens its own wrapped keys and refuses any other.
// The sealing is a model of the behaviour (a keyed mixing function and a tag), not
// cryptography. No answer carries the PUF's secret or a key's plain bits.
//
// Wrapped key (words): magic 0x59454B57, key words k (1..64), UID low, UID high,
// nonce, k sealed key words, tag, CRC-32 of the bytes of every word before it
// (little-endian). Helper record (words): UID low, UID high, PUF type, helper words n,
// n helper words, check word.
#include "base_types/base_types.h"

#include <array>
#include <optional>
#include <vector>

class VB_SDM_PUF {
public:
    static constexpr u32 WKEY_MAGIC = 0x59454B57;
    static constexpr u32 HELPER_WORDS = 16;
    static constexpr u32 MAX_KEY_WORDS = 64;
    static constexpr std::size_t WKEY_OVERHEAD_WORDS = 7;

    // Mailbox commands and the statuses they add.
    enum COMMAND : u32 { CMD_IDENTITY = 0x0E0, CMD_ENROL = 0x0E1, CMD_WRAP = 0x0E2, CMD_LOAD_HELPER = 0x0E3 };
    enum STATUS : u32 { ST_NOT_ENROLLED = 0x0E, ST_NOT_OURS = 0x0F };

    // seed stands for the silicon: two devices with different seeds have different PUFs.
    VB_SDM_PUF(u64 seed, u32 puf_type);

    static bool owns(u32 command) { return command >= CMD_IDENTITY && command <= CMD_LOAD_HELPER; }
    // The answer to one of the commands above: {status, payload}. bad_argument and
    // no_firmware are the SDM's own status codes.
    struct ANSWER {
        u32 status = 0;
        std::vector<u32> words;
    };
    ANSWER answer(u32 command, const std::vector<u32>& payload, bool firmware_loaded, u32 bad_argument,
                  u32 no_firmware);

    u64 uid() const { return m_uid; }
    u32 puf_type() const { return m_puf_type; }
    bool enrolled() const { return m_enrolled; }
    u32 keys_wrapped() const { return m_wrapped; }
    u32 helper_loads() const { return m_helper_loads; }

    // The enrolment answer: the helper record.
    std::vector<u32> helper_record() const;
    // Seals a key of 1..64 words to this device.
    std::vector<u32> wrap(const std::vector<u32>& key);
    // The key inside a wrapped key this device sealed; nothing for any other.
    std::optional<std::vector<u32>> unwrap(const std::vector<u32>& wrapped) const;

private:
    u32 keystream(u32 nonce, u32 i) const;
    u32 tag_of(const std::vector<u32>& wrapped, std::size_t sealed_end) const;

    std::array<u64, 4> m_secret{};
    u64 m_uid;
    u32 m_puf_type;
    bool m_enrolled = false;
    u32 m_wrapped = 0;
    u32 m_helper_loads = 0;
    u32 m_nonce_counter = 0;
};
