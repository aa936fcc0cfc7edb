#pragma once
// The certificate services of a secure device manager (SDM), behind its mailbox
// (prog_algolib/pgmalgo_sdm_mailbox.h has the commands): its trace log with the
// device's UID (packet 11) and its current challenge (packet 12), the debug
// certificate it accepts for them, compact certificates it applies (a decommission
// certificate blows the decommission fuse), its device-information packets, and its
// attestation certificates by type bit with the URL list of the certificate service.
// The file layouts it reads are ours (share/doc/dorv/pgmio_sdm_file_formats.md); it
// checks their shape and CRC, and signs or verifies nothing.
#include "base_types/base_types.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class VB_SDM_ATTESTATION {
public:
    enum COMMAND : u32 {
        CMD_TRACE_LOG_READ = 0x060,  // {packet} -> the packet's words (header word first)
        CMD_CERT_WRITE = 0x061,      // {bytes, certificate file...}
        CMD_CCERT_WRITE = 0x062,     // {flags (bit 0 volatile), bytes, compact certificate file...}
        CMD_CCERT_READ = 0x063,      // {type} -> the body of the certificate of that type it holds
        CMD_DEVINFO_COUNT = 0x064,   // -> {packets}
        CMD_DEVINFO_READ = 0x065,    // {index} -> the packet's words
        CMD_ATTEST_RELOAD = 0x066,   // {type bits}: makes those certificates again
        CMD_ATTEST_LIST = 0x067,     // -> the types of the certificates held, one a word
        CMD_ATTEST_READ = 0x068,     // {type bit} -> {bytes, data...}
        CMD_ATTEST_URLS = 0x069,     // -> {bytes, text...}: one URL a line
    };
    static constexpr u32 FIRST_COMMAND = CMD_TRACE_LOG_READ;
    static constexpr u32 LAST_COMMAND = CMD_ATTEST_URLS;
    static constexpr u32 ST_NO_DATA = 0x0C;
    static constexpr u32 ST_REFUSED = 0x0D;
    static constexpr u32 PACKET_UID = 11;
    static constexpr u32 PACKET_CHALLENGE = 12;
    static constexpr u32 DECOMMISSION_TYPE = 10;
    static constexpr u32 DECOMMISSION_SUBTYPE = 26;

    struct COMPACT_CERT {
        u32 type = 0;
        u32 subtype = 0;
        std::vector<u32> body;  // as the file's body: type, subtype, key chain, payload
        bool is_volatile = false;
    };
    using RESPOND = std::function<void(u32 status, const std::vector<u32>& words)>;
    // Blows bits of a fuse row once; false when the row already holds them.
    using BLOW_FUSE = std::function<bool(u32 row, u32 bits)>;

    static bool handles(u32 command) { return command >= FIRST_COMMAND && command <= LAST_COMMAND; }
    void run(u32 command, const std::vector<u32>& payload, u32 idcode, const RESPOND& respond,
             const BLOW_FUSE& blow_fuse);

    // The compact certificate in a file when its CRC and shape hold and its key chain
    // starts at a root of the device idcode names (version bits ignored).
    static std::optional<COMPACT_CERT> own_compact_cert(const std::vector<u8>& file, u32 idcode);
    // The bytes of a {bytes, words...} field of a payload at word at.
    static std::optional<std::vector<u8>> file_of(const std::vector<u32>& payload, std::size_t at);

    // ---- the device's state (fixtures set it, tests read it) ----
    std::vector<u32> uid{0x13572468u, 0x0ACE0BDFu};
    std::vector<u32> challenge{0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u};
    std::vector<std::vector<u32>> device_info;
    std::map<u32, std::vector<u8>> attestation_certs;  // type bit -> certificate bytes
    std::vector<std::string> urls;
    u32 decommission_row = 7;                          // its fuse row, bit 0
    std::map<u32, COMPACT_CERT> compact_certs;         // applied, by type
    bool hps_debug_enabled = false;
    u32 reloads = 0;
    u32 last_reload_types = 0;
    // A trace-log packet as the device would give it, replacing the one it makes (a fault).
    std::map<u32, std::vector<u32>> packet_override;

private:
    std::vector<u32> packet(u32 number) const;
    u32 accept_cert(const std::vector<u8>& file);
    u32 apply_compact_cert(const std::vector<u8>& file, bool is_volatile, u32 idcode, const BLOW_FUSE& blow_fuse);
};
