#pragma once
// One device position as our algorithm library sees it: its family, device number
// and JTAG description, the operations asked of it (the operation map: key -> engine
// type), and the inputs and outputs of one operation (bitstream, keys, flash images,
// fuse banks, packets, certificates). An element the library inserted after a
// configuration changed the chain is "partial": it knows only its TAP.
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"
#include "prog_algolib/pgmalgo_engine_type.h"
#include "prog_algolib/pgmalgo_flash_info.h"
#include "prog_algolib/pgmalgo_fuse_info.h"
#include "prog_algolib/pgmalgo_jtag_info.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

struct PGMALGO_CERTIFICATE {
    u32 type = 0;          // one type bit
    std::vector<u8> data;
};

struct PGMALGO_ATTESTATION_INFO {
    u32 flow = 0;
    std::vector<PGMALGO_CERTIFICATE> certs;
    std::vector<std::string> urls;
};

class PGMALGO_ELEMENT {
public:
    PGMALGO_ELEMENT(u32 family, u32 device_number, const PGMALGO_JTAG_INFO& jtag_info, u32 index, u32 reserved,
                    const void* data);
    ~PGMALGO_ELEMENT();
    PGMALGO_ELEMENT(const PGMALGO_ELEMENT&) = delete;
    PGMALGO_ELEMENT& operator=(const PGMALGO_ELEMENT&) = delete;

    // A TAP that appeared after a configuration: only its ID code, IR length and name.
    static PGMALGO_ELEMENT* make_partial(u32 idcode, u32 ir_length, std::string name, u32 index);
    // Makes the element whole again from a device of the chain (clears partial-init).
    void build(u32 family, u32 device_number, const PGMALGO_JTAG_INFO& jtag_info);

    u32 get_family() const { return m_family; }
    u32 get_device_number() const { return m_device_number; }
    u32 get_index() const { return m_index; }
    void set_index(u32 index) { m_index = index; }
    const PGMALGO_JTAG_INFO& get_jtag_info() const { return m_jtag_info; }
    u32 get_idcode() const { return m_jtag_info.first_idcode(); }
    u32 get_ir_length() const { return m_jtag_info.m_ir_length; }
    bool get_partial_init() const { return m_partial_init; }
    const std::string& get_dev_name() const { return m_dev_name; }
    void set_dev_name(std::string name) { m_dev_name = std::move(name); }
    void set_path(std::string path) { m_path = std::move(path); }
    const std::string& get_path() const { return m_path; }

    std::map<std::string, PGMALGO_ENGINE_TYPE>& get_operation_map() { return m_operations; }

    // --- one operation's inputs ---
    void set_flags(u32 flags) { m_flags = flags; }
    u32 get_flags() const { return m_flags; }
    void set_chip_select(u32 cs) { m_chip_select = cs; }
    u32 get_chip_select() const { return m_chip_select; }
    void set_base_name(std::string name) { m_base_name = std::move(name); }
    const std::string& get_base_name() const { return m_base_name; }
    // The bitstream (not owned; the engine keeps it until the operation ends).
    void set_bv(const u8* data) { m_bv = data; }
    void set_bv_size(u64 bytes) { m_bv_size = bytes; }
    const u8* get_bv() const { return m_bv; }
    u64 get_bv_size() const { return m_bv_size; }
    void set_key_bv_and_size(std::vector<u8> key) { m_key = std::move(key); }
    const std::vector<u8>& get_key_bv() const { return m_key; }
    void set_key_file_count(u32 n) { m_key_file_count = n; }
    u32 get_key_file_count() const { return m_key_file_count; }
    void set_max_key_files(u32 n) { m_max_key_files = n; }
    u32 get_max_key_files() const { return m_max_key_files; }
    void set_key_options(bool a, bool b, bool c) { m_key_options[0] = a, m_key_options[1] = b, m_key_options[2] = c; }
    bool get_key_option(u32 i) const { return i < 3 && m_key_options[i]; }
    void set_ccert_type(u32 type) { m_ccert_type = type; }
    u32 get_ccert_type() const { return m_ccert_type; }
    void set_volatile(bool on) { m_volatile = on; }
    bool get_volatile() const { return m_volatile; }
    void set_user_entropy(std::string entropy) { m_user_entropy = std::move(entropy); }
    const std::string& get_user_entropy() const { return m_user_entropy; }
    void set_trace_level(u32 level) { m_trace_level = level; }
    u32 get_trace_level() const { return m_trace_level; }

    // Flash entries per chip select (null at the others); owned.
    void clear_flash_info();
    void add_flash_info(PGMALGO_FLASH_INFO* info) { m_flash_infos.emplace_back(info); }
    PGMALGO_FLASH_INFO* get_flash_info(u32 i) const { return i < m_flash_infos.size() ? m_flash_infos[i].get() : nullptr; }
    u32 get_n_flash_info() const { return static_cast<u32>(m_flash_infos.size()); }

    void set_puf_info(u32 puf_type, bool from_flash) { m_puf_type = puf_type, m_puf_from_flash = from_flash; }
    u32 get_puf_type() const { return m_puf_type; }
    bool get_puf_from_flash() const { return m_puf_from_flash; }
    std::vector<u8>& puf_data() { return m_puf_data; }

    void set_attestation(u32 flow, u32 cert_types) { m_attestation_flow = flow, m_cert_types = cert_types; }
    u32 get_attestation_flow() const { return m_attestation_flow; }
    u32 get_cert_types() const { return m_cert_types; }

    // Fuse banks (owned).
    void clear_fuse_banks() { m_fuse_banks.clear(); }
    PGMALGO_FUSE_BANK_INFO* add_fuse_bank(PGMALGO_FUSE_BANK_INFO bank)
    {
        m_fuse_banks.push_back(std::make_unique<PGMALGO_FUSE_BANK_INFO>(std::move(bank)));
        return m_fuse_banks.back().get();
    }
    u32 get_n_fuse_banks() const { return static_cast<u32>(m_fuse_banks.size()); }
    PGMALGO_FUSE_BANK_INFO* get_fuse_bank(u32 i) const { return i < m_fuse_banks.size() ? m_fuse_banks[i].get() : nullptr; }
    PGMALGO_FUSE_DETAILS& fuse_details() { return m_fuse_details; }

    // --- one operation's outputs ---
    // Trace-log packets: the packet number and its words.
    std::map<u32, std::vector<u32>>& trace_log_packets() { return m_packets; }
    // Device-information packets in order.
    std::vector<std::vector<u32>>& device_info_packets() { return m_device_info; }
    PGMALGO_ATTESTATION_INFO& attestation_info() { return m_attestation; }

    // Clears the inputs and outputs of the last operation.
    void reset_operation();

private:
    u32 m_family;
    u32 m_device_number;
    PGMALGO_JTAG_INFO m_jtag_info;
    u32 m_index;
    bool m_partial_init = false;
    std::string m_dev_name;
    std::string m_path;
    std::map<std::string, PGMALGO_ENGINE_TYPE> m_operations;

    u32 m_flags = 0;
    u32 m_chip_select = 0;
    std::string m_base_name;
    const u8* m_bv = nullptr;
    u64 m_bv_size = 0;
    std::vector<u8> m_key;
    u32 m_key_file_count = 0;
    u32 m_max_key_files = 0;
    bool m_key_options[3] = {};
    u32 m_ccert_type = 0;
    bool m_volatile = false;
    std::string m_user_entropy;
    u32 m_trace_level = 0;
    std::vector<std::unique_ptr<PGMALGO_FLASH_INFO>> m_flash_infos;
    u32 m_puf_type = 0;
    bool m_puf_from_flash = false;
    std::vector<u8> m_puf_data;
    u32 m_attestation_flow = 0;
    u32 m_cert_types = 0;
    std::vector<std::unique_ptr<PGMALGO_FUSE_BANK_INFO>> m_fuse_banks;
    PGMALGO_FUSE_DETAILS m_fuse_details;
    std::map<u32, std::vector<u32>> m_packets;
    std::vector<std::vector<u32>> m_device_info;
    PGMALGO_ATTESTATION_INFO m_attestation;
};
