#pragma once
// The host side of our SDM mailbox, over the JTAG client.
//
// Protocol (ours). The MAILBOX instruction (IR code 0x0F0 on 10-bit IR devices)
// selects a stream data register. Words are 32 bits, shifted least significant bit
// first.
//  - Commands: a DR scan that carries commands starts with the sync word 0x5D4C3B2A
//    (the SDM ignores the bits ahead of it: the BYPASS bits of the TAPs between it and
//    TDO), then whole commands, back to back: a header (command
//    in bits 0..11, payload length in words in bits 12..31), then the payload. Zero
//    words are idle. A command cut off by the end of the scan is dropped and answered
//    with status 0x02.
//  - Responses: the words a scan shifts out are the SDM's response queue, oldest
//    first, zeros when it is empty; a scan without commands consumes the words that
//    left whole (a scan with commands consumes none). A
//    response is a header (payload words in bits 0..11, command in bits 12..23,
//    status in bits 24..31, 0 = success), then its payload.
//  - Commands that answer: CONFIG_BEGIN, CONFIG_STATUS {state 0 busy / 1 done /
//    2 failed / 3 waiting for data, error code, CONF_DONE}, QSPI_OPEN, QSPI_CLOSE,
//    QSPI_SET_CS {cs}, QSPI_READ_ID {JEDEC bytes 0..2 in bits 0..23}, QSPI_READ
//    {addr lo, addr hi, bytes} -> the bytes packed little-endian, QSPI_STATUS (after
//    every queued request) and QSPI_QUERY (at once) -> {bytes queued, sticky error}.
//    CONFIG_DATA {bytes, data...}, CONFIG_END, QSPI_ERASE {addr lo, addr hi, bytes}
//    and QSPI_WRITE {addr lo, addr hi, bytes, data...} answer only when refused.
//  - Fuses: FUSE_WRITE {row, bits} (a write-once row takes one write, a counter row
//    only grows; refused with status 0x09), FUSE_READ {row} -> {readable bits}; rows
//    are numbered across the device's banks.
//  - Keys: KEY_WRITE {flags (bit 0: volatile), bytes, key...} (the fuse key takes one
//    write: status 0x09 after), KEY_STATUS -> {bit 0 volatile key held, bit 1 fuse key
//    held}; no answer carries key bits.
//  - SD/MMC card, in 512-byte blocks: SDMMC_OPEN (status 0x06 without a card),
//    SDMMC_SIZE -> {bytes lo, bytes hi} from the card's size register,
//    SDMMC_WRITE {block lo, block hi, blocks, data...} answers only when refused,
//    SDMMC_READ {block lo, block hi, blocks} -> the bytes, SDMMC_STATUS -> {1 while
//    the card is busy with the blocks written, sticky error}.
//  - Partial reconfiguration: PR_BEGIN {bytes} opens a partial stream (the
//    configuration stays), then CONFIG_DATA, CONFIG_END and CONFIG_STATUS as for a
//    configuration. The SDM takes it only on a configured device whose base design
//    the stream names; a refused stream changes nothing.
//  - FUSE_WRITE_VOLATILE {row, bits}: the row's volatile shadow, which reads as blown
//    until a power cycle (refused with status 0x09 outside the write mask). Every
//    fuse write is checked by reading the row back where it is readable; a burn the
//    SDM sees fail answers status 0x0A.
//  - SRK_WRITE {flags (bit 0: volatile), bytes, entropy...}: the SDM derives its
//    service root key from its own secret and the user entropy (none: its own). The
//    volatile key is lost at a power cycle; the fused one takes one write (status
//    0x0B after). SRK_STATUS -> {bit 0 volatile held, bit 1 fused held}; no answer
//    carries key bits.
//  - DEVICE_CLEAR (operation 0x800): the fabric is cleared (CONF_DONE low, user mode
//    left); the firmware, keys and fuses stay. DEVICE_CLEAR answers when done.
//  - TRACE_LEVEL {level} (operation 0x1000): the SDM's debug trace level, 0..7
//    (status 0x03 above); TRACE_LEVEL answers with the level it now keeps.
//  - Certificates (status 0x0C: the device holds no such data; 0x0D: it refused the
//    certificate): TRACE_LOG_READ {packet} -> the packet's words, its header word first
//    (packet 11 the device's UID, 12 its current challenge); CERT_WRITE {bytes, our
//    certificate file}; CCERT_WRITE {flags (bit 0 volatile), bytes, our compact
//    certificate file}; CCERT_READ {type} -> the body of the compact certificate of that
//    type it holds; DEVINFO_COUNT -> {packets}; DEVINFO_READ {index} -> the packet's
//    words; ATTEST_RELOAD {type bits} makes those attestation certificates again;
//    ATTEST_LIST -> the types held, one a word; ATTEST_READ {type} -> {bytes, data};
//    ATTEST_URLS -> {bytes, text}, one URL a line.
//  - Flash requests are queued (at most 1 MiB of write data) and run while more
//    data arrives; QSPI_STATUS answers once the queue before it is done.
//  - PUF (firmware needed, else 0x04): PUF_IDENTITY -> {UID lo, UID hi, PUF type,
//    enrolled}; PUF_ENROL -> the helper record {UID lo, UID hi, PUF type, n, n helper
//    words, check word} (public data; the PUF's secret never leaves the SDM);
//    PUF_WRAP {k key words, 1..64} -> the wrapped key {0x59454B57, k, UID lo, UID hi,
//    nonce, k sealed words, tag, CRC-32 of the bytes of the words before it}, which
//    only this device opens (0x0E before enrolment); PUF_LOAD_HELPER {helper record}
//    (0x0F when it is not this device's record). These are the packets a provisioning
//    plug-in sends through PGMALGO_DO_SDM_UTIL::send_packet (header word first).
//  - The wrapped key in flash: PGMALGO_DO_SDM_UTIL::qspi_write_puf_wkey writes its
//    words, least significant byte first, from the start of the last 64-KB sector of
//    the flash at chip select 0 (erased first); the SDM reads it from there.
//    PUF_WKEY_READ {bytes, our compact certificate file of type 2 whose key chain is the
//    device's} -> the words of the wrapped key it keeps there (0x0D: certificate
//    refused; 0x0C: no wrapped key this device opens is stored).
#include "base_types/base_types.h"
#include "scan_client/scan_client.h"
#include "scan_client/scx_scoped_lock.h"

#include <atomic>
#include <string>
#include <vector>

class PGMALGO_SDM_MAILBOX {
public:
    static constexpr u32 INSTRUCTION = 0x0F0;
    static constexpr u32 SYNC = 0x5D4C3B2A;
    static constexpr u32 QUEUE_CAPACITY_BYTES = 1u << 20;
    enum COMMAND : u32 {
        CONFIG_BEGIN = 0x001, CONFIG_DATA = 0x002, CONFIG_END = 0x003, CONFIG_STATUS = 0x004,
        QSPI_OPEN = 0x010, QSPI_CLOSE = 0x011, QSPI_SET_CS = 0x012, QSPI_READ_ID = 0x013,
        QSPI_ERASE = 0x014, QSPI_WRITE = 0x015, QSPI_READ = 0x016, QSPI_STATUS = 0x017, QSPI_QUERY = 0x018,
        FUSE_WRITE = 0x020, FUSE_READ = 0x021, KEY_WRITE = 0x030, KEY_STATUS = 0x031,
        PR_BEGIN = 0x005, FUSE_WRITE_VOLATILE = 0x022, SRK_WRITE = 0x032, SRK_STATUS = 0x033,
        DEVICE_CLEAR = 0x050, TRACE_LEVEL = 0x051,
        SDMMC_OPEN = 0x040, SDMMC_SIZE = 0x041, SDMMC_WRITE = 0x042, SDMMC_READ = 0x043, SDMMC_STATUS = 0x044,
        TRACE_LOG_READ = 0x060, CERT_WRITE = 0x061, CCERT_WRITE = 0x062, CCERT_READ = 0x063,
        DEVINFO_COUNT = 0x064, DEVINFO_READ = 0x065, ATTEST_RELOAD = 0x066, ATTEST_LIST = 0x067,
        ATTEST_READ = 0x068, ATTEST_URLS = 0x069,
        PUF_IDENTITY = 0x0E0, PUF_ENROL = 0x0E1, PUF_WRAP = 0x0E2, PUF_LOAD_HELPER = 0x0E3,
        PUF_WKEY_READ = 0x0E4,
    };
    struct RESPONSE {
        u32 command = 0;
        u32 status = 0;
        std::vector<u32> words;
    };

    PGMALGO_SDM_MAILBOX(SCX_CHAIN* chain, u32 position, std::atomic<bool>* stop);
    ~PGMALGO_SDM_MAILBOX();
    PGMALGO_SDM_MAILBOX(const PGMALGO_SDM_MAILBOX&) = delete;
    PGMALGO_SDM_MAILBOX& operator=(const PGMALGO_SDM_MAILBOX&) = delete;

    // Opens and locks the device and selects the mailbox; false with the reason in error().
    bool open();
    void close();
    bool is_open() const { return m_open != nullptr; }

    // Appends a command to the next scan.
    void add(u32 command, const std::vector<u32>& payload = {});
    void add(u32 command, const u32* payload, std::size_t n);
    // Sends what was added in one scan.
    bool send();
    // Waits for the next response (polling sparingly, on the cable's time) and reads
    // it with up to expected_words of payload in the same scan; false with the reason
    // when none comes within timeout_ms or the client fails.
    // The wait between polls doubles up to max_interval_us.
    bool receive(RESPONSE& response, u32 expected_words = 0, u32 timeout_ms = 2000, u32 max_interval_us = 2000);
    // send of one command, then receive; a status other than 0 fails with its reason.
    bool call(u32 command, const std::vector<u32>& payload, RESPONSE& response, u32 expected_words = 0,
              u32 timeout_ms = 2000, u32 max_interval_us = 2000);

    // Packs bytes into words, little-endian.
    static void pack(const u8* bytes, std::size_t n, std::vector<u32>& out);
    static std::string status_text(u32 status);

    const std::string& error() const { return m_error; }
    bool client_failed() const { return m_client_failed; }
    // The last receive ran out with no answer: the command waited for and how long.
    bool unanswered() const { return m_unanswered; }
    u32 unanswered_command() const { return m_unanswered_command; }
    u64 unanswered_us() const { return m_unanswered_us; }
    SCX_OPEN* handle() const { return m_open; }

private:
    bool client(SCX_ERROR error, const char* what);

    SCX_CHAIN* m_chain;
    u32 m_position;
    std::atomic<bool>* m_stop;
    SCX_OPEN* m_open = nullptr;
    SCX_SCOPED_LOCK m_lock;  // of m_open, given back once before the close
    std::vector<u32> m_out;
    std::vector<u8> m_bytes;
    std::vector<u8> m_in;
    std::string m_error;
    bool m_client_failed = false;
    u32 m_last_command = 0;
    bool m_unanswered = false;
    u32 m_unanswered_command = 0;
    u64 m_unanswered_us = 0;
};
