// Generated SVF files replayed by the tests' own SVF player, which shares no code with
// the writer or the engine's client, against the virtual board through its
// remote_bitbang server.
#include "engine/dorv_programmer.h"
#include "entry_test_board.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_chain_element.h"
#include "support/message_recorder.h"
#include "virtual_board/vb_board.h"
#include "support/svf_player.h"
#include "virtual_board/vb_remote_bitbang_server.h"

#include <gtest/gtest.h>

namespace {

// Three devices: two FPGAs around a device of another family.
struct REPLAY_RIG {
    // The members are initialised in declaration order, so the directory and the board exist
    // before the body writes files and adds devices. The order of add_device() calls has to match
    // the names given to the chain.
    REPLAY_RIG()
        : a(entry_fpga_params("HV5F30")), b(entry_fpga_params("HV5F60")),
          payload_a(entry_payload(entry_config_bits("HV5F30"), 3)),
          payload_b(entry_payload(entry_config_bits("HV5F60"), 200)),
          chain{"HV5F30", "GEN-X8", "HV5F60"}
    {
        board.add_device(a);
        board.add_basic_device("GEN-X8", 8, PGM_DEVICE_INDEX::lookup_device("GEN-X8")->jtag_info().first_idcode());
        board.add_device(b);
        entry_write_sram_file(dir.file("a.dsb"), "HV5F30", payload_a, entry_config_bits("HV5F30"));
        entry_write_sram_file(dir.file("b.dsb"), "HV5F60", payload_b, entry_config_bits("HV5F60"));
        // For p = 0 the element gets a.dsb and for p = 2 it gets b.dsb. Position 1 is neither
        // selected here nor given a file, so it is only passed through.
        for (u32 p : {0u, 2u}) {
            chain[p]->m_file_path = FIO_PATH(dir.file(p == 0 ? "a.dsb" : "b.dsb"));
            chain[p]->m_selected = 1;
            EXPECT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(chain[p], false, nullptr, true,
                                                                PGMIO_CONFIG_SCHEME_DEFAULT, 0, false, 0));
        }
    }

    // Declared first, the directory is created before any file is written into it and destroyed
    // after every other member.
    ENTRY_TEMP_DIR dir;
    VB_BOARD board;
    VB_FPGA_SRAM_MODEL a, b;
    std::vector<u8> payload_a, payload_b;
    PGM_CHAIN chain;
};

// One FPGA of 16 Mbit beside a bypassed device: a stream of tens of megabytes that the
// player writes as fast as it can.
constexpr u64 LARGE_CONFIG_BITS = 16u << 20;
// LARGE_CONFIG_BITS is 16 << 20 = 16,777,216 bits, which is 2,097,152 bytes of configuration data
// before the SVF text and the protocol enlarge it.
constexpr const char* LARGE_FPGA = "HV5F160";

struct LARGE_REPLAY_RIG {
    LARGE_REPLAY_RIG()
        : fpga(entry_fpga_params(LARGE_FPGA)), payload(entry_payload(LARGE_CONFIG_BITS, 77)),
          chain{LARGE_FPGA, "GEN-X8"}
    {
        board.add_device(fpga);
        board.add_basic_device("GEN-X8", 8, gen_idcode());
        // Logging is switched off before any traffic flows. The stream is very long and no check
        // of this rig's test reads the log.
        board.log().set_enabled(false);
        entry_write_sram_file(dir.file("big.dsb"), LARGE_FPGA, payload, LARGE_CONFIG_BITS);
        chain[0]->m_file_path = FIO_PATH(dir.file("big.dsb"));
        chain[0]->m_selected = 1;
        EXPECT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(chain[0], false, nullptr, true,
                                                            PGMIO_CONFIG_SCHEME_DEFAULT, 0, false, 0));
    }
    // The id comes from the device index, so the board's device answers with an id that the index
    // lists for GEN-X8. It is static because it needs nothing from the rig, which is still under
    // construction when the constructor calls it.
    static u32 gen_idcode() { return PGM_DEVICE_INDEX::lookup_device("GEN-X8")->jtag_info().first_idcode(); }

    ENTRY_TEMP_DIR dir;
    VB_BOARD board;
    VB_FPGA_SRAM_MODEL fpga;
    std::vector<u8> payload;
    PGM_CHAIN chain;
};

}  // namespace

TEST(ChainFilesSvfReplay, AnIndependentPlayerConfiguresTheFpgasFromTheGeneratedFile)
{
    REPLAY_RIG rig;
    const std::string svf = rig.dir.file("chain.svf");
    DORV_PROGRAMMER programmer;
    MESSAGE_RECORDER recorder;
    // The SVF file is complete before the server starts, so generation needs no connection to the
    // board.
    ASSERT_TRUE(programmer.generate_svf_files(rig.chain.get(), FIO_PATH(svf), -1, true, "replay test", 0));
    EXPECT_TRUE(recorder.records().empty());

    VB_REMOTE_BITBANG_SERVER server(rig.board);
    // A failed start ends the test here, since port() would then give the player nothing to
    // connect to.
    ASSERT_TRUE(server.start());
    const SVF_PLAY_RESULT run = svf_play(server.port(), svf);
    // The server is stopped before the results are examined, so nothing drives the board while the
    // FPGA models are read.
    server.stop();
    EXPECT_TRUE(run.ok) << run.error;
    // The player reports failed comparisons separately from its overall result, so both are
    // checked: the play must finish, and no comparison in the file may have failed.
    EXPECT_EQ(run.check_failures, 0u);
    EXPECT_TRUE(rig.a.user_mode());
    EXPECT_TRUE(rig.b.user_mode());
    // User mode alone would not prove that the right bits arrived, so the memory contents are
    // compared with the payloads the files were made from.
    EXPECT_EQ(rig.a.configuration_memory(), rig.payload_a);
    EXPECT_EQ(rig.b.configuration_memory(), rig.payload_b);
}

TEST(ChainFilesSvfReplay, TheFilesChecksCatchAWrongBoard)
{
    REPLAY_RIG rig;
    const std::string svf = rig.dir.file("chain.svf");
    DORV_PROGRAMMER programmer;
    ASSERT_TRUE(programmer.generate_svf_files(rig.chain.get(), FIO_PATH(svf), -1, true, "", 1));
    // A payload bit flips on its way into the first FPGA: its CONF_DONE stays low.
    rig.a.inject_payload_bit_error(100);
    VB_REMOTE_BITBANG_SERVER server(rig.board);
    ASSERT_TRUE(server.start());
    const SVF_PLAY_RESULT run = svf_play(server.port(), svf);
    server.stop();
    EXPECT_FALSE(run.ok);
    // One failed comparison is enough to turn run.ok false. The count of exactly 1 also rules out
    // a play that failed for another reason, such as a lost connection, before it compared
    // anything.
    EXPECT_EQ(run.check_failures, 1u) << run.error;
    EXPECT_FALSE(rig.a.conf_done());
}

TEST(ChainFilesSvfReplay, AFastPlayerConfiguresASixteenMegabitFpgaThroughTheServer)
{
    LARGE_REPLAY_RIG rig;
    const std::string svf = rig.dir.file("big.svf");
    DORV_PROGRAMMER programmer;
    ASSERT_TRUE(programmer.generate_svf_files(rig.chain.get(), FIO_PATH(svf), -1, true, "", 0));

    VB_REMOTE_BITBANG_SERVER server(rig.board);
    ASSERT_TRUE(server.start());
    const SVF_PLAY_RESULT run = svf_play(server.port(), svf);
    server.stop();
    EXPECT_TRUE(run.ok) << run.error;
    EXPECT_TRUE(rig.fpga.user_mode());
    // Comparing to a bool keeps a failure down to one sentence, where EXPECT_EQ would also print
    // an excerpt of both large vectors.
    EXPECT_TRUE(rig.fpga.configuration_memory() == rig.payload) << "the FPGA does not hold the file's bits";
    // Every configuration bit went through the server's socket as protocol bytes.
    EXPECT_GT(server.bytes_handled(), 2 * LARGE_CONFIG_BITS);
}
