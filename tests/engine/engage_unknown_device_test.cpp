// A chain element naming a device the device table does not know: engage says which
// element and which name, and touches no device.
#include "engine/dorv_programmer.h"
#include "engine/dorv_progress.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgm_programming_mode.h"
#include "scan_client/scan_client.h"
#include "support/message_recorder.h"
#include "virtual_board/vb_board.h"

#include <gtest/gtest.h>

namespace {

// Runs engage once in each of two modes with the unknown name at a different position, to show
// that the reported position follows the chain and not the mode.
TEST(EngageUnknownDevice, ErrorNamesThePositionAndTheName)
{
    struct CASE {
        PGM_PROGRAMMING_MODE mode;
        std::vector<std::string> names;
        std::string expected;
    };
    // Positions in the text count from 1: HV9Z99 is names[1] and is reported as device 2, NOSUCH-1
    // is names[0] and is reported as device 1.
    const std::vector<CASE> cases = {
        {PGM_JTAG, {"HV5F30", "HV9Z99"},
         "Programming error: device 2 of the chain, HV9Z99, is not in the device table"},
        {PGM_PASSIVE_SERIAL, {"NOSUCH-1", "HV5F30"},
         "Programming error: device 1 of the chain, NOSUCH-1, is not in the device table"},
    };
    // The device table has to be in place before the lookup of HV5F30 below, whose instruction
    // length and ID code shape the board.
    PGMDEV_DEV_INFO_MANAGER::install();
    dorv_progress_reset_for_tests();
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.expected);
        VB_BOARD board;
        const PGM_DEVICE* known = PGM_DEVICE_INDEX::lookup_device("HV5F30");
        ASSERT_NE(known, nullptr);
        board.add_basic_device("HV5F30", known->ir_length(), known->jtag_info().first_idcode());
        // A second device gives the board as many positions as the chain has names, so the lengths
        // agree and the name is what is wrong.
        board.add_basic_device("OTHER", 10, 0x0AB0E0FFu);
        SCX_HARDWARE_REGISTRATION hardware(7301, "USB-Vextor [USB-0]", board);
        PGM_CHAIN chain(c.names);
        for (PGM_CHAIN_ELEMENT* element : chain.elements())
            element->set_operation_mask(PGM_OP_PROGRAM);
        MESSAGE_RECORDER recorder;
        DORV_PROGRAMMER programmer;
        ASSERT_TRUE(programmer.set_hardware(hardware.id()));

        EXPECT_FALSE(programmer.engage(c.mode, chain.get(), false, nullptr));

        const auto records = recorder.records();
        // The error is the middle one of exactly three records. A further message would break this
        // count, and the assertion also guards the index 1 used below.
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[1].id, 209004u);
        EXPECT_EQ(records[1].type, MSG_POST_ERROR);
        EXPECT_EQ(records[1].text, c.expected);
        // Neither way of opening was used, for a single device or for the whole chain.
        EXPECT_EQ(board.log().count("scx_open_device"), 0u);
        EXPECT_EQ(board.log().count("scx_open_entire_device_chain"), 0u);
        EXPECT_TRUE(board.sessions().idle()) << board.sessions().describe();
    }
}

}  // namespace
