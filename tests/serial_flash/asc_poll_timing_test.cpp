// The client's repeated status read against every part of the board's table at its
// datasheet busy times: each bound the active-serial algorithm passes covers the part's
// longest busy time, and the end of a write is seen within a few percent of it.
#include "asc_rig.h"

#include "prog_devices/pgmdev_flash_manager.h"
#include "virtual_board/models/spi_nor_variant.h"

#include <gtest/gtest.h>

namespace {

struct POLL {
    SCX_ERROR result = SCX_OK;
    u64 reads = 0;
    u64 elapsed_ns = 0;  // from the start of the command to the end of the polls
};

class CABLE {
public:
    explicit CABLE(ASC_RIG& rig) : m_rig(rig)
    {
        EXPECT_EQ(scx_open_entire_device_chain(rig.chain_handle(), &m_open, SCX_CHAIN_ACTIVE_SERIAL, "test"), SCX_OK);
        EXPECT_EQ(scx_lock(m_open, 1000), SCX_OK);
        u32 pins = 0;
        EXPECT_EQ(scx_direct_pin_control(m_open, 2, 0, &pins), SCX_OK);
    }
    ~CABLE()
    {
        u32 pins = 0;
        scx_direct_pin_control(m_open, 2, 2, &pins);
        scx_unlock(m_open);
        scx_close_device(m_open);
    }
    void send(std::vector<u8> bytes)
    {
        m_sent_ns = m_rig.board.now_ns();
        ASSERT_EQ(scx_active_serial_command(m_open, static_cast<u32>(bytes.size() * 8), bytes.data(), 0, nullptr),
                  SCX_OK);
    }
    // `calls` repeat calls of `bound` reads each, until one holds.
    POLL poll(u32 bound, u32 calls = 1)
    {
        POLL p;
        const u8 rdsr = 0x05;
        u8 status = 0;
        for (u32 c = 0; c < calls; ++c) {
            const std::size_t before = m_rig.board.log().entries().size();
            p.result = scx_active_serial_command_repeat(m_open, 8, &rdsr, 8, &status, 1, 0, 0, 0, bound);
            p.reads += m_rig.board.log().entries().at(before).args.back();
            if (p.result != SCX_ERR_NOT_RESPONDING)
                break;
        }
        p.elapsed_ns = m_rig.board.now_ns() - m_sent_ns;
        return p;
    }

private:
    ASC_RIG& m_rig;
    SCX_OPEN* m_open = nullptr;
    u64 m_sent_ns = 0;
};

// Seen within 4 % of the busy time (plus the command's and the last read's exchange time).
void expect_seen_soon(const POLL& p, u64 busy_ns, u32 bound, const char* what)
{
    SCOPED_TRACE(what);
    EXPECT_EQ(p.result, SCX_OK) << p.reads << " reads did not cover " << busy_ns << " ns";
    EXPECT_LE(p.reads, bound);
    EXPECT_GE(p.elapsed_ns, busy_ns);
    EXPECT_LE(p.elapsed_ns, busy_ns + busy_ns / 25 + 20000);
}

}  // namespace

TEST_F(ASC_TEST, EveryBoundCoversTheLongestBusyTimeOfEveryPart)
{
    u32 parts = 0;
    for (const VB_SPI_NOR_VARIANT& v : spi_nor_variants()) {
        const PGMDEV_FLASH_MANAGER manager(true, 1, false, false);
        const PGMDEV_FLASH_RECORD* row = manager.get_record(PGMDEV_FLASH_MANAGER::find_by_name(v.name));
        if (row == nullptr)
            continue;
        SCOPED_TRACE(v.name);
        ++parts;
        ASC_RIG rig(v.name, "ASC-S16");
        rig.flash->set_status_bits(0);
        CABLE cable(rig);

        // Page program (a word on a word-program part).
        if (v.aai) {
            cable.send({0x06});
            cable.send({0xAD, 0, 0, 0, 0x12, 0x34});
            expect_seen_soon(cable.poll(1000), v.aai_word_ns, 1000, "word program");
            cable.send({0x04});
        } else {
            cable.send({0x06});
            cable.send({0x02, 0, 0, 0, 0x12});
            expect_seen_soon(cable.poll(1000), v.page_program_ns, 1000, "page program");
        }
        // Sector erase.
        cable.send({0x06});
        cable.send({0xD8, 0, 0, 0});
        expect_seen_soon(cable.poll(5000), v.sector_erase_ns, 5000, "sector erase");
        // Status (register) write.
        cable.send({0x06});
        cable.send({0x01, 0x00});
        expect_seen_soon(cable.poll(1000000), v.register_write_ns, 1000000, "register write");
        // Bulk erase: 100 calls of the record's sector-erase seconds x 10 reads.
        if (!v.ignores_bulk_erase) {
            const u32 bound = row->sec_erase_time * 10;
            cable.send({0x06});
            cable.send({0xC7});
            expect_seen_soon(cable.poll(bound, 100), v.bulk_erase_time_ns(), bound * 100, "bulk erase");
        }
    }
    EXPECT_GE(parts, 10u);
}
