// The closing stages run per engine type across the chain (fuses before keys): with
// two SDM devices, A's fuse rows come before B's key, and when A's fails B's key is
// never written.
#include "unified_rig.h"

#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_fuse.h"
#include "prog_fileio/pgmio_programming_file.h"

#include <boost/crc.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <unistd.h>

namespace {

// A board with two SDM devices of the same type, built ready to program: position 0 (A) gets a
// fuse file, position 1 (B) a key file, and both get a bitstream file. The tests only arm faults,
// call engage and read the models back.
class TWO_SDM_BOARD {
public:
    TWO_SDM_BOARD()
    {
        PGMDEV_DEV_INFO_MANAGER::install();
        const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(std::string(UNIFIED_RIG::SDM_DEVICE));
        for (int i = 0; i < 2; ++i) {
            VB_SDM_FPGA_PARAMS p;
            p.fpga.part_name = UNIFIED_RIG::SDM_DEVICE;
            p.fpga.idcode = device->jtag_info().first_idcode();
            p.fpga.config_bits = 8 * 1024;
            p.subdevice_id = 1;
            // Twenty zeroed rows give valid indexes 0 to 19, so row 9, written below, exists and
            // starts out as 0.
            p.fuses.assign(20, VB_SDM_FUSE_ROW{});
            models[i] = std::make_unique<VB_SDM_FPGA_MODEL>(p);
            board.add_device(*models[i]);
            const std::vector<u8> stream = PGMIO_SDM_BITSTREAM::make(p.fpga.idcode, 1, 256, 1024, 1).to_bytes();
            PGMIO_PROGRAMMING_FILE file;
            file.device_name = UNIFIED_RIG::SDM_DEVICE;
            file.operation_mask = PGM_OP_PROGRAM;
            file.set_device_data(stream, stream.size() * 8);
            // The process ID and the index keep the names apart when several test processes share
            // the temporary directory.
            paths.push_back(testing::TempDir() + "closing_order_" + std::to_string(::getpid()) + "_" + std::to_string(i) + ".sci");
            file.write(FIO_PATH(paths.back()));
            host.push_back(new PGM_CHAIN_ELEMENT(device));
            host.back()->m_chain_position = static_cast<u32>(i);
            host.back()->m_file_path = FIO_PATH(paths.back());
            host.back()->set_operation_mask(PGM_OP_PROGRAM);
        }
        paths.push_back(testing::TempDir() + "closing_order_" + std::to_string(::getpid()) + "_a.fuse");
        // The unnamed stream closes at the end of this statement, so the text is on disk before
        // engage reads it.
        std::ofstream(paths.back()) << PGMIO_FUSE::format_fuse_text({{9, 0x1234}});
        host[0]->sdm().fuse_paths = {paths.back()};
        host[0]->sdm().fuse_operation_mask = PGM_OP_PROGRAM;
        // B's key file: one 32-byte key.
        std::vector<u8> bytes;
        // Each word goes out lowest byte first, so 1 becomes 01 00 00 00. The three words make a
        // 12-byte header.
        for (u32 v : {0x594B4D44u, 1u, 1u})
            for (int b = 0; b < 4; ++b)
                bytes.push_back(static_cast<u8>(v >> (8 * b)));
        bytes.insert(bytes.end(), 32, 0x5A);
        // The checksum covers the header and the key, 44 bytes, and must be taken before its own
        // four bytes are appended. 12 + 32 + 4 gives the 48 bytes written below.
        boost::crc_32_type crc;
        crc.process_bytes(bytes.data(), bytes.size());
        for (int b = 0; b < 4; ++b)
            bytes.push_back(static_cast<u8>(crc.checksum() >> (8 * b)));
        paths.push_back(testing::TempDir() + "closing_order_" + std::to_string(::getpid()) + "_b.mky");
        std::ofstream(paths.back(), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 48);
        host[1]->sdm().fuse_paths = {paths.back()};
        host[1]->sdm().fuse_operation_mask = PGM_OP_PROGRAM;
        hardware = std::make_unique<SCX_HARDWARE_REGISTRATION>(7970, "USB-Vextor [USB-0]", board);
        programmer.set_hardware(hardware->id());
    }
    ~TWO_SDM_BOARD()
    {
        // The elements are raw pointers owned by this class, so they are deleted here by hand.
        for (PGM_CHAIN_ELEMENT* e : host)
            delete e;
        for (const std::string& p : paths)
            std::remove(p.c_str());
    }

    // The hardware registration is built on this board, so the board is declared first and
    // destroyed last.
    VB_BOARD board;
    std::unique_ptr<VB_SDM_FPGA_MODEL> models[2];
    std::vector<PGM_CHAIN_ELEMENT*> host;
    std::vector<std::string> paths;
    std::unique_ptr<SCX_HARDWARE_REGISTRATION> hardware;
    DORV_PROGRAMMER programmer;
    MESSAGE_RECORDER recorder;
};

TEST(UnifiedClosingOrder, FusesOfTheWholeChainComeBeforeKeys)
{
    TWO_SDM_BOARD b;

    ASSERT_TRUE(b.programmer.engage(PGM_JTAG, &b.host, false, nullptr)) << testing::PrintToString(b.recorder.texts());

    EXPECT_EQ(b.models[0]->fuse_row(9), 0x1234u);
    EXPECT_EQ(b.models[1]->fuse_key(), std::vector<u8>(32, 0x5A));
}

TEST(UnifiedClosingOrder, AFailedFuseOperationStopsTheKeyOfTheNextDevice)
{
    TWO_SDM_BOARD b;
    // The fault sits on A alone. B has nothing wrong with it, so a missing key on B can only come
    // from the chain stopping early.
    b.models[0]->fail_command(VB_SDM_FPGA_MODEL::CMD_FUSE_WRITE, 0x09);

    EXPECT_FALSE(b.programmer.engage(PGM_JTAG, &b.host, false, nullptr));

    // An empty key means that no key write reached B.
    EXPECT_TRUE(b.models[1]->fuse_key().empty());
    const std::vector<std::string> texts = b.recorder.texts();
    // The indexes below count back from the end, and with fewer than three texts the unsigned
    // subtraction would wrap around.
    ASSERT_GE(texts.size(), 3u);
    EXPECT_THAT(texts[texts.size() - 3], testing::StartsWith("Programming error: fuse row 9: The SDM refused command 32"));
    EXPECT_EQ(texts[texts.size() - 2], "Operation failed");
}

}  // namespace
