// The engine's questions to the secure device manager (SDM) of a device: whether it
// answers, whether its quad-SPI controller opens, and the name of the flash behind it
// (quad-SPI by its ID, SD/MMC by its size). Each runs commands of a custom engine of
// our algorithm library over library elements that a temporary unified algorithm
// makes from the host's chain.
#include "configuration/dorv_unified_algorithm.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_programmer.h"
#include "prog_algolib/pgmalgo.h"
#include "prog_algolib/pgmalgo_param.h"
#include "prog_devices/pgmdev_flash_manager.h"
#include "prog_partdb/gfpdb_helper.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// One question's frame: the library elements of the chain, the custom engine of a type
// for the device at index, and the parameters the commands make (freed with the frame).
class SDM_QUERY_FRAME {
public:
    SDM_QUERY_FRAME(DORV_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>& chain, u32 index, u32 type)
        : m_unified(programmer, &chain, programmer->get_chain_id())
    {
        m_unified.end(~0u);
        if (!m_unified.create_elements())
            return;
        m_elements = m_unified.algo_elements();
        m_engine.reset(PGMALGO::create_custom_pgmalgo_object(type, &m_elements, index, programmer->get_chain_id()));
    }
    ~SDM_QUERY_FRAME()
    {
        if (m_started)
            m_engine->stop(0);
        m_engine.reset();
        for (PGMALGO_PARAM* param : m_params)
            delete param;
        m_unified.remove_elements();
    }
    SDM_QUERY_FRAME(const SDM_QUERY_FRAME&) = delete;
    SDM_QUERY_FRAME& operator=(const SDM_QUERY_FRAME&) = delete;

    bool ready() const { return m_engine != nullptr; }
    void add_dword(u32 value) { m_params.push_back(PGMALGO_PARAM::alloc_dword(m_engine.get(), value, true, "")); }
    void add_bool(bool value) { m_params.push_back(PGMALGO_PARAM::alloc_bool(m_engine.get(), value, true, "")); }
    PGMALGO_PARAM* param(u32 i) const { return m_params.at(i); }
    bool command(const char* name) { return m_engine->run_command(name, m_params); }
    bool start()
    {
        m_started = true;
        return m_engine->start();
    }
    // Stops the engine after a start (the frame does it otherwise).
    void stop()
    {
        if (m_started)
            m_engine->stop(0);
        m_started = false;
    }

private:
    DORV_UNIFIED_ALGORITHM m_unified;
    std::vector<PGMALGO_ELEMENT*> m_elements;  // the unified algorithm's
    std::unique_ptr<PGMALGO> m_engine;
    std::vector<PGMALGO_PARAM*> m_params;
    bool m_started = false;
};

// The name the loaders' part table gives a flash ID among the parts the SDM drives:
// the last match, or the first match that stands for no other part.
std::string legacy_sdm_flash_name(u32 flash_id)
{
    const PGMDEV_FLASH_MANAGER manager(true, true, false, false);
    const u32 count = manager.get_n_records();
    if (count == 0)
        DORV_INTERNAL_ERROR("flash_count > 0");
    std::string name;
    for (u32 i = 0; i < count; ++i) {
        const PGMDEV_FLASH_RECORD* row = manager.get_record(i);
        if (row == nullptr || row->sdm_support == 0)
            continue;
        const u32 id = u32{row->memory_id} << 16 | u32{row->memory_type} << 8 | row->mfc_id;
        if (id != (flash_id & 0xFFFFFFu))
            continue;
        name = row->device_name;
        if (std::strcmp(row->default_dev, "NONE") == 0)
            break;
    }
    return name;
}

}  // namespace

bool DORV_PROGRAMMER::check_sdm_status(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned int index)
{
    bool answer = false;
    {
        SDM_QUERY_FRAME frame(this, chain, index, PGMALGO_CONFIGURATION);
        if (frame.ready()) {
            frame.add_dword(0);
            frame.add_dword(1);
            frame.add_bool(false);
            frame.add_bool(false);
            if (frame.start())
                answer = frame.command("cb_status_check");
            frame.stop();
        }
    }
    dorv_debug(2, "Check SDM status = %d", answer ? 1 : 0);
    return answer;
}

bool DORV_PROGRAMMER::check_sdm_trampoline(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned int index)
{
    bool answer = false;
    {
        SDM_QUERY_FRAME frame(this, chain, index, PGMALGO_SDM_QSPI);
        if (frame.ready()) {
            frame.add_bool(true);
            if (frame.command("set_flash_detect_mode")) {
                frame.add_dword(1);
                frame.add_bool(false);
                // An engine that did not start refuses the command, so the answer is false then.
                frame.start();
                answer = frame.command("write_status_check");
                frame.stop();
            }
        }
    }
    dorv_debug(2, "Check SDM trampoline status = %d", answer ? 1 : 0);
    return answer;
}

std::string DORV_PROGRAMMER::get_sdm_qspi_flash_name(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned int index)
{
    u32 flash_id = 0;
    {
        SDM_QUERY_FRAME frame(this, chain, index, PGMALGO_SDM_QSPI);
        if (!frame.ready())
            return "";
        frame.add_bool(true);
        if (!frame.command("set_flash_detect_mode"))
            return "";
        frame.add_dword(0);
        if (!frame.start() || !frame.command("get_flash_id"))
            return "";
        flash_id = frame.param(1)->get_dword(0);
        frame.stop();
    }
    dorv_debug(2, "Auto detect found flash ID = 0x%06x", flash_id);

    const GFPDB_FLASH_MANAGER* manager = GFPDB_HELPER::get_flash_manager(GFPDB_HELPER::FAMILY_SERIAL_NOR, true);
    if (manager == nullptr)
        DORV_INTERNAL_ERROR("mgr");
    std::string answer;
    if (const GFPDB_PART* part = manager->get_part_by_flash_id(flash_id)) {
        dorv_debug(2, "Found flash name %s from gfpdb", part->name.c_str());
        answer = part->generic_name();
    } else {
        const std::string name = legacy_sdm_flash_name(flash_id);
        if (name.empty())
            return "";
        dorv_debug(2, "Found flash name %s from legacy database", name.c_str());
        answer = get_generic_qspi_name(name);
    }
    if (!answer.empty())
        dorv_debug(2, "Generic flash name = %s", answer.c_str());
    return answer;
}

std::string DORV_PROGRAMMER::get_sdm_sdmmc_flash_name(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned int index)
{
    u64 size_bytes = 0;
    {
        SDM_QUERY_FRAME frame(this, chain, index, PGMALGO_SDM_SDMMC);
        if (!frame.ready())
            return "";
        frame.add_bool(true);
        if (!frame.command("set_flash_detect_mode"))
            return "";
        frame.add_dword(0);
        frame.add_dword(0);
        // Its start is not checked: an engine that did not start refuses the command.
        frame.start();
        if (!frame.command("get_flash_size_bytes"))
            return "";
        size_bytes = u64{frame.param(1)->get_dword(0)} << 32 | frame.param(2)->get_dword(0);
        frame.stop();
    }
    dorv_debug(2, "Auto detect found flash size = 0x%16llx", static_cast<unsigned long long>(size_bytes));

    const GFPDB_FLASH_MANAGER* manager = GFPDB_HELPER::get_flash_manager(GFPDB_HELPER::FAMILY_SDMMC, true);
    if (manager == nullptr)
        DORV_INTERNAL_ERROR("mgr");
    const GFPDB_PART* part = manager->get_part_by_size(size_bytes);
    if (part == nullptr)
        return "";
    dorv_debug(2, "Found flash name %s from gfpdb", part->name.c_str());
    const std::string answer = part->generic_name();
    if (!answer.empty())
        dorv_debug(2, "Generic flash name = %s", answer.c_str());
    return answer;
}
