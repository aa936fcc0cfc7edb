#pragma once
// What the board rigs share around their programmer. The engine reports progress to
// a plain function, so the rig running an operation is marked for the call and takes
// the percentages (its `progress`, and `on_progress` when set). The board's hardware
// is registered for the programmer the first time it is needed.
#include "base_types/base_types.h"
#include "engine/dorv_programmer.h"
#include "scan_client/scan_client.h"

#include <atomic>
#include <memory>
#include <stdexcept>

template <class RIG>
class RIG_PROGRESS {
public:
    static void report(unsigned int percent)
    {
        if (s_running == nullptr)
            return;
        s_running->progress.push_back(percent);
        if (s_running->on_progress)
            s_running->on_progress(percent);
    }

    // Marks `rig` as the one taking progress for the life of this object.
    class RUNNING {
    public:
        explicit RUNNING(RIG* rig) { s_running = rig; }
        ~RUNNING() { s_running = nullptr; }
        RUNNING(const RUNNING&) = delete;
        RUNNING& operator=(const RUNNING&) = delete;
    };

    // A rig going away stops taking progress.
    static void forget(const RIG* rig)
    {
        if (s_running == rig)
            s_running = nullptr;
    }

private:
    static inline RIG* s_running = nullptr;
};

// Registers `cable` under the next id once and points `programmer` at it, progress
// going to RIG_PROGRESS<RIG>.
template <class RIG>
void rig_register_hardware(std::unique_ptr<SCX_HARDWARE_REGISTRATION>& hardware, std::atomic<u32>& next_id,
                           SCX_CABLE& cable, DORV_PROGRAMMER& programmer, u32 features = 0)
{
    if (hardware)
        return;
    hardware = std::make_unique<SCX_HARDWARE_REGISTRATION>(next_id++, "USB-Vextor [USB-0]", cable, features);
    if (!programmer.set_hardware(hardware->id()))
        throw std::runtime_error("set_hardware failed");
    programmer.set_progress_func(&RIG_PROGRESS<RIG>::report);
}
