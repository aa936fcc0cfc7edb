/*
 * Keeps the chosen hardware record and the stop flag, and passes progress on to the host. The
 * hardware getters read the record that set_hardware leaves, and give 0 or null without one.
 * Transfer counts enter through progress_callback, become a percentage and go to
 * set_percent_complete, which drops repeats before it reaches the host's function and meter.
 */
#include "engine/dorv_programmer.h"

#include "base_threads/thr_mutex.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_progress.h"
#include "prog_softcpu/lumo2_programmer_engine.h"
#include "scan_client/scan_client.h"

#include <new>

DORV_PROGRAMMER::DORV_PROGRAMMER()
{
    m_mutex = thr_mutex_create();
    m_lumoii_programmer = new (std::nothrow) LUMO2_PROGRAMMER_ENGINE();
}

DORV_PROGRAMMER::~DORV_PROGRAMMER()
{
    delete m_hardware;
    delete m_lumoii_programmer;
    thr_mutex_destroy(m_mutex);
}

bool DORV_PROGRAMMER::set_hardware(unsigned long id)
{
    // The old record is freed before the lookup, so a failed call leaves no hardware, and pointers
    // taken from get_hardware earlier are no longer valid.
    delete m_hardware;
    m_hardware = new (std::nothrow) SCX_HARDWARE{};
    m_hardware_error.clear();
    if (m_hardware != nullptr && scx_find_hardware(static_cast<u32>(id), m_hardware, 0) != SCX_OK) {
        const char* why = scx_get_error_info();
        // A std::string must not be assigned a null pointer, hence the fallback to an empty text.
        m_hardware_error = why != nullptr ? why : "";
        delete m_hardware;
        m_hardware = nullptr;
    }
    return m_hardware != nullptr;
}

SCX_CHAIN* DORV_PROGRAMMER::get_chain_id() const
{
    return m_hardware ? m_hardware->chain : nullptr;
}

unsigned long DORV_PROGRAMMER::get_scx_pid() const
{
    return m_hardware ? m_hardware->persistent_id : 0;
}

const char* DORV_PROGRAMMER::get_scx_hardware_name() const
{
    return m_hardware ? m_hardware->name : nullptr;
}

unsigned long DORV_PROGRAMMER::get_scx_feautures() const
{
    return m_hardware ? m_hardware->features : 0;
}

bool DORV_PROGRAMMER::request_hardware()
{
    dorv_debug(2, "Request Hardware");
    return m_hardware != nullptr;
}

bool DORV_PROGRAMMER::release_hardware()
{
    dorv_debug(2, "Release Hardware");
    return true;
}

unsigned long DORV_PROGRAMMER::get_jtagclk(SCX_CHAIN* chain)
{
    u32 hz = 0;
    if (scx_get_parameter(chain, "JtagClock", &hz) != SCX_OK)
        return 0;
    return hz;
}

bool DORV_PROGRAMMER::is_jtagclk_auto_adjust_enabled(SCX_CHAIN* chain)
{
    u32 value = 0;
    // A parameter that cannot be read counts as disabled.
    return scx_get_parameter(chain, "JtagClockAutoAdjust", &value) == SCX_OK && value != 0;
}

std::string DORV_PROGRAMMER::convert_jtagclk_to_string(unsigned long hz, bool) const
{
    if (hz == 0)
        return {};
    constexpr unsigned long MHZ = 1000000;
    constexpr unsigned long KHZ = 1000;
    // The largest unit that divides evenly wins: 6000000 gives "6 MHz", but 1500000 gives "1500
    // kHz", so no digits are lost.
    if (hz % MHZ == 0)
        return dorv_format_to_string("%lu %sHz", hz / MHZ, "M");
    if (hz % KHZ == 0)
        return dorv_format_to_string("%lu %sHz", hz / KHZ, "k");
    return dorv_format_to_string("%lu %sHz", hz, "");
}

void DORV_PROGRAMMER::set_user_stop(bool stop)
{
    THR_MUTEX_LOCK lock(m_mutex);
    m_user_stop.store(stop);
}

bool DORV_PROGRAMMER::get_user_stop()
{
    THR_MUTEX_LOCK lock(m_mutex);
    return m_user_stop.load();
}

void DORV_PROGRAMMER::set_percent_complete(unsigned int percent)
{
    if (percent == dorv_last_percent())
        return;
    if (m_progress_func != nullptr)
        m_progress_func(percent);
    dorv_set_last_percent(percent);
    if (m_external_progress_meter != nullptr)
        *m_external_progress_meter = percent;
}

void DORV_PROGRAMMER::progress_callback(void* context, u32 count)
{
    const auto* progress = static_cast<const PROGRESS_CONTEXT*>(context);
    // An empty transfer has no percentage to report.
    if (progress == nullptr || progress->programmer == nullptr || progress->total == 0)
        return;
    // The product is formed in 64 bits: a count of 50000000 times 100 is 5000000000, more than a
    // u32 holds.
    const u64 percent = static_cast<u64>(count) * 100 / progress->total;
    // A count beyond the total is reported as 100.
    progress->programmer->set_percent_complete(static_cast<unsigned int>(percent > 100 ? 100 : percent));
}
