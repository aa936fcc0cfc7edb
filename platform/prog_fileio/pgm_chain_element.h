#pragma once
// One device position of a JTAG chain: the device, its programming file and the
// operations asked of it, the children behind it (flash partitions), its
// instruction table, the scratch bit arrays the algorithms scan through, and the
// flags that route it to an algorithm family.
//
// The engine sets m_selected, m_chain_position and m_file_path directly and uses
// accessors for everything else.
#include "dorv/dorv_export.h"
#include "base_files/fio_path.h"
#include "base_types/base_types.h"
#include "prog_fileio/pgm_bit_array.h"
#include "prog_fileio/pgm_child_element.h"
#include "prog_fileio/pgm_device.h"
#include "prog_fileio/pgm_instruction_table.h"
#include "prog_fileio/pgmio_adapter_pin_table.h"
#include "prog_fileio/pgm_sdm_element_info.h"
#include "prog_fileio/pgmio_bitfield.h"
#include "prog_fileio/pgmio_config_scheme.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

// Operation mask bits.
inline constexpr u32 PGM_OP_PROGRAM = 0x1;
inline constexpr u32 PGM_OP_VERIFY = 0x2;
inline constexpr u32 PGM_OP_BLANK_CHECK = 0x4;
inline constexpr u32 PGM_OP_EXAMINE = 0x8;
inline constexpr u32 PGM_OP_SECURE = 0x10;
inline constexpr u32 PGM_OP_ERASE = 0x80;

// Flags that route an element to an algorithm family or change how it is counted.
enum PGM_ELEMENT_FLAG : u32 {
    PGM_FLAG_SKIP = 0,             // leave the element out of every count
    PGM_FLAG_SRAM_MOSSGRAVE,       // flash FPGA element that carries an SRAM image
    PGM_FLAG_MOSSGRAVE,            // flash FPGA element that carries a flash image
    PGM_FLAG_EKP_MOSSGRAVE,        // flash FPGA element that carries a key image
    PGM_FLAG_EKP,                  // key-programming element
    PGM_FLAG_SFL,                  // served by the serial flash loader
    PGM_FLAG_SFL_LOADER,           // first serial-loader flag: a flash loader serves the element
    PGM_FLAG_SFL_LOADER2,          // second serial-loader flag
    PGM_FLAG_PFL,                  // parallel (CFI) flash loader element
    PGM_FLAG_QPFL,                 // quad-SPI flash loader element
    PGM_FLAG_NPFL,                 // NAND flash loader element
    PGM_FLAG_CHILDREN_SEPARATE,    // the children's operations are not the element's
    PGM_FLAG_WORK_WITHOUT_OP,      // counts as having work without an operation bit
    PGM_FLAG_FILE_SUBSTITUTE,      // stands for a programming file the element does not name
    PGM_FLAG_UFP_CHILD,            // has a soft-processor flash child
    PGM_FLAG_INITIATE_CONFIGURATION,  // asks for configuration to be started after programming
    PGM_FLAG_PFL_IP_PRESENT,       // the parallel flash loader logic was found in the device
    PGM_FLAG_CFI_NAMED,            // the CFI flash behind the loader is known (read or named)
    PGM_FLAG_CFI_EXAMINED_PENDING, // the CFI flash image is still to be read back
    PGM_FLAG_PR_IP,                // the partial-reconfiguration controller was found in the device
    PGM_FLAG_BACKGROUND_REQUEST,   // flash CPLD: program in the background (user logic keeps running)
    PGM_FLAG_ERASE_PULSES,         // flash CPLD: the silicon needs several UFM erase pulses
    PGM_FLAG_ERASE_PULSES_SEEN,    // flash CPLD: the erase-pulse flag as examine found it
    PGM_FLAG_UNIFIED_ENGINE,       // the unified engine did this element's work (is_skipped reports it)
    PGM_FLAG_NAND_FLASH_CHILD,     // NAND flash loader: the element has (or examine read) its NAND child
    PGM_FLAG_NAME_FROM_PART_DATABASE,  // the flash name behind the loader came from the part database
    PGM_FLAG_ZELM_POF_COMPATIBLE,  // flash CPLD: a silicon ID of a compatible device is accepted too
    PGM_FLAG_COUNT
};

class PGMIO_FUSE;

class DORV_API PGM_CHAIN_ELEMENT {
public:
    explicit PGM_CHAIN_ELEMENT(const PGM_DEVICE* device = nullptr);
    virtual ~PGM_CHAIN_ELEMENT();
    PGM_CHAIN_ELEMENT(const PGM_CHAIN_ELEMENT&) = delete;
    PGM_CHAIN_ELEMENT& operator=(const PGM_CHAIN_ELEMENT&) = delete;

    // Fills the element from its programming file (m_file_path): the device the
    // file is for (when use_file_device is set, else the file must be for the
    // element's device), the operations the file sets (when use_file_operations is
    // set), the bit field and the flags and children the file describes (one flash
    // child per flash section, share/doc/dorv/pgmio_programming_file_format.md). Our
    // programming files (pgmio_programming_file.h), SRAM bitstream files (.dsb) and
    // JAM programs (.jam/.jbc, taken as raw bytes for an element that has its device)
    // are read. An element without a file keeps what it has and succeeds when it has
    // a device. Errors are posted as messages and give false, and leave the element
    // as it was. scheme must be the default one; helper_path, option, quiet and
    // reserved are accepted for the callers' sake and not used.
    static bool create_chain_element(PGM_CHAIN_ELEMENT* element, bool use_file_device, const char* helper_path,
                                     bool use_file_operations, PGMIO_CONFIG_SCHEME scheme, int option, bool quiet,
                                     int reserved);

    // --- device -------------------------------------------------------------
    const PGM_DEVICE* get_device() const { return m_device; }
    // Also reloads the instruction table from the device.
    void set_device(const PGM_DEVICE* device);
    // Device name, "" without a device.
    std::string get_name() const;
    // Family and base family of the device; 0 without a device.
    u32 get_family() const;
    u32 get_base_family() const;
    bool is_dummy() const { return get_base_family() == PGM_DUMMY_FAMILY; }
    // The device's JTAG description; null without a device.
    const PGM_JTAG_INFO* get_jtag_info() const;
    u32 get_ir_length() const;

    const std::string& get_user_display_name() const { return m_user_display_name; }
    void set_user_display_name(std::string name) { m_user_display_name = std::move(name); }

    // --- operations and position -------------------------------------------
    u32 get_operation_mask() const { return m_operation_mask; }
    void set_operation_mask(u32 mask) { m_operation_mask = mask; }
    u32 get_chain_position() const { return m_chain_position; }
    bool is_selected() const { return m_selected != 0; }
    const FIO_PATH& get_file_path() const { return m_file_path; }
    // A ZELM 10 flash image's speed-mode design as an SRAM bitstream file of its own
    // (written once to a per-process temporary file, removed with the element). False
    // when the image carries none, it is for another device, or the file can't be written.
    bool get_pof_speedmode_image(const PGM_DEVICE* device, FIO_PATH& out);
    void set_file_path(FIO_PATH path) { m_file_path = std::move(path); }
    // A second programming file the element names beside its first (empty when none).
    const FIO_PATH& get_second_file_path() const { return m_second_file_path; }
    void set_second_file_path(FIO_PATH path) { m_second_file_path = std::move(path); }
    // The pin states the device's pins hold while it is programmed (an IPS file,
    // pgm_jtag_bsr.h); empty when the element names none.
    const FIO_PATH& get_ips_path() const { return m_ips_path; }
    void set_ips_path(FIO_PATH path) { m_ips_path = std::move(path); }
    // A programming file is named, or a flag stands for one.
    bool has_programming_file() const;
    // The partial-reconfiguration request: the operations a PR file asks for, kept
    // apart from the operation mask so that no other family takes the element.
    u32 get_pr_operation_mask() const { return m_pr_operation_mask; }
    void set_pr_operation_mask(u32 mask) { m_pr_operation_mask = mask; }
    bool has_pr_ip_mark() const { return get_flag(PGM_FLAG_PR_IP); }
    void set_pr_ip_mark(bool on) { set_flag(PGM_FLAG_PR_IP, on); }
    u32 get_hardware_number() const { return m_hardware_number; }
    void set_hardware_number(u32 n) { m_hardware_number = n; }

    // --- instructions -------------------------------------------------------
    // The instruction of a symbol as IR bits (IR length of the device, at least
    // 1): the code of the table; all ones for BYPASS, unused or out-of-range symbols.
    const PGM_BIT_ARRAY& instr(u32 symbol) const;
    // The code of the element's table (PGM_INSTR_UNUSED when unused or out of range).
    u16 instr_code(u32 symbol) const;
    // Overrides one entry of the element's table.
    void set_instr_code(u32 symbol, u16 code);

    // --- scratch bit arrays (resized by the algorithms for each scan) --------
    PGM_BIT_ARRAY& idcode_ba() { return m_idcode_ba; }    // receives the ID code
    PGM_BIT_ARRAY& capture_ba() { return m_capture_ba; }  // status captures
    PGM_BIT_ARRAY& get_capture_bit_array() { return m_capture_ba; }
    PGM_BIT_ARRAY& tdi_ba() { return m_tdi_ba; }
    PGM_BIT_ARRAY& tdo_ba() { return m_tdo_ba; }
    PGM_BIT_ARRAY& pdata_ba() { return m_pdata_ba; }      // write data of the next scan
    PGM_BIT_ARRAY& vdata_ba() { return m_vdata_ba; }      // read data of the next scan
    PGM_BIT_ARRAY& spare_ba() { return m_spare_ba; }
    PGM_BIT_ARRAY& work_ba() { return m_work_ba; }        // a family's work register

    // --- programming-file data ---------------------------------------------
    PGMIO_BITFIELD* get_bitfield() { return m_bitfield.get(); }
    const PGMIO_BITFIELD* get_bitfield() const { return m_bitfield.get(); }
    // Takes ownership; replaces (and frees) the previous one.
    void set_bitfield(std::unique_ptr<PGMIO_BITFIELD> bitfield) { m_bitfield = std::move(bitfield); }
    void set_bitfield(PGMIO_BITFIELD* bitfield) { m_bitfield.reset(bitfield); }

    // --- children and secondary devices --------------------------------------
    // Children of one block kind (the flash children by default).
    u32 get_n_children(u32 block_kind = PGM_CHILD_BLOCK_FLASH) const;
    // The index-th child of the flash kind; null past the end.
    PGM_CHILD_ELEMENT* get_child(u32 index);
    const PGM_CHILD_ELEMENT* get_child(u32 index) const;
    void add_child(PGM_CHILD_ELEMENT child) { m_children.push_back(std::move(child)); }
    // Every child, any kind, in order.
    const std::vector<PGM_CHILD_ELEMENT>& children() const { return m_children; }
    // 0 (or "") for a child that does not exist.
    u32 get_child_operation_mask(u32 index) const;
    // Ignored for a child that does not exist.
    void set_child_operation_mask(u32 mask, u32 index);
    u32 get_child_flash_map_type(u32 index) const;
    std::string get_child_filename(u32 index) const;
    std::string get_child_user_display_name(u32 index) const;
    u64 get_child_start_addr(u32 index) const;
    // Size in bits of a child's data and the data itself (the bit-field section
    // the child's flash section became; null without data).
    u64 get_child_bit_size(u32 index) const;
    const u8* get_child_data(u32 index) const;
    // Multi-flash loaders: the flash a child is for, the number of children for the
    // flashes before flash_index, and the number for flash_index (the children of
    // one flash follow each other, in flash order).
    u32 get_actual_flash_page_index(u32 index) const;
    u32 get_n_page_before_flash_index(u32 flash_index) const;
    u32 get_n_children_in_one_flash(u32 flash_index) const;
    void set_child_option_address(u32 index, u32 address);
    // Index of the first child of the CFI flash page, -1 when there is none.
    i32 find_cfi_device_page() const { return m_cfi_device_page; }
    void set_cfi_device_page(i32 index) { m_cfi_device_page = index; }

    // CFI flash children of a parallel flash loader element (pgm_chain_element_cfi.cpp).
    // One placeholder flash child of device `name` for flash `flash_index` (replacing
    // the element's flash children when `replace`), asked to be examined, so that a
    // loader run finds a flash to identify; the element becomes a loader element.
    void setup_cfi_child_device(const std::string& name, bool replace, u32 flash_index);
    // The same for flashes 0 .. n - 1.
    void setup_cfi_child_devices(const std::string& name, bool replace, u32 n);
    // Takes the image read back from flash `flash_index` as that flash's data (its
    // child's bit-field section, made when missing).
    void init_sec_bitfield(std::vector<u8> data, u32 flash_index);

    // The reserved block area of a NAND behind the device: its start as the file gives
    // it (present only when the file names one), and after an examine its end and the
    // NAND's last byte address.
    struct NRB_INFO {
        bool present = false;
        u64 start = 0;
        u64 end = 0;
        u64 flash_end = 0;
    };
    const NRB_INFO& get_nrb_info() const { return m_nrb_info; }
    void set_nrb_info(const NRB_INFO& info) { m_nrb_info = info; }
    bool has_nand_flash_child() const { return get_flag(PGM_FLAG_NAND_FLASH_CHILD); }
    void set_nand_flash_child(bool on) { set_flag(PGM_FLAG_NAND_FLASH_CHILD, on); }
    bool has_name_from_part_database() const { return get_flag(PGM_FLAG_NAME_FROM_PART_DATABASE); }
    // The compatibility switch of a flash CPLD element (off unless the host turns it on).
    bool unobscure_zelm_pof_compatible_ini() const { return get_flag(PGM_FLAG_ZELM_POF_COMPATIBLE); }
    void set_zelm_pof_compatible(bool on) { set_flag(PGM_FLAG_ZELM_POF_COMPATIBLE, on); }
    void set_name_from_part_database(bool on) { set_flag(PGM_FLAG_NAME_FROM_PART_DATABASE, on); }

    // Secondary device index (the flash behind the device); null when not set.
    const PGM_DEVICE* get_sec_device(u32 index) const;
    void set_sec_device(u32 index, const PGM_DEVICE* device);

    // --- flags ---------------------------------------------------------------
    bool get_flag(PGM_ELEMENT_FLAG flag) const { return flag < PGM_FLAG_COUNT && m_flags[flag]; }
    void set_flag(PGM_ELEMENT_FLAG flag, bool on = true)
    {
        if (flag < PGM_FLAG_COUNT)
            m_flags[flag] = on;
    }
    bool is_skipped() const { return get_flag(PGM_FLAG_SKIP) || get_flag(PGM_FLAG_UNIFIED_ENGINE); }
    // The unified engine configured the element: no other family counts it again.
    void set_use_unified_engine(bool on = true) { set_flag(PGM_FLAG_UNIFIED_ENGINE, on); }
    bool get_use_unified_engine() const { return get_flag(PGM_FLAG_UNIFIED_ENGINE); }

    // --- devices with a secure device manager ---------------------------------
    PGM_SDM_ELEMENT_INFO& sdm() { return m_sdm; }
    const PGM_SDM_ELEMENT_INFO& sdm() const { return m_sdm; }
    // The fuse record of the element's device (made on first use).
    PGMIO_FUSE* get_fuse_info();
    std::string get_fuse_path(u32 index) const
    {
        return index < m_sdm.fuse_paths.size() ? m_sdm.fuse_paths[index] : std::string();
    }
    u32 get_fuse_operation_mask() const { return m_sdm.fuse_operation_mask; }
    bool is_support_vab() const { return m_sdm.support_vab; }
    // Whether a certificate file may be programmed into the element's device.
    bool is_programmable(const std::string& path, const PGM_CHAIN_ELEMENT* element) const;
    bool is_sram_mossgrave() const { return get_flag(PGM_FLAG_SRAM_MOSSGRAVE); }
    bool is_mossgrave() const { return get_flag(PGM_FLAG_MOSSGRAVE); }
    bool is_ekp_mossgrave() const { return get_flag(PGM_FLAG_EKP_MOSSGRAVE); }
    bool is_ekp() const { return get_flag(PGM_FLAG_EKP); }
    bool is_sfl() const { return get_flag(PGM_FLAG_SFL); }
    void set_sfl(bool on) { set_flag(PGM_FLAG_SFL, on); }
    bool has_sfl_loader_flag() const { return get_flag(PGM_FLAG_SFL_LOADER); }
    bool has_second_sfl_loader_flag() const { return get_flag(PGM_FLAG_SFL_LOADER2); }
    // The element is served by a flash loader (the first serial-loader flag).
    bool has_loader_flag() const { return get_flag(PGM_FLAG_SFL_LOADER); }
    bool is_pfl() const { return get_flag(PGM_FLAG_PFL); }
    bool is_qpfl() const { return get_flag(PGM_FLAG_QPFL); }
    bool is_npfl() const { return get_flag(PGM_FLAG_NPFL); }
    bool children_separate() const { return get_flag(PGM_FLAG_CHILDREN_SEPARATE); }
    bool works_without_operation() const { return get_flag(PGM_FLAG_WORK_WITHOUT_OP); }
    bool has_ufp_child() const { return get_flag(PGM_FLAG_UFP_CHILD); }
    // Three values the element carries for the soft-processor flash programmer, handed
    // to it unchanged (prog_softcpu/lumo2_programmer_engine.h: processor, flash index,
    // reserved); 0 past the third.
    static constexpr u32 N_UFP_VALUES = 3;
    u32 get_ufp_value(u32 index) const { return index < N_UFP_VALUES ? m_ufp_values[index] : 0; }
    void set_ufp_value(u32 index, u32 value)
    {
        if (index < N_UFP_VALUES)
            m_ufp_values[index] = value;
    }
    bool initiate_configuration() const { return get_flag(PGM_FLAG_INITIATE_CONFIGURATION); }
    void set_pfl_ip_present(bool on) { set_flag(PGM_FLAG_PFL_IP_PRESENT, on); }

    // Family-specific treatments (numbered as in the device information): the
    // device information's, plus any the element was given itself.
    bool osmundves_special_treat(u32 treatment) const;
    void set_special_treat(u32 treatment, bool on);

    // Named numeric options of the element (0 when absent).
    u32 get_option(const std::string& key) const;
    void set_option(const std::string& key, u32 value) { m_options[key] = value; }
    // The key flags (bit 0: configure the key rather than program it).
    u8 get_key_flags() const { return static_cast<u8>(get_option(OPT_KEY_FLAGS)); }
    void set_key_flags(u8 flags) { set_option(OPT_KEY_FLAGS, flags); }
    // The option byte: bit 0 initiate configuration, bit 1 real-time ISP, bit 7 halt
    // on the chip's configuration clock. get_halt_option reads the same byte.
    u8 get_option_byte() const { return static_cast<u8>(get_option(OPT_OPTION_BYTE)); }
    void set_option_byte(u8 option) { set_option(OPT_OPTION_BYTE, option); }
    u8 get_halt_option() const { return get_option_byte(); }
    void set_halt_option(u8 option) { set_option_byte(option); }
    // Length of the device's I/O configuration shift register (device information; 0 without).
    u32 get_iocsr_size() const;

    static constexpr const char* OPT_KEY_FLAGS = "key_flags";
    static constexpr const char* OPT_OPTION_BYTE = "option_byte";

    // Option bits of the configuration data, by option number. Writes
    // min(size * 8, width) bits of value and sets n_bits to that count; false for an
    // option number the library does not know (nothing written).
    bool modify_option_bit(u32 option, const void* value, u32 size, u32& n_bits);
    // The value last written (0 when never written or unknown).
    u32 get_option_bit(u32 option) const;
    // Width in bits of an option (0: unknown option).
    static u32 option_bit_width(u32 option);

    // Bits of the element's configuration bitstream (the bit field's data; 0 without one).
    u64 get_bitstream_size(int, int) const;

    // Whether a factory-ID word read from a flash FPGA's ID location belongs to the
    // element's device: upper half 0x4D47, lower half the part-number field of the
    // device's first ID code. Unless strict, an erased word (all ones) passes too.
    bool check_mg_fid(u32 word, bool strict) const;

    // --- in-socket programming ---------------------------------------------
    PGM_ELEMENT_RUNTIME_INFO& runtime_info() { return m_runtime; }
    const PGM_ELEMENT_RUNTIME_INFO& runtime_info() const { return m_runtime; }
    u32 get_adapter_mapping_index() const { return m_runtime.adapter_mapping_index; }
    void set_adapter_mapping_index(u32 index) { m_runtime.adapter_mapping_index = index; }
    u32 get_n_adapter_mappings() const { return static_cast<u32>(m_runtime.adapter_mappings.size()); }
    // Prepares the run-time record for programming; with in_socket the pin tables of
    // the adapters the device can sit in (kept when the element already has some).
    // False when the element has no device, or no pin table for the socket.
    bool create_pcf_tree(bool in_socket);

    // --- set directly by the engine ----------------------------------------
    u32 m_selected = 0;
    u32 m_chain_position = 0;
    FIO_PATH m_file_path;
    std::string m_speedmode_path;  // the speed-mode design written out, once

private:
    void rebuild_instructions();

    const PGM_DEVICE* m_device = nullptr;
    FIO_PATH m_ips_path;
    FIO_PATH m_second_file_path;
    u32 m_operation_mask = 0;
    u32 m_pr_operation_mask = 0;
    u32 m_hardware_number = 0;
    std::string m_user_display_name;
    PGM_INSTR_TABLE m_instr_codes;
    std::vector<PGM_BIT_ARRAY> m_instr_bits;  // one per symbol, from m_instr_codes
    PGM_BIT_ARRAY m_bypass_bits;              // what unused symbols give

    PGM_BIT_ARRAY m_idcode_ba, m_capture_ba, m_tdi_ba, m_tdo_ba, m_pdata_ba, m_vdata_ba, m_spare_ba, m_work_ba;

    std::unique_ptr<PGMIO_BITFIELD> m_bitfield;
    std::vector<PGM_CHILD_ELEMENT> m_children;
    u32 m_ufp_values[N_UFP_VALUES] = {0, 0, 0};
    std::vector<const PGM_DEVICE*> m_sec_devices;
    i32 m_cfi_device_page = -1;
    NRB_INFO m_nrb_info;
    bool m_flags[PGM_FLAG_COUNT] = {};
    u32 m_special_treat = 0;
    std::map<std::string, u32> m_options;
    std::map<u32, u32> m_option_bits;
    PGM_ELEMENT_RUNTIME_INFO m_runtime;
    PGM_SDM_ELEMENT_INFO m_sdm;
    std::unique_ptr<PGMIO_FUSE> m_fuse;
};
