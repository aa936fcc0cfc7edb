#pragma once
// The SDM packets the provisioning plug-in sends through MorvaneContext::send_message
// (command 0): a header word (command in bits 0..11, payload words in bits 12..31),
// then the payload. The answer starts with its own header (payload words in bits
// 0..11, command in bits 12..23, status in bits 24..31, 0 = success). The commands
// are the SDM mailbox's PUF commands (prog_algolib/pgmalgo_sdm_mailbox.h).
#include <cstdint>

namespace bkp_sdm {
inline constexpr std::uint32_t PUF_IDENTITY = 0x0E0;
inline constexpr std::uint32_t PUF_ENROL = 0x0E1;
inline constexpr std::uint32_t PUF_WRAP = 0x0E2;
inline constexpr std::uint32_t WKEY_MAGIC = 0x59454B57;
inline constexpr std::uint32_t MAX_KEY_WORDS = 64;

inline std::uint32_t header(std::uint32_t command, std::uint32_t payload_words)
{
    return (command & 0xFFF) | payload_words << 12;
}
inline std::uint32_t answer_length(std::uint32_t h) { return h & 0xFFF; }
inline std::uint32_t answer_command(std::uint32_t h) { return (h >> 12) & 0xFFF; }
inline std::uint32_t answer_status(std::uint32_t h) { return h >> 24; }
}  // namespace bkp_sdm
