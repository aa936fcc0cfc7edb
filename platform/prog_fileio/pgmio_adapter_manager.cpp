/*
 * Loads adapter mappings on the outermost begin() and drops them on the matching end(), counting
 * nested uses in m_depth. The methods that touch this state lock m_mutex.
 */
#include "prog_fileio/pgmio_adapter_manager.h"

#include "prog_fileio/pgmio_adapter_data_reader.h"

#include <fstream>
#include <sstream>

PGMIO_ADAPTER_MANAGER& PGMIO_ADAPTER_MANAGER::get_instance()
{
    static PGMIO_ADAPTER_MANAGER instance;
    return instance;
}

bool PGMIO_ADAPTER_MANAGER::begin()
{
    std::lock_guard lock(m_mutex);
    // The count rises even when loading fails, so a failed begin() still needs its end(). Nested
    // calls return the first outcome without reloading.
    if (m_depth++ != 0)
        return m_loaded;
    m_error.clear();
    std::string text;
    if (m_path.empty()) {
        text = builtin_data();
    } else {
        std::ifstream in(m_path, std::ios::binary);
        if (!in) {
            m_error = "can't read adapter data file " + m_path;
            return m_loaded = false;
        }
        std::ostringstream all;
        all << in.rdbuf();
        text = all.str();
    }
    std::string reason;
    m_loaded = PGMIO_ADAPTER_DATA_READER::read(text, m_mappings, reason);
    if (!m_loaded)
        m_error = (m_path.empty() ? std::string("built-in adapter data") : m_path) + ", " + reason;
    return m_loaded;
}

void PGMIO_ADAPTER_MANAGER::end()
{
    std::lock_guard lock(m_mutex);
    // A surplus end() is ignored, which keeps the unsigned count from wrapping.
    if (m_depth == 0 || --m_depth != 0)
        return;
    m_mappings.clear();
    m_loaded = false;
}

const PGMIO_ADAPTER_MAPPING* PGMIO_ADAPTER_MANAGER::get_adapter_info(u32 id) const
{
    std::lock_guard lock(m_mutex);
    if (m_depth == 0)
        return nullptr;
    for (const auto& m : m_mappings)
        if (m.id() == id)
            return &m;
    return nullptr;
}

std::string PGMIO_ADAPTER_MANAGER::last_error() const
{
    std::lock_guard lock(m_mutex);
    return m_error;
}

u32 PGMIO_ADAPTER_MANAGER::depth() const
{
    std::lock_guard lock(m_mutex);
    return m_depth;
}

void PGMIO_ADAPTER_MANAGER::set_data_file(std::string path)
{
    std::lock_guard lock(m_mutex);
    // Takes effect at the next outermost begin(); mappings already loaded stay. An empty path
    // selects the built-in data.
    m_path = std::move(path);
}
