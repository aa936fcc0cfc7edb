// The engine's own roads through the road tables (see support/road_rig.h): passive-
// serial configuration of a chain of two FPGAs on the cable's passive-serial port.
#include "support/road_stop.h"
#include "support/road_sweep.h"

#include "engine/dorv_programmer.h"
#include "engine/dorv_progress.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_programming_mode.h"
#include "scan_client/scan_client.h"
#include "virtual_board/models/ps_fpga_model.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The devices and their configuration lengths (the device table's).
struct PS_DEVICE {
    const char* name;
    u64 bits;
};
// Listed in chain order. The lengths are in bits and both fill whole bytes: 1492992 bits are
// 186624 bytes and 1245184 bits are 155648.
constexpr PS_DEVICE PS_DEVICES[] = {{"OV4E20", 1492992}, {"BX1A10", 1245184}};

// For each device one image feeds both the file side (the element's bitfield) and the model, and
// is kept in m_images for the comparison afterwards. Models, images and chain elements are added
// in the same loop, so index i means the same device in each.
class PASSIVE_SERIAL_ROAD final : public ROAD_RIG {
public:
    explicit PASSIVE_SERIAL_ROAD(const ROAD_PLACEMENT& p)
    {
        // The passive-serial chain has no JTAG positions to stand beside.
        if (!p.alone())
            throw ROAD_PLACEMENT_UNSUPPORTED("a passive-serial chain has no JTAG neighbours");
        PGMDEV_DEV_INFO_MANAGER::install();
        dorv_progress_reset_for_tests();
        u8 seed = 0x21;
        for (const PS_DEVICE& d : PS_DEVICES) {
            std::vector<u8> image((d.bits + 7) / 8);
            // 37 * i alone repeats every 256 bytes; the i >> 9 term shifts the pattern every 512,
            // so a displaced block is noticed. The seeds 0x21 and 0x43 make the images start 33,
            // 70 and 67, 104, so swapped devices are noticed too.
            for (std::size_t i = 0; i < image.size(); ++i)
                image[i] = static_cast<u8>(seed + 37 * i + (i >> 9));
            seed += 0x22;
            m_images.push_back(image);
            m_models.push_back(std::make_unique<PS_FPGA_MODEL>(image, d.bits));
            // The board is handed the model itself; holding it by unique_ptr keeps its address
            // fixed while the vector grows.
            m_board.add_passive_serial_device(*m_models.back());
            PGM_CHAIN_ELEMENT* element = m_chain.add(d.name);
            element->set_operation_mask(PGM_OP_PROGRAM);
            auto bitfield = std::make_unique<PGMIO_BITFIELD>("road");
            bitfield->set_data(image, d.bits);
            element->set_bitfield(std::move(bitfield));
        }
        m_registration = std::make_unique<SCX_HARDWARE_REGISTRATION>(7300, "USB-Vextor [USB-0]", m_board);
        // A constructor cannot use the ASSERT macros, so failure is thrown.
        if (!m_programmer.set_hardware(7300))
            throw std::runtime_error("set_hardware failed");
    }
    VB_BOARD& board() override { return m_board; }
    DORV_PROGRAMMER& programmer() override { return m_programmer; }
    bool engage() override { return m_programmer.engage(PGM_PASSIVE_SERIAL, m_chain.get(), false, nullptr); }
    // An empty string means every device matches. Devices are counted from 1, and a device that is
    // not configured is reported as such before its bits are compared.
    std::string contents_differ() override
    {
        for (std::size_t i = 0; i < m_models.size(); ++i) {
            if (!m_models[i]->configured())
                return "device " + std::to_string(i + 1) + " not configured";
            if (m_models[i]->received() != m_images[i])
                return "device " + std::to_string(i + 1) + " took other bits than the file's";
        }
        return {};
    }

private:
    // Members are destroyed in reverse order: the programmer goes first and the registration
    // before the board it was given.
    VB_BOARD m_board;
    std::vector<std::vector<u8>> m_images;
    std::vector<std::unique_ptr<PS_FPGA_MODEL>> m_models;
    std::unique_ptr<SCX_HARDWARE_REGISTRATION> m_registration;
    PGM_CHAIN m_chain;
    DORV_PROGRAMMER m_programmer;
};

ROAD passive_serial_road()
{
    ROAD road = road_of<PASSIVE_SERIAL_ROAD>("passive serial");
    road.success_id = 209007;  // "Configuration succeeded -- N device(s) configured"
    return road;
}
const ROAD PASSIVE_SERIAL = passive_serial_road();

}  // namespace

TEST(PassiveSerialRoad, FaultSweep) { expect_road_sweep_clean(PASSIVE_SERIAL); }
TEST(PassiveSerialRoad, Stops) { expect_road_stops_clean(PASSIVE_SERIAL); }
