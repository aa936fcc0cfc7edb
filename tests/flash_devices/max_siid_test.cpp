// The host's query of the maker signature in a flash CPLD's user flash, on the
// flash CPLD model with its hub.
#include "engine/dorv_programmer.h"
#include "prog_fileio/pgm_device.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_zelmii_info.h"
#include "scan_client/scan_client.h"
#include "support/message_recorder.h"
#include "virtual_board/models/zelmii_model.h"
#include "virtual_board/vb_board.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

// Taken with a post-increment for each board, so no two registrations in a run share an id, even
// when a loop builds one board after another.
u32 g_next_id = 5600;

// One flash CPLD on a virtual board, registered as hardware so that `query` can reach it through
// `record`. `registration` is declared after `board` and is therefore destroyed before it.
struct SIID_BOARD {
    // The defaults are the node word and hub words of the case expected to be found. A `node_word`
    // of `nullopt` gives a model with no hub node.
    explicit SIID_BOARD(const char* signature, std::optional<u32> node_word = 0x0100A0DD, u64 hub_info = 0x03806E0008086E0Aull)
    {
        const PGM_DEVICE* d = PGM_DEVICE_INDEX::lookup_device("GRD-M02");
        const PGMIO_ZELMII_INFO* info = pgmio_zelmii_info(*d);
        VB_ZELMII_PARAMS p;
        p.part_name = "GRD-M02";
        p.idcode = d->jtag_info().first_idcode();
        p.cfm_words = info->cfm_words();
        p.ufm_words = info->ufm_words();
        p.ufm_base = info->ufm_base;
        p.address_bits = info->address_bits;
        // Copies eight characters without the terminator, so `signature` must hold at least eight.
        for (u32 i = 0; i < 8; ++i)
            p.silicon_id[i] = static_cast<u8>(signature[i]);
        // Byte 9 lies past the signature text. Getting the 2 back at index 9 shows that the query
        // returns more than the eight characters.
        p.silicon_id[9] = 2;
        p.hub_info = hub_info;
        p.hub_node_word = node_word;
        // The instruction codes come from the device data of the part that `query` names, so none
        // are spelled out here.
        p.ins_idcode = d->instr_code(3);
        p.ins_sample = d->instr_code(1);
        p.ins_isp_enable = d->instr_code(5);
        p.ins_isp_enable_background = d->instr_code(25);
        p.ins_isp_exit = d->instr_code(7);
        p.ins_isp_exit_background = d->instr_code(26);
        p.ins_address = d->instr_code(10);
        p.ins_read = d->instr_code(15);
        p.ins_hub_data = d->instr_code(23);
        p.ins_hub_select = d->instr_code(24);
        model = &board.emplace_device<VB_ZELMII_MODEL>(p);
        registration = std::make_unique<SCX_HARDWARE_REGISTRATION>(g_next_id++, "USB-Vextor [SIID]", board);
        // EXPECT rather than ASSERT, because a fatal assertion returns from its function and
        // cannot be used in a constructor.
        EXPECT_EQ(scx_find_hardware(registration->id(), &record, 0), SCX_OK);
    }

    // `out` needs room for ten bytes, as the tests read index 9. The call gets the address of a
    // local pointer, while callers look at `out` itself.
    bool query(bool& found, char* out)
    {
        DORV_PROGRAMMER programmer;
        char* buffer = out;
        return programmer.get_max_siid(&record, "GRD-M02", &buffer, nullptr, 0, 0, found);
    }

    VB_BOARD board;
    VB_ZELMII_MODEL* model = nullptr;
    std::unique_ptr<SCX_HARDWARE_REGISTRATION> registration;
    SCX_HARDWARE record{};
};

}  // namespace

// The return value and `found` are separate answers: another generation or a hub mismatch still
// returns true with `found` false, while another maker returns false.
TEST(MaxSiid, ReadsTheSignatureAndChecksTheHub)
{
    struct CASE {
        const char* what;
        const char* signature;
        std::optional<u32> node_word;
        u64 hub_info;
        bool result;
        bool found;
    };
    // The "other hub words" value differs from the good one in bit 32 alone, so its low 32 bits
    // still match.
    const std::vector<CASE> cases = {
        {"full signature and hub", "SORVIK04", 0x0100A0DD, 0x03806E0008086E0Aull, true, true},
        {"another generation", "SORVIK03", 0x0100A0DD, 0x03806E0008086E0Aull, true, false},
        {"wrong node word", "SORVIK04", 0x0100A0DE, 0x03806E0008086E0Aull, true, false},
        {"no hub node", "SORVIK04", std::nullopt, 0x03806E0008086E0Aull, true, false},
        {"other hub words", "SORVIK04", 0x0100A0DD, 0x03806E0108086E0Aull, true, false},
        {"another maker", "XORVIK04", 0x0100A0DD, 0x03806E0008086E0Aull, false, false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        SIID_BOARD b(c.signature, c.node_word, c.hub_info);
        // Starts as the opposite of the expected answer, so a query that leaves it unwritten
        // fails.
        bool found = !c.found;
        char signature[10] = {};
        EXPECT_EQ(b.query(found, signature), c.result);
        EXPECT_EQ(found, c.found);
        // The bytes read are handed back in every case, even where the result is false.
        EXPECT_EQ(std::memcmp(signature, c.signature, 8), 0);
        EXPECT_EQ(signature[9], 2);
        EXPECT_TRUE(b.board.sessions().idle()) << b.board.sessions().describe();
        EXPECT_FALSE(b.model->in_isp());
    }
}

TEST(MaxSiid, ClientErrorsAndBadNamesGiveFalse)
{
    struct CASE {
        const char* function;
        u32 nth;
    };
    // The number counts calls of that one function, so the two `scx_access_dr` entries fail the
    // third and the eighth.
    const std::vector<CASE> cases = {{"scx_open_device", 1}, {"scx_lock", 1}, {"scx_access_ir", 1},
                                     {"scx_access_dr", 3},   {"scx_flush", 1}, {"scx_access_dr", 8},
                                     {"scx_flush", 2}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(std::string(c.function) + " #" + std::to_string(c.nth));
        SIID_BOARD b("SORVIK04");
        b.board.faults().fail_call(c.function, SCX_ERR_BAD_CHAIN, c.nth);
        bool found = true;
        char signature[10] = {};
        EXPECT_FALSE(b.query(found, signature));
        EXPECT_FALSE(found);
        // Nothing pending means the query did reach the chosen call; one that made fewer calls
        // would fail here.
        EXPECT_EQ(b.board.faults().pending(), 0u);
        EXPECT_TRUE(b.board.sessions().idle()) << b.board.sessions().describe();
    }
    // This board has no fault set, so the false results come from the empty name, the unknown part
    // and the null hardware.
    SIID_BOARD b("SORVIK04");
    DORV_PROGRAMMER programmer;
    bool found = true;
    char signature[10] = {};
    char* buffer = signature;
    EXPECT_FALSE(programmer.get_max_siid(&b.record, "", &buffer, nullptr, 0, 0, found));
    EXPECT_FALSE(programmer.get_max_siid(&b.record, "NO-SUCH-PART", &buffer, nullptr, 0, 0, found));
    EXPECT_FALSE(programmer.get_max_siid(nullptr, "GRD-M02", &buffer, nullptr, 0, 0, found));
    EXPECT_FALSE(found);
}
