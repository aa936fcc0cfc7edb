#pragma once
// The operations of a device with a secure device manager, through its mailbox
// (pgmalgo_sdm_mailbox.h): configuration (engine type 0, with the chain read again
// afterwards) and the quad-SPI flash behind it (type 2: erase, program, verify,
// blank check, examine, on the element's chip select), the SD/MMC card (type 10:
// program, verify, examine of the image's partitions), fuses and keys.
#include "prog_algolib/pgmalgo.h"
#include "prog_algolib/pgmalgo_sdm_mailbox.h"

#include <memory>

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
    // Types 12 and 13: PUF helper data and the wrapped key (pgmalgo_sdm_puf.cpp).
    bool puf_operation();
    bool flash_open(PGMALGO_FLASH_INFO& info);
    bool flash_erase(u64 start, u64 n);
    bool flash_program(const PGMALGO_FLASH_INFO& info);
    // Waits for every queued flash request; the time allowed grows with the bytes queued.
    bool flash_wait_idle(u64 bytes_queued);
    // Reads [start, start + n) into out, in batches of reads per scan.
    bool flash_read(u64 start, u64 n, u8* out, u32 first_percent, u32 last_percent);
    bool card_operation();
    // Writes data to the card at byte address start; blocks cut by the range keep the
    // card's other bytes.
    bool card_write(u64 start, const u8* data, u64 n, u64 done_before, u64 total);
    bool card_read(u64 start, u64 n, u8* out);
    // Waits until the card is done with every block written, then checks its error.
    bool card_wait_idle(u64 bytes_written);
    // Posts "Programming error: <what>" for the device.
    bool fail(const std::string& what);

    std::unique_ptr<PGMALGO_SDM_MAILBOX> m_mailbox;
    bool m_started = false;
};
