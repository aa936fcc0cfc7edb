#pragma once
// The process-wide table of programming adapters. begin and end nest (a set-up begins
// and identification begins again inside it): the data is read at the outermost begin
// and dropped at the matching end. Mappings handed out stay valid until then.
#include "dorv/dorv_export.h"
#include "prog_fileio/pgmio_adapter_mapping.h"

#include <mutex>
#include <string>
#include <vector>

class PGMIO_ADAPTER_MANAGER {
public:
    static PGMIO_ADAPTER_MANAGER& get_instance();

    // False when the adapter data cannot be read (last_error says why); begin still
    // counts, so every begin is paired with an end.
    bool begin();
    void end();
    // Null when no adapter has this id, or outside begin/end.
    const PGMIO_ADAPTER_MAPPING* get_adapter_info(u32 id) const;
    std::string last_error() const;
    u32 depth() const;

    // The adapter-data file read at the next outermost begin; empty: the built-in data.
    void set_data_file(std::string path);
    // The built-in adapter data (the same format as the file).
    static const char* builtin_data();

private:
    PGMIO_ADAPTER_MANAGER() = default;

    mutable std::mutex m_mutex;
    u32 m_depth = 0;
    bool m_loaded = false;
    std::string m_path;
    std::string m_error;
    std::vector<PGMIO_ADAPTER_MAPPING> m_mappings;
};

// Begins the adapter manager and ends it on every way out.
struct PGMIO_ADAPTER_MANAGER_SESSION {
    PGMIO_ADAPTER_MANAGER_SESSION() { PGMIO_ADAPTER_MANAGER::get_instance().begin(); }
    ~PGMIO_ADAPTER_MANAGER_SESSION() { PGMIO_ADAPTER_MANAGER::get_instance().end(); }
    PGMIO_ADAPTER_MANAGER_SESSION(const PGMIO_ADAPTER_MANAGER_SESSION&) = delete;
    PGMIO_ADAPTER_MANAGER_SESSION& operator=(const PGMIO_ADAPTER_MANAGER_SESSION&) = delete;
};
