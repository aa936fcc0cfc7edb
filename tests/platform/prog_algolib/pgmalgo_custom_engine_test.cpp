// The library's custom engines through the board's SDM: named commands, raw packets
// and the wrapped key written to the flash behind the SDM; and the operation table.
#include "prog_algolib/pgmalgo.h"
#include "prog_algolib/pgmalgo_do_sdm_util.h"
#include "prog_algolib/pgmalgo_param.h"
#include "scan_client/scan_client.h"
#include "virtual_board/models/sdm_fpga_model.h"
#include "virtual_board/models/sdmmc_card.h"
#include "virtual_board/models/spi_nor_flash.h"
#include "virtual_board/vb_board.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr u32 SDM_FAMILY = 51;

// A board with two devices in its chain: a plain one at position 0 and the SDM model, with a flash
// behind it, at position 1. The elements vector describes the same chain in the same order. Tests
// declare this object before their engines, so the engines are destroyed first.
class CUSTOM_ENGINE_BOARD {
public:
    CUSTOM_ENGINE_BOARD()
    {
        VB_SDM_FPGA_PARAMS p;
        p.fpga.idcode = 0x06A40A4Du;
        sdm = std::make_unique<VB_SDM_FPGA_MODEL>(p);
        sdm->attach_flash(0, &flash);
        sdm->boot_firmware();
        board.add_basic_device("OTHER", 8, 0x0000E00Du);
        board.add_device(*sdm);
        hardware = std::make_unique<SCX_HARDWARE_REGISTRATION>(7960, "USB-Vextor [USB-9]", board);
        PGMALGO_JTAG_INFO info(10);
        // The mask leaves out the top four bits, which in a JTAG IDCODE hold the version, so every
        // version of the device matches.
        info.add_idcode(0x06A40A4Du, 0x0FFFFFFFu, false);
        elements.push_back(new PGMALGO_ELEMENT(0, 0, PGMALGO_JTAG_INFO(8), 0, 0, nullptr));
        elements.push_back(new PGMALGO_ELEMENT(SDM_FAMILY, 2302, info, 1, 0, nullptr));
    }
    ~CUSTOM_ENGINE_BOARD()
    {
        // The vector holds plain pointers, so the elements made in the constructor are deleted by
        // hand.
        for (PGMALGO_ELEMENT* e : elements)
            delete e;
    }
    // Makes an engine for position 1, the SDM. The caller owns the result, which is null when the
    // type has no custom engine.
    std::unique_ptr<PGMALGO> engine(u32 type)
    {
        return std::unique_ptr<PGMALGO>(PGMALGO::create_custom_pgmalgo_object(type, &elements, 1, hardware->chain()));
    }

    VB_BOARD board;
    // Declared before sdm, which is given its address, so it is destroyed after it.
    VB_SPI_NOR_FLASH flash{spi_nor_variant("GENQ64")};
    std::unique_ptr<VB_SDM_FPGA_MODEL> sdm;
    std::unique_ptr<SCX_HARDWARE_REGISTRATION> hardware;
    std::vector<PGMALGO_ELEMENT*> elements;
};

TEST(PgmalgoCustomEngine, IsMadeOnlyForItsTypesAndTheSdmFamilies)
{
    CUSTOM_ENGINE_BOARD b;
    for (u32 type : {0u, 2u, 10u, 19u})
        EXPECT_NE(b.engine(type), nullptr) << type;
    EXPECT_EQ(b.engine(7), nullptr);
    // Position 0 is the plain device with family 0, and position 2 is past the end of the two
    // elements; both give null, not an engine.
    EXPECT_EQ(PGMALGO::create_custom_pgmalgo_object(19, &b.elements, 0, b.hardware->chain()), nullptr);
    EXPECT_EQ(PGMALGO::create_custom_pgmalgo_object(19, &b.elements, 2, b.hardware->chain()), nullptr);
}

TEST(PgmalgoCustomEngine, NamedCommandsAnswerFromTheSdm)
{
    CUSTOM_ENGINE_BOARD b;
    std::unique_ptr<PGMALGO> qspi = b.engine(2);
    std::vector<PGMALGO_PARAM*> params{PGMALGO_PARAM::alloc_bool(qspi.get(), true, true, "")};
    // Setting the mode works before start, while reading the id needs a started engine, as the
    // next lines show.
    EXPECT_TRUE(qspi->run_command("set_flash_detect_mode", params));
    params.push_back(PGMALGO_PARAM::alloc_dword(qspi.get(), 0, true, ""));
    EXPECT_FALSE(qspi->run_command("get_flash_id", params)) << "not started";
    ASSERT_TRUE(qspi->start());
    EXPECT_TRUE(qspi->run_command("get_flash_id", params));
    // The first JEDEC byte sits in the lowest bits. The answer goes into the second parameter; the
    // first still holds the mode.
    EXPECT_EQ(params[1]->get_dword(0), 0x1740EFu);  // the part's JEDEC bytes EF 40 17
    EXPECT_FALSE(qspi->run_command("no_such_command", params));
    qspi->stop(0);
    for (PGMALGO_PARAM* p : params)
        delete p;

    std::unique_ptr<PGMALGO> status = b.engine(0);
    std::vector<PGMALGO_PARAM*> none;
    ASSERT_TRUE(status->start());
    EXPECT_TRUE(status->run_command("cb_status_check", none));
    // The engine stays started, but the SDM no longer answers, so the check has to fail instead of
    // reporting an old status.
    b.sdm->set_silent(true);
    EXPECT_FALSE(status->run_command("cb_status_check", none));
    status->stop(0);
    status->stop(0);  // harmless twice
    // Both engines have been stopped, and no session may be left open on the board.
    EXPECT_TRUE(b.board.sessions().idle());
}

TEST(PgmalgoCustomEngine, CardSizeComesFromTheCardsSizeRegister)
{
    CUSTOM_ENGINE_BOARD b;
    // 9 GiB: the size needs both parameters.
    VB_SDMMC_CARD card(18u * 1024 * 1024, 0);
    std::unique_ptr<PGMALGO> engine = b.engine(10);
    std::vector<PGMALGO_PARAM*> params{PGMALGO_PARAM::alloc_dword(engine.get(), 0, true, ""),
                                       PGMALGO_PARAM::alloc_dword(engine.get(), 0, true, "")};
    ASSERT_TRUE(engine->start());
    // Asked before the card is attached: the command fails, but the engine stays usable and
    // succeeds after attach_card.
    EXPECT_FALSE(engine->run_command("get_flash_size_bytes", params)) << "no card behind the SDM";
    b.sdm->attach_card(&card);
    ASSERT_TRUE(engine->run_command("get_flash_size_bytes", params));
    // The first parameter is the high half and the second the low half: 9 GiB is 0x2_40000000, so
    // they hold 2 and 0x40000000. Widening to u64 before the shift keeps the high half from being
    // lost.
    const u64 size = u64{params[0]->get_dword(0)} << 32 | params[1]->get_dword(0);
    EXPECT_EQ(size, 9ull << 30);
    // One parameter cannot hold both halves, so the command refuses the list.
    std::vector<PGMALGO_PARAM*> one{params[0]};
    EXPECT_FALSE(engine->run_command("get_flash_size_bytes", one));
    engine->stop(0);
    for (PGMALGO_PARAM* p : params)
        delete p;
    EXPECT_TRUE(b.board.sessions().idle());
}

TEST(PgmalgoDoSdmUtil, SendPacketGivesTheWholeAnswer)
{
    CUSTOM_ENGINE_BOARD b;
    std::unique_ptr<PGMALGO> engine = b.engine(19);
    const u32 query[] = {VB_SDM_FPGA_MODEL::CMD_QSPI_QUERY};
    u32* response = nullptr;
    u32 n = 0;
    EXPECT_FALSE(PGMALGO_DO_SDM_UTIL::send_packet(engine.get(), query, 1, &response, &n, nullptr)) << "not started";
    ASSERT_TRUE(engine->start());
    ASSERT_TRUE(PGMALGO_DO_SDM_UTIL::send_packet(engine.get(), query, 1, &response, &n, nullptr));
    // The answer includes its header: one header word and two more. The header has 2 in its low
    // bits and the command from bit 12 up.
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(response[0], 2u | VB_SDM_FPGA_MODEL::CMD_QSPI_QUERY << 12);
    // The answer is handed over to the caller, who releases it with free, not delete.
    std::free(response);
    // A header whose length is not the packet's is refused before anything is sent.
    const u32 bad[] = {VB_SDM_FPGA_MODEL::CMD_QSPI_QUERY | 3u << 12, 0};
    const u32 commands = b.sdm->commands_received();
    EXPECT_FALSE(PGMALGO_DO_SDM_UTIL::send_packet(engine.get(), bad, 2, &response, &n, nullptr));
    // The variable still held the pointer freed above, so this shows that a refused call clears it
    // and leaves nothing to free twice.
    EXPECT_EQ(response, nullptr);
    EXPECT_EQ(b.sdm->commands_received(), commands);
    engine->stop(0);
}

TEST(PgmalgoDoSdmUtil, TheWrappedKeyLandsInTheLastSectorOfTheFlash)
{
    CUSTOM_ENGINE_BOARD b;
    b.flash.set_time_scale_percent(1);
    std::unique_ptr<PGMALGO> engine = b.engine(19);
    ASSERT_TRUE(engine->start());
    const u32 key[] = {0x11223344u, 0xAABBCCDDu};

    ASSERT_TRUE(PGMALGO_DO_SDM_UTIL::qspi_write_puf_wkey(engine.get(), key, 2));

    // The flash holds 8 MiB and the last sector is 64 KiB, so the key starts at 0x7F0000.
    const u64 at = (8u << 20) - 64 * 1024;
    // Each word is stored with its lowest byte first: 0x11223344 becomes 44 33 22 11. The ninth
    // byte is still FF, the erased state, so nothing was written past the key.
    EXPECT_EQ(b.flash.read_range(at, 9), (std::vector<u8>{0x44, 0x33, 0x22, 0x11, 0xDD, 0xCC, 0xBB, 0xAA, 0xFF}));
    // Only the sector that takes the key is erased; the rest of the flash keeps its contents.
    EXPECT_EQ(b.flash.counters().sector_erases, 1u);
    engine->stop(0);
    EXPECT_FALSE(PGMALGO_DO_SDM_UTIL::qspi_write_puf_wkey(engine.get(), key, 2)) << "stopped";
}

TEST(PgmalgoTable, KeysAndFlagsComeFromOneTable)
{
    std::map<std::string, PGMALGO_ENGINE_TYPE> map;
    // Each of the three bits in the mask adds one key, made of the prefix and the operation's
    // name, and all of them map to the type passed in.
    PGMALGO::gen_operation_keys(0x1 | 0x2 | 0x8, "FENNICK:QSPI:", 2, &map);
    EXPECT_EQ(map, (std::map<std::string, PGMALGO_ENGINE_TYPE>{{"FENNICK:QSPI:EXAMINE", PGMALGO_SDM_QSPI},
                                                                 {"FENNICK:QSPI:PROGRAM", PGMALGO_SDM_QSPI},
                                                                 {"FENNICK:QSPI:VERIFY", PGMALGO_SDM_QSPI}}));
    EXPECT_EQ(PGMALGO::get_algo_db_info("FENNICK:QSPI:PROGRAM").flags, 0x40000000);
    EXPECT_EQ(PGMALGO::get_algo_db_info("FENNICK:QSPI:EXAMINE").flags, 0x10);
    EXPECT_EQ(PGMALGO::get_algo_db_info("FENNICK:CONFIGURATION:PROGRAM").flags, 0x40000000);
    // An unknown operation and a text that is no key at all both give flags of 0, so callers get
    // an answer without checking the key first.
    EXPECT_EQ(PGMALGO::get_algo_db_info("FENNICK:QSPI:NOTHING").flags, 0);
    EXPECT_EQ(PGMALGO::get_algo_db_info("garbage").flags, 0);
    EXPECT_EQ(PGMALGO_STRING::get_engine_type_name(22), "");
}

}  // namespace
