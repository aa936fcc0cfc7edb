#pragma once
// Our algorithm library: one algorithm object per operation key of an element
// ("<family>:<engine type name>:<action>"), which runs that operation on the device
// through the JTAG client. The keys an element may have, and each key's flags, come
// from one table (PGMALGO_OPERATION_ROW below):
//   flags bit 30: the operation takes input data; bit 4: it gives data back; bit 0:
//   a fuse read.
// The rows of one engine type are in the order a stage runs them: erase, blank
// check, program, verify, examine (stage_keys), so that each operation finds the
// device as the ones before it left it, and an examine's output is read by none of
// them.
// create_algo_object gives null exactly when the library does not serve the
// element's family for that key.
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"
#include "prog_algolib/pgmalgo_element.h"
#include "prog_algolib/pgmalgo_engine_type.h"

#include <atomic>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

struct SCX_CHAIN;
class PGMALGO_PARAM;

struct PGMALGO_ALGO_DB_INFO {
    i32 flags = 0;
};

struct PGMALGO_OPERATION_ROW {
    u32 type;
    u32 op_mask;      // the operation bit(s) that select the key
    const char* action;
    i32 flags;
};

inline constexpr i32 PGMALGO_FLAG_INPUT = 0x40000000;
inline constexpr i32 PGMALGO_FLAG_READBACK = 0x10;
inline constexpr i32 PGMALGO_FLAG_FUSE_READ = 0x1;

// Element flags words the engine sets for one operation.
inline constexpr u32 PGMALGO_ELEMENT_SKIP_CONF_DONE_CHECK = 1u << 24;
inline constexpr u32 PGMALGO_ELEMENT_SFL_OPTION = 1u << 25;
inline constexpr u32 PGMALGO_ELEMENT_SDM_ONLY = 1u << 26;

class PGMALGO {
public:
    using PROGRESS_FN = void (*)(unsigned int percent);

    virtual ~PGMALGO();
    PGMALGO(const PGMALGO&) = delete;
    PGMALGO& operator=(const PGMALGO&) = delete;

    // Opens what the operation needs; run does it; stop closes everything and is
    // harmless on an object never started.
    virtual bool start() = 0;
    virtual bool run() = 0;
    virtual void stop(int reason);
    // A named command of a custom engine with its parameters; false for a command the
    // object does not know.
    virtual bool run_command(const std::string& name, std::vector<PGMALGO_PARAM*>& params);
    void set_user_pointer(void* pointer) { m_user_pointer = pointer; }
    void* get_user_pointer() const { return m_user_pointer; }

    const std::string& key() const { return m_key; }
    u32 type() const { return m_type; }
    u32 index() const { return m_index; }

    // --- the table ---
    static const std::vector<PGMALGO_OPERATION_ROW>& operation_table();
    // Enters prefix + action -> type for each row of `type` whose operation bits meet mask.
    static void gen_operation_keys(u32 mask, const std::string& prefix, u32 type,
                                   std::map<std::string, PGMALGO_ENGINE_TYPE>* map);
    // The keys of `type` in an element's map, in the order their rows stand in the
    // table (keys of no row last, in key order).
    static std::vector<std::string> stage_keys(const std::map<std::string, PGMALGO_ENGINE_TYPE>& map, u32 type);
    // The operation bits of a key's row of `type` (0 for a key of no row).
    static u32 operation_bits(const std::string& key, u32 type);
    // The row's flags for a key; 0 for a key of no row.
    static PGMALGO_ALGO_DB_INFO get_algo_db_info(const std::string& key);
    // Device families the library serves for an engine type.
    static bool serves(u32 family, u32 type);

    // --- objects ---
    static PGMALGO* create_algo_object(const std::string& key, std::vector<PGMALGO_ELEMENT*>* elements, u32 index,
                                       SCX_CHAIN* chain, u32 type, u32 api_type, PROGRESS_FN progress,
                                       std::atomic<bool>* stop, u32 reserved, std::ostream* stream);
    // The custom engine of a type (0, 2, 10, 19) over the element at index.
    static PGMALGO* create_custom_pgmalgo_object(u32 type, std::vector<PGMALGO_ELEMENT*>* elements, u32 index,
                                                 SCX_CHAIN* chain);

    // --- helpers ---
    // A bitstream for an emulated device: none here (empty).
    static std::vector<u8> create_emu_bitstream(const PGMALGO_ELEMENT& element);
    // dst[i] = src[i] with its bit order reversed (dst may be src).
    static void reverse_data_bytes(u8* dst, const u8* src, u64 n);

protected:
    PGMALGO(std::string key, u32 type, std::vector<PGMALGO_ELEMENT*>* elements, u32 index, SCX_CHAIN* chain,
            PROGRESS_FN progress, std::atomic<bool>* stop);

    PGMALGO_ELEMENT* element() const;
    bool stop_requested() const { return m_stop != nullptr && m_stop->load(); }
    void progress(u32 percent) const
    {
        if (m_progress != nullptr)
            m_progress(percent);
    }
    // The action part of the key ("PROGRAM", ...).
    std::string action() const;

    std::string m_key;
    u32 m_type;
    std::vector<PGMALGO_ELEMENT*>* m_elements;
    u32 m_index;
    SCX_CHAIN* m_chain;
    PROGRESS_FN m_progress;
    std::atomic<bool>* m_stop;
    void* m_user_pointer = nullptr;
};
