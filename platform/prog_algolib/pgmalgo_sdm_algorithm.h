#pragma once
// The operations of a device with a secure device manager, through its mailbox
// (pgmalgo_sdm_mailbox.h): configuration (engine type 0, with the chain read again
// afterwards) and the quad-SPI flash behind it (type 2: erase, program, verify,
// blank check, examine, on the element's chip select), the SD/MMC card (type 10:
// program, verify, examine of the image's partitions), fuses and keys; partial
// reconfiguration (type 1), the service root key (17) and the operations of mask
// 0x800 (type 3: clear the fabric) and 0x1000 (type 18: the SDM's trace level).
#include "prog_algolib/pgmalgo.h"
#include "prog_algolib/pgmalgo_sdm_mailbox.h"

#include <functional>
#include <memory>
#include <optional>

class PGMALGO_SDM_ALGORITHM : public PGMALGO {
public:
    // Configuration data per mailbox command, and flash data per write or read.
    static constexpr u32 CONFIG_CHUNK_BYTES = 256 * 1024;
    static constexpr u32 FLASH_WRITE_CHUNK_BYTES = 64 * 1024;
    static constexpr u32 FLASH_READ_CHUNK_BYTES = 8 * 1024;
    static constexpr u32 FLASH_READS_PER_SCAN = 8;
    static constexpr u32 CARD_BLOCK_BYTES = 512;
    static constexpr u32 CARD_WRITE_BLOCKS = 128;  // per write command
    static constexpr u32 CARD_READ_BLOCKS = 16;    // per read command

    PGMALGO_SDM_ALGORITHM(std::string key, u32 type, std::vector<PGMALGO_ELEMENT*>* elements, u32 index,
                          SCX_CHAIN* chain, PROGRESS_FN progress, std::atomic<bool>* stop);
    ~PGMALGO_SDM_ALGORITHM() override;

    bool start() override;
    bool run() override;
    void stop(int reason) override;

    PGMALGO_SDM_MAILBOX& mailbox() { return *m_mailbox; }

private:
    bool configure();
    bool mirror_chain_change();
    bool flash_operation();
    // Blows the rows the banks ask for, or reads every bank back.
    bool fuse_operation();
    // Writes the element's key block, volatile (type 4) or into fuses (type 5).
    bool key_operation();
    // Certificates (pgmalgo_sdm_certs.cpp): the debug certificate (type 9), compact
    // certificates (11, 16), device information (14) and attestation (15).
    bool cert_operation();
    bool compact_cert_operation();
    bool device_info_operation();
    bool attestation_operation();
    // Reads the payload {bytes, data...} of a response into bytes; false when it does not fit.
    static bool unpack_bytes(const std::vector<u32>& words, std::vector<u8>& bytes);
    // Types 12 and 13: PUF helper data and the wrapped key (pgmalgo_sdm_puf.cpp).
    bool puf_operation();
    bool flash_open(PGMALGO_FLASH_INFO& info);
    bool flash_erase(u64 start, u64 n);
    // Erases the sectors of every section, then writes each section.
    bool flash_program(const PGMALGO_FLASH_INFO& info);
    // Queues the writes of one range (the erase of `erased` bytes ahead of them).
    bool flash_write(const PGMALGO_FLASH_INFO::SECTION& section, u64 erased, u64 done_before, u64 total);
    // Posts the verify or blank-check failure of the device; false.
    bool differs_at(u32 cs, u64 address, const char* what);
    // Waits for every queued flash request; the time allowed grows with the bytes queued.
    bool flash_wait_idle(u64 bytes_queued);
    // Reads [start, start + n) into out, in batches of reads per scan.
    // Each answer goes to take(offset in the range, its bytes, their count) as it comes,
    // so a range is never held whole.
    using READ_SINK = std::function<void(u64, const u8*, u64)>;
    bool flash_read(u64 start, u64 n, const READ_SINK& take, u32 first_percent, u32 last_percent);
    bool flash_read(u64 start, u64 n, u8* out, u32 first_percent, u32 last_percent);
    // Reads [start, start + n) whole and gives the first address whose byte differs from
    // the expected ones (erased flash without them); none when all match.
    bool flash_compare(u64 start, u64 n, const PGMALGO_IMAGE_BYTES* expected, u32 first_percent, u32 last_percent,
                       std::optional<u64>& differs);
    bool card_operation();
    // Writes data to the card at byte address start; blocks cut by the range keep the
    // card's other bytes.
    bool card_write(u64 start, const PGMALGO_IMAGE_BYTES& data, u64 done_before, u64 total);
    bool card_read(u64 start, u64 n, const READ_SINK& take);
    bool card_read(u64 start, u64 n, u8* out);
    // Waits until the card is done with every block written, then checks its error.
    bool card_wait_idle(u64 bytes_written);
    // BEGIN (begin_command) with the element's bitstream, its data, END.
    bool send_stream(u32 begin_command, const char* what);
    // Partial reconfiguration of a configured device (type 1).
    bool partial_reconfigure();
    // Waits for the SDM to finish a (partial) configuration; true when it is done,
    // with CONF_DONE in *conf_done.
    bool wait_configuration(const char* what, bool* conf_done);
    // Blows one fuse row (or sets its volatile shadow) and reads it back.
    bool write_fuse_row(u32 row, u32 bits, u32 read_mask, bool volatile_shadow);
    bool service_root_key();
    // The operations of mask 0x800 and 0x1000.
    bool clear_device();
    bool set_trace_level();
    // The chain read again no longer holds the element's device at its position.
    bool device_left_chain() const;
    // Posts "Programming error: <what>" for the device (that it left the chain, when
    // it did).
    bool fail(const std::string& what);

    std::unique_ptr<PGMALGO_SDM_MAILBOX> m_mailbox;
    bool m_started = false;
};
