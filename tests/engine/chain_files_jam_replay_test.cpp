// Generated JAM byte code run by the engine's own player against the virtual board.
#include "engine/dorv_programmer.h"
#include "engine/dorv_progress.h"
#include "entry_test_board.h"
#include "jam_player/dorv_jbi_context.h"
#include "jam_player/dorv_jbi_execute.h"
#include "jam_player/dorv_jbi_interpreter.h"
#include "jam_player/dorv_jbi_state.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgmio_jam.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "scan_client/scan_client.h"
#include "support/message_recorder.h"
#include "virtual_board/vb_board.h"

#include <gtest/gtest.h>

namespace {

// The test registers the virtual board under this id and run_byte_code() hands the same id to
// set_hardware(), so the player finds the board through the registration and needs no reference to
// it.
constexpr u32 HARDWARE_ID = 7601;

// Both results start at -1, so a run that gives up before jbi_execute() cannot pass for a
// successful one: the test expects a status of 0 in both of its cases.
struct PLAYER_RUN {
    i32 status = -1;
    i32 exit_code = -1;
};

// The byte code of the file, run as the player runs a device's action.
PLAYER_RUN run_byte_code(const std::string& path)
{
    std::vector<u8> image;
    EXPECT_TRUE(PGMIO_PROGRAMMING_FILE::read_file_bytes(FIO_PATH(path), image));
    DORV_PROGRAMMER programmer;
    EXPECT_TRUE(programmer.set_hardware(HARDWARE_ID));
    DORV_JBI_CONTEXT context(&programmer);
    PLAYER_RUN run;
    // Returning here leaves status at -1, which the caller's status check reports. The lock below
    // needs the opened chain, so it cannot come first.
    if (context.get_state() == nullptr || !context.open_chain(programmer.get_chain_id()))
        return run;
    // The chain is locked before the first instruction runs. context.end() follows execution, and
    // the test then expects no board session to be left over.
    EXPECT_EQ(scx_lock(context.get_state()->open, DORV_JBI_CONTEXT::LOCK_TIMEOUT_MS, 0), 0);
    // The list holds nothing but its null entry, so the program starts without initial values from
    // the caller.
    const char* const init[] = {nullptr};
    i32 error_address = -1;
    // Two results come back. The status tells whether the player could run the byte code, and the
    // exit code is what the program itself reported. A failed configuration therefore gives status
    // 0 with a nonzero exit code.
    run.status = jbi_execute(context.get_state(), image.data(), static_cast<u32>(image.size()), PGMIO_JAM::ACTION,
                             init, &error_address, &run.exit_code, nullptr);
    context.end();
    return run;
}

}  // namespace

TEST(ChainFilesJamReplay, OurPlayerConfiguresTheFpgasFromTheGeneratedByteCode)
{
    struct CASE {
        const char* name;
        bool bit_error;  // a payload bit flips on its way into the first FPGA
    };
    for (const CASE c : {CASE{"sound transfer", false}, CASE{"corrupted transfer", true}}) {
        SCOPED_TRACE(c.name);
        // These two calls name no object of this case, so what they reset would otherwise carry
        // over from the run before.
        dorv_progress_reset_for_tests();
        jbi_set_tick_total(0);
        ENTRY_TEMP_DIR dir;
        // The board and both FPGA models are declared before the registration, so they are
        // destroyed after it and outlive its reference to the board.
        VB_BOARD board;
        VB_FPGA_SRAM_MODEL a(entry_fpga_params("HV5F30")), b(entry_fpga_params("HV5F60"));
        board.add_device(a);
        board.add_basic_device("GEN-X8", 8, PGM_DEVICE_INDEX::lookup_device("GEN-X8")->jtag_info().first_idcode());
        // Devices join the board in the same order as the names in the PGM_CHAIN below; the
        // generated program addresses them by position.
        board.add_device(b);
        SCX_HARDWARE_REGISTRATION hw(HARDWARE_ID, "USB-Vextor [USB-0]", board);
        const std::vector<u8> payload_a = entry_payload(entry_config_bits("HV5F30"), 3),
                                    payload_b = entry_payload(entry_config_bits("HV5F60"), 9);
        entry_write_sram_file(dir.file("a.dsb"), "HV5F30", payload_a, entry_config_bits("HV5F30"));
        entry_write_sram_file(dir.file("b.dsb"), "HV5F60", payload_b, entry_config_bits("HV5F60"));
        PGM_CHAIN chain{"HV5F30", "GEN-X8", "HV5F60"};
        // Only positions 0 and 2 get a file. The GEN-X8 at position 1 stays in the chain without
        // data, so the program has to shift past it to reach the second FPGA.
        for (u32 p : {0u, 2u}) {
            chain[p]->m_file_path = FIO_PATH(dir.file(p == 0 ? "a.dsb" : "b.dsb"));
            ASSERT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(chain[p], false, nullptr, true,
                                                                PGMIO_CONFIG_SCHEME_DEFAULT, 0, false, 0));
        }
        MESSAGE_RECORDER recorder;
        PGMIO_JAM writer;
        ASSERT_TRUE(writer.create_output_file(chain.get(), FIO_PATH(dir.file("chain.jbc")), PGMIO_JAM::KIND_BYTE_CODE));
        // Successful generation posts no message at all.
        EXPECT_TRUE(recorder.records().empty());
        // The error is injected after the byte code was written, so the file is correct in both
        // cases and only the transfer differs.
        if (c.bit_error)
            a.inject_payload_bit_error(10);

        const PLAYER_RUN run = run_byte_code(dir.file("chain.jbc"));
        // Even the corrupted transfer must end with status 0, because a failed CONF_DONE check is
        // a regular end of the program and not a player error.
        EXPECT_EQ(run.status, 0);
        if (!c.bit_error) {
            EXPECT_EQ(run.exit_code, 0);
            EXPECT_TRUE(a.user_mode());
            EXPECT_TRUE(b.user_mode());
            EXPECT_EQ(a.configuration_memory(), payload_a);
            EXPECT_EQ(b.configuration_memory(), payload_b);
        } else {
            // The program stops at the first CONF_DONE check with its failure exit code.
            EXPECT_NE(run.exit_code, 0);
            EXPECT_FALSE(a.conf_done());
            EXPECT_FALSE(b.conf_done());
            // A count of zero shows that the second FPGA was not even started after the first one
            // failed.
            EXPECT_EQ(b.program_count(), 0u);
        }
        EXPECT_TRUE(board.sessions().idle()) << board.sessions().describe();
    }
}

TEST(ChainFilesJamReplay, UnknownOutputKindIsRefused)
{
    ENTRY_TEMP_DIR dir;
    PGM_CHAIN chain{"GEN-X8"};
    MESSAGE_RECORDER recorder;
    PGMIO_JAM writer;
    // Kind 2 is refused with a single message that carries both the path and the number, so a
    // caller can tell which request was wrong.
    EXPECT_FALSE(writer.create_output_file(chain.get(), FIO_PATH(dir.file("x.jbc")), 2));
    EXPECT_EQ(recorder.texts(),
              std::vector<std::string>{"Can't generate JAM file " + dir.file("x.jbc") + ": unknown output kind 2"});
}
