#pragma once
// A board with FPGA models and other devices, SRAM bitstream files for the FPGAs,
// a programmer on the board's hardware, and what the host sees of one engage call:
// messages, progress, result.
#include "base_settings/cfg_settings.h"
#include "configuration/dorv_drive_sram.h"
#include "engine/dorv_family_drive.h"
#include "engine/dorv_programmer.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgmio_sram_image.h"
#include "scan_client/scan_client.h"
#include "support/message_recorder.h"
#include "virtual_board/models/fpga_sram_model.h"
#include "virtual_board/vb_board.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// The model of a device of the device table, with its codes, status register,
// timings and configuration length from the device data.
VB_FPGA_SRAM_PARAMS sram_fpga_params(const std::string& device_name);

// A host's own record of a table device under another name and with another
// configuration length (0: none), for tests about the length itself; removed from
// the device index again when the test ends.
class SRAM_USER_DEVICE {
public:
    SRAM_USER_DEVICE(const std::string& table_device, std::string name, u32 configuration_bits);
    ~SRAM_USER_DEVICE();
    SRAM_USER_DEVICE(const SRAM_USER_DEVICE&) = delete;
    SRAM_USER_DEVICE& operator=(const SRAM_USER_DEVICE&) = delete;

    const std::string& name() const { return m_name; }

private:
    std::string m_name;
    const PGM_DEVICE* m_device = nullptr;
};

class SRAM_RIG {
public:
    explicit SRAM_RIG(std::string hardware_name = "USB-Vextor [USB-0]");
    ~SRAM_RIG();

    // Devices in chain order.
    VB_FPGA_SRAM_MODEL& add_fpga(const std::string& device_name);
    VB_FPGA_SRAM_MODEL& add_fpga(VB_FPGA_SRAM_PARAMS params, const std::string& device_name);
    // A device of another family, left out of the operation (operation mask 0).
    VB_BASIC_DEVICE& add_other(const std::string& device_name);
    // A dummy position the host describes (PGM_DUMMY_PART): a TAP the server leaves out.
    void add_described_dummy();

    // Writes a file for the FPGA at a chain position (its payload kept for comparison);
    // bad_crc writes a wrong image CRC into an otherwise sound file.
    std::string write_file(u32 position, u8 seed, bool bad_crc = false);
    // Writes a file made for file_device (its family and ID code in the header) with an
    // image of image_bits, whatever the FPGA at that position takes.
    std::string write_file_for(u32 position, u8 seed, const std::string& file_device, u64 image_bits);
    const std::vector<u8>& payload(u32 position) const { return m_payloads.at(position); }

    // The chain the host describes: the FPGAs with files are asked to program.
    PGM_CHAIN& chain();
    bool engage(bool two_pass_flag = false, unsigned long* out = nullptr);
    // Registers the board's hardware and puts the programmer on it (engage does it the
    // first time).
    void attach();

    VB_BOARD board;
    DORV_PROGRAMMER programmer;
    MESSAGE_RECORDER recorder;
    std::vector<u32> progress;  // every percentage the host was given
    std::function<void(u32)> on_progress;  // called with each percentage (e.g. to stop)

    std::vector<std::string> texts() const { return recorder.texts(); }
    // The texts without the start and end time lines, which carry a clock.
    std::vector<std::string> texts_between() const;
    // The first argument of every call of that name in the board's log, in order.
    std::vector<u64> first_arguments(const char* call);

private:
    std::string write_image(u32 position, u8 seed, const std::string& file_device, u64 bits, bool bad_crc);

    std::string m_hardware_name;
    std::vector<std::string> m_devices;
    std::vector<VB_FPGA_SRAM_MODEL*> m_fpgas;  // null for other devices
    std::vector<std::vector<u8>> m_payloads;
    std::vector<std::string> m_files;
    std::unique_ptr<PGM_CHAIN> m_chain;
    std::unique_ptr<SCX_HARDWARE_REGISTRATION> m_hardware;
    std::vector<std::unique_ptr<VB_FPGA_SRAM_MODEL>> m_models;
    DORV_DRIVE_FAMILIES m_families;
};

// The host's progress function writes to the rig that runs (one at a time).
void sram_rig_progress(unsigned int percent);

// Tests that change settings get them back at the end.
class SRAM_SETTINGS_TEST : public testing::Test {
protected:
    CFG_SCOPED_RESET m_settings;
};
