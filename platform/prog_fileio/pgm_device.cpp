/*
 * Answers questions about one device from its own description, moved in at construction, and from
 * per-family information fetched through a process-wide provider. The information getters ask the
 * provider anew through get_info on each call, so their answers follow whichever provider is
 * installed at that moment, and they fall back to false or 0 when it yields null.
 */
#include "prog_fileio/pgm_device.h"

#include "prog_devices/pgmdev_device_info.h"
#include "prog_fileio/pgm_pcf_container.h"

#include <atomic>

namespace {
std::atomic<PGM_DEVICE::INFO_PROVIDER> g_info_provider{nullptr};
}  // namespace

PGM_DEVICE::PGM_DEVICE(PGM_DEVICE_DESCRIPTION description, bool user_device)
    : m_d(std::move(description)), m_user_device(user_device)
{
}

u16 PGM_DEVICE::instr_code(u32 symbol) const
{
    if (symbol >= PGM_INSTR_COUNT)
        return PGM_INSTR_UNUSED;
    return m_d.instructions[symbol];
}

const PGMDEV_DEVICE_INFO* PGM_DEVICE::get_info() const
{
    // One load into a local makes the null test and the call use the same pointer, even if
    // set_info_provider runs in between.
    const INFO_PROVIDER provider = g_info_provider.load();
    return provider != nullptr ? provider(*this) : nullptr;
}

PGM_DEVICE::INFO_PROVIDER PGM_DEVICE::set_info_provider(INFO_PROVIDER provider)
{
    return g_info_provider.exchange(provider);
}

const PGM_PCF_CONTAINER* PGM_DEVICE::get_pcf_info() const
{
    const PGM_PCF_CONTAINER& c = PGM_PCF_CONTAINER::get();
    return c.has_device(m_d.name) ? &c : nullptr;
}

bool PGM_DEVICE::is_sdm() const
{
    const PGMDEV_DEVICE_INFO* info = get_info();
    return info != nullptr && info->sdm;
}

bool PGM_DEVICE::get_flash_via_sdm() const
{
    const PGMDEV_DEVICE_INFO* info = get_info();
    return info != nullptr && info->flash_via_sdm;
}

bool PGM_DEVICE::get_sdm_flag_bit17() const
{
    const PGMDEV_DEVICE_INFO* info = get_info();
    return info != nullptr && info->sdm_flag_bit17;
}

u32 PGM_DEVICE::get_puf_type() const
{
    const PGMDEV_DEVICE_INFO* info = get_info();
    return info != nullptr ? info->puf_type : 0;
}

u32 PGM_DEVICE::get_max_supported_mky_files() const
{
    const PGMDEV_DEVICE_INFO* info = get_info();
    return info != nullptr ? info->max_mky_files : 0;
}
