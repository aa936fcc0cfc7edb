#pragma once
// Shared pieces of the algorithm-framework tests: described devices that match
// devices put on a virtual board, a chain of elements over them, and a small JTAG
// family whose set_active_device marks the elements that ask for an operation.
#include "base_settings/cfg_settings.h"
#include "engine/dorv_jtag.h"
#include "engine/dorv_jtag_algorithm.h"
#include "engine/dorv_programmer.h"
#include "engine/dorv_progress.h"
#include "name_tables/dev_family_enum.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"
#include "scan_client/scan_client.h"
#include "support/message_recorder.h"
#include "support/posted_messages.h"
#include "virtual_board/vb_board.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace framework_test {

// Instruction codes of the test devices (IR lengths from 4 up hold them).
inline constexpr u16 IDCODE_CODE = 0x6;
inline constexpr u16 DATA_CODE = 0x2;    // a loop-back data register of DATA_BITS
inline constexpr u16 STATUS_CODE = 0x5;  // a 4-bit loop-back register (ready/busy in the loops)
inline constexpr u32 DATA_SYMBOL = 12;
inline constexpr u32 STATUS_SYMBOL = 16;
inline constexpr u32 DATA_BITS = 64;
inline constexpr u32 STATUS_BITS = 4;
inline constexpr u32 TEST_FAMILY = DEV_FAMILY_GENERIC;

struct DEVICE_SPEC {
    std::string name;
    u32 ir_length = 8;
    std::optional<u32> idcode;   // nullopt: the device has no ID code
    u32 family = TEST_FAMILY;
    u32 idcode_mask = 0xFFFFFFFFu;
    bool idcodes_not_required = false;
};

inline u16 bypass_code(u32 ir_length)
{
    return static_cast<u16>((1u << ir_length) - 1);
}

// A described device for the duration of a test (the device index is process-wide).
class DESCRIBED_DEVICE {
public:
    explicit DESCRIBED_DEVICE(const DEVICE_SPEC& spec)
    {
        PGM_DEVICE_DESCRIPTION d;
        d.name = spec.name;
        d.base_family = spec.family;
        d.family = spec.family;
        d.device_number = 0;
        std::vector<PGM_IDCODE> ids;
        if (spec.idcode)
            ids.push_back(PGM_IDCODE{*spec.idcode, spec.idcode_mask});
        d.jtag_info = PGM_JTAG_INFO(spec.ir_length, ids, spec.idcodes_not_required);
        d.instructions = pgm_make_instr_table({{0, bypass_code(spec.ir_length)},
                                               {3, IDCODE_CODE},
                                               {DATA_SYMBOL, DATA_CODE},
                                               {STATUS_SYMBOL, STATUS_CODE}});
        m_device = PGM_DEVICE_INDEX::add_user_device(d);
    }
    ~DESCRIBED_DEVICE() { PGM_DEVICE_INDEX::remove_user_device(m_device); }
    DESCRIBED_DEVICE(const DESCRIBED_DEVICE&) = delete;
    DESCRIBED_DEVICE& operator=(const DESCRIBED_DEVICE&) = delete;
    const PGM_DEVICE* get() const { return m_device; }

private:
    const PGM_DEVICE* m_device = nullptr;
};

// Elements owned by the test; chain positions 0..n-1.
class TEST_CHAIN {
public:
    void add(const PGM_DEVICE* device, u32 operation_mask)
    {
        m_owned.push_back(std::make_unique<PGM_CHAIN_ELEMENT>(device));
        m_owned.back()->set_operation_mask(operation_mask);
        m_owned.back()->m_chain_position = static_cast<u32>(m_chain.size());
        m_chain.push_back(m_owned.back().get());
    }
    std::vector<PGM_CHAIN_ELEMENT*>* get() { return &m_chain; }
    std::vector<PGM_CHAIN_ELEMENT*>& elements() { return m_chain; }
    PGM_CHAIN_ELEMENT* operator[](size_t i) { return m_chain.at(i); }

private:
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> m_owned;
    std::vector<PGM_CHAIN_ELEMENT*> m_chain;
};

// A board device that answers like the described one, with the two loop-back registers.
inline VB_BASIC_DEVICE& put_on_board(VB_BOARD& board, const DEVICE_SPEC& spec, bool hidden = false)
{
    VB_BASIC_DEVICE& device = hidden ? board.emplace_hidden_device<VB_BASIC_DEVICE>(spec.name, spec.ir_length,
                                                                                    spec.idcode, IDCODE_CODE)
                                     : board.emplace_device<VB_BASIC_DEVICE>(spec.name, spec.ir_length, spec.idcode,
                                                                             IDCODE_CODE);
    device.add_register(DATA_CODE, DATA_BITS);
    device.add_register(STATUS_CODE, STATUS_BITS);
    return device;
}

// A JTAG family over the test devices: an element takes part when it is selected
// (all devices or the one asked for) and its operation mask meets op_mask.
class TEST_JTAG_ALGORITHM : public DORV_JTAG_ALGORITHM {
public:
    TEST_JTAG_ALGORITHM(DORV_PROGRAMMER* owner, DORV_JTAG_CHAIN* jtag_chain, SCX_CHAIN* chain_handle,
                        const char* name = "TEST", u8 quiet = 0)
        : DORV_JTAG_ALGORITHM(owner, jtag_chain, chain_handle, name, "test JTAG algorithm", "1.0", quiet)
    {
        set_family_mask(TEST_FAMILY);
    }

    bool set_active_device(u32 device_index, u32 op_mask) override
    {
        m_active_device = static_cast<i32>(device_index);
        m_n_active = 0;
        for (const PGM_CHAIN_ELEMENT* element : device_chain()) {
            const u32 position = element->get_chain_position();
            const bool selected = device_index == ALL_DEVICES || device_index == position;
            const bool active = selected && m_family_mask->test(element->get_family()) &&
                                (element->get_operation_mask() & op_mask) != 0;
            m_op_mask[position].set_active(active);
            if (active)
                ++m_n_active;
        }
        m_jtag_chain->set_mask(m_op_mask.data());
        return m_n_active > 0;
    }
    void reset_active_device() override { set_active_device(ALL_DEVICES, ALL_OPERATIONS); }

    // Marks exactly the listed positions active.
    void activate(std::initializer_list<u32> positions)
    {
        for (auto& record : m_op_mask)
            record.set_active(false);
        for (u32 p : positions)
            m_op_mask.at(p).set_active(true);
        m_jtag_chain->set_mask(m_op_mask.data());
    }

    std::vector<SCX_OPEN*>& open_ids() { return m_open_ids; }
    const std::map<u32, u32>& tap_map() const { return m_tap_map; }
};

// Resets what a test leaves behind in process-wide state.
struct PROCESS_STATE_RESET {
    PROCESS_STATE_RESET() { dorv_progress_reset_for_tests(); }
    ~PROCESS_STATE_RESET()
    {
        dorv_progress_reset_for_tests();
        cfg_reset();
    }
};

using ::POSTED;
using ::posted;

}  // namespace framework_test
