#pragma once
// The programming-file data of a chain element: the configuration data of the
// device itself, the sections meant for the secondary devices behind it (flash
// reached through the device), and the options the file carries.
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"
#include "prog_fileio/pgmio_file_view.h"
#include "prog_fileio/pgmio_icb_option.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class DORV_API PGMIO_BITFIELD {
public:
    // One block of data for a secondary device (flash behind the device).
    struct SECTION {
        std::string device_name;   // the secondary device the data is for
        u64 n_bits = 0;
        std::vector<u8> bytes;     // ceil(n_bits / 8) bytes, LSB first
        // Instead of bytes: the data lie in a mapped file at view_offset (a flash
        // image is not copied out of its programming file).
        std::shared_ptr<PGMIO_FILE_VIEW> view;
        u64 view_offset = 0;
        std::map<std::string, u64> options;  // the flash section's own options
    };

    // name: where the data came from ("Programmer" for an image read back from a device).
    explicit PGMIO_BITFIELD(std::string name = "");

    const std::string& name() const { return m_name; }

    // Device the data was made for (empty when unknown).
    const std::string& device_name() const { return m_device_name; }
    void set_device_name(std::string name) { m_device_name = std::move(name); }

    // The device's own data, LSB first; null when empty.
    void set_data(std::vector<u8> bytes, u64 n_bits);
    u8* get_base_address() { return m_data.empty() ? nullptr : m_data.data(); }
    const u8* get_base_address() const { return m_data.empty() ? nullptr : m_data.data(); }
    // The configuration data; the same bytes as get_base_address.
    u8* get_cff_base_address() { return get_base_address(); }
    const u8* get_cff_base_address() const { return get_base_address(); }
    u64 get_bit_size() const { return m_n_bits; }
    u64 get_byte_size() const { return (m_n_bits + 7) / 8; }

    // The user flash (UFM) of a flash CPLD, apart from its configuration flash (the
    // device's own data); LSB first, null when the file has none.
    void set_unvm_data(std::vector<u8> bytes, u64 n_bits);
    u8* get_unvm_base_address() { return m_unvm.empty() ? nullptr : m_unvm.data(); }
    const u8* get_unvm_base_address() const { return m_unvm.empty() ? nullptr : m_unvm.data(); }
    u64 get_unvm_bit_size() const { return m_unvm_bits; }

    // Sections for secondary devices, by index.
    u32 n_sections() const { return static_cast<u32>(m_sections.size()); }
    // The section's bytes are sized to its bit count (missing bytes read as 0). A
    // section with a view must have ceil(n_bits / 8) bytes in it at view_offset.
    void add_section(SECTION section);
    // Null (or "" / 0) for an index past the end.
    u8* get_sec_base_address(u32 index);
    const u8* get_sec_base_address(u32 index) const;
    std::string get_sec_device_name(u32 index) const;
    u64 get_qword_sec_bit_size(u32 index) const;
    u32 get_sec_bit_size(u32 index) const;  // saturates at 0xFFFFFFFF
    const SECTION* section(u32 index) const { return index < m_sections.size() ? &m_sections[index] : nullptr; }
    // An option of a section (0 when absent).
    u64 get_sec_option(u32 index, const std::string& key) const;
    // The flash loader version the file's section was made for (option "pfl_ip_version").
    u32 get_sec_pfl_ip_version(u32 index) const { return static_cast<u32>(get_sec_option(index, OPT_PFL_IP_VERSION)); }
    static constexpr const char* OPT_PFL_IP_VERSION = "pfl_ip_version";

    // The JAM byte-code image of an element whose file is a JAM program: its data.
    u8* get_jam_buffer() { return get_base_address(); }
    const u8* get_jam_buffer() const { return get_base_address(); }

    // The flash-mapping text of an image read back from a flash FPGA: its areas as
    // "<kind><name> <start> <bits>;" entries (empty otherwise).
    const std::string& get_flash_mapping_text() const { return m_flash_mapping_text; }
    void set_flash_mapping_text(std::string text) { m_flash_mapping_text = std::move(text); }

    // Named numeric options of the file (0 when absent).
    u32 get_option(const std::string& key) const;
    bool has_option(const std::string& key) const { return m_options.count(key) != 0; }
    void set_option(const std::string& key, u32 value) { m_options[key] = value; }
    const std::map<std::string, u32>& options() const { return m_options; }

    // Key programming: the design security key and the security fuse bits (LSB first;
    // null and 0 without them).
    void set_key_data(std::vector<u8> bytes, u64 n_bits);
    void set_fuse_data(std::vector<u8> bytes, u64 n_bits);
    u32 get_n_key_bits() const { return static_cast<u32>(m_n_key_bits); }
    const u8* get_key_data_base_address() const { return m_key.empty() ? nullptr : m_key.data(); }
    // A flash image's speed-mode design (the bytes of an SRAM bitstream file); empty without one.
    void set_speedmode_design(std::vector<u8> bytes) { m_speedmode = std::move(bytes); }
    const std::vector<u8>& get_speedmode_design() const { return m_speedmode; }
    // A ZELM 10 image's own ICB option list (in place of the device's); null without.
    void set_icb_options(std::vector<PGMIO_ICB_OPTION> options) { m_icb_options = std::move(options); }
    const std::vector<PGMIO_ICB_OPTION>* get_icb_options() const
    {
        return m_icb_options.empty() ? nullptr : &m_icb_options;
    }
    u32 get_n_fuse_bits() const { return static_cast<u32>(m_n_fuse_bits); }
    const u8* get_fuse_data_base_address() const { return m_fuse.empty() ? nullptr : m_fuse.data(); }

    // Options with a meaning of their own.
    u32 get_jam_device_type() const { return get_option(OPT_JAM_DEVICE_TYPE); }
    bool is_automotive() const { return get_option(OPT_AUTOMOTIVE) != 0; }
    u32 get_tck_freq() const { return get_option(OPT_TCK_FREQ); }

    static constexpr const char* OPT_JAM_DEVICE_TYPE = "jam_device_type";
    static constexpr const char* OPT_AUTOMOTIVE = "automotive";
    static constexpr const char* OPT_TCK_FREQ = "tck_freq";

private:
    std::string m_name;
    std::string m_device_name;
    u64 m_n_bits = 0;
    std::vector<u8> m_data;
    u64 m_unvm_bits = 0;
    std::vector<u8> m_unvm;
    std::vector<SECTION> m_sections;
    std::map<std::string, u32> m_options;
    std::vector<u8> m_key;
    std::vector<u8> m_speedmode;
    std::vector<PGMIO_ICB_OPTION> m_icb_options;
    u64 m_n_key_bits = 0;
    std::vector<u8> m_fuse;
    u64 m_n_fuse_bits = 0;
    std::string m_flash_mapping_text;
};
