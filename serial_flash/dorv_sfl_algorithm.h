#pragma once
// DORV_SFL_ALGORITHM: programs the serial configuration flash behind FPGAs of the
// chain through the flash loader logic configured into each FPGA (a node of its
// debug hub). It finds the loader and its kind (legacy, enhanced, enhanced speed
// mode), identifies the flash (and identical flashes cascaded on further chip
// selects), and erases, programs, verifies, blank-checks and examines it with raw
// whole-chain scans: every active FPGA is served by the same scans.
//
// Built over the chain with its dummy positions; `init` opens and locks the whole
// chain and leaves it locked; the steps run between `init` and `end`.
#include "base_types/base_types.h"
#include "engine/dorv_algorithm.h"
#include "prog_devices/pgmdev_flash_manager.h"
#include "scan_client/scx_scoped_lock.h"

#include <memory>
#include <string>
#include <vector>

class DORV_POLL_WATCH;
class PGM_BIT_ARRAY;
class PGM_CHAIN_ELEMENT;

class DORV_SFL_ALGORITHM : public DORV_ALGORITHM {
public:
    // Node instructions of the enhanced loader.
    static constexpr u32 NODE_COMMAND = 0x001;
    static constexpr u32 NODE_SILICON_ID = 0x002;
    static constexpr u32 NODE_PAGE_LOAD = 0x004;
    static constexpr u32 NODE_READ_LOAD = 0x008;
    static constexpr u32 NODE_SPEED_READ = 0x009;
    static constexpr u32 NODE_WORD_FIRST = 0x00A;
    static constexpr u32 NODE_REGISTER16 = 0x00B;
    static constexpr u32 NODE_COMMAND_RUN = 0x010;
    static constexpr u32 NODE_SILICON_ID_RUN = 0x020;
    static constexpr u32 NODE_PAGE_RUN = 0x040;
    static constexpr u32 NODE_PAGE_STREAM = 0x041;
    static constexpr u32 NODE_READ_RUN = 0x080;
    static constexpr u32 NODE_SPEED_READ_RUN = 0x081;
    static constexpr u32 NODE_CRC = 0x089;
    static constexpr u32 NODE_WORD_FIRST_RUN = 0x01A;
    static constexpr u32 NODE_REGISTER16_RUN = 0x01B;
    static constexpr u32 NODE_REGISTER8 = 0x100;
    static constexpr u32 NODE_ADDRESS_MODE = 0x111;
    static constexpr u32 NODE_REGISTER8_RUN = 0x200;
    static constexpr u32 NODE_READ_ID = 0x400;
    static constexpr u32 NODE_READ_ID_RUN = 0x800;
    static constexpr u32 NODE_SELECT = 0xA00;
    static constexpr u32 NODE_WIDE_IO = 0xAAA;
    static constexpr u32 NODE_IDLE = 0xFFF;
    static constexpr u32 NODE_LEAVE = 0xF00;
    // Node instructions of the legacy loader.
    static constexpr u32 LEGACY_IDLE = 1;
    static constexpr u32 LEGACY_WINDOW_START = 2;
    static constexpr u32 LEGACY_WINDOW_END = 4;
    static constexpr u32 LEGACY_STREAM = 8;
    // Instruction symbols of the FPGA.
    static constexpr u32 SYMBOL_BYPASS = 0;
    static constexpr u32 SYMBOL_HUB_DATA = 23;
    static constexpr u32 SYMBOL_HUB_INSTRUCTION = 24;
    static constexpr u32 SYMBOL_USER_MODE = 28;

    DORV_SFL_ALGORITHM(DORV_PROGRAMMER* owner, std::vector<PGM_CHAIN_ELEMENT*>* chain, SCX_CHAIN* chain_handle,
                       u32 hardware_id);
    ~DORV_SFL_ALGORITHM() override;

    // --- the steps --------------------------------------------------------------------
    u32 init(u32 device_index = ALL_DEVICES) override;
    u32 read_silicon_id(u32 device_index = ALL_DEVICES) override;
    u32 erase(u32 device_index = ALL_DEVICES) override;
    u32 program(u32 device_index = ALL_DEVICES) override;
    u32 blank_check(u32 device_index = ALL_DEVICES) override;
    u32 verify(u32 device_index = ALL_DEVICES) override;
    u32 exam(u32 device_index = ALL_DEVICES) override;
    // Leaves the loaders (four-byte mode off, user mode where asked), releases the chain.
    bool end(u32 device_index = ALL_DEVICES) override;

    using DORV_ALGORITHM::set_active_device;
    bool set_active_device(u32 min_image_bytes, u32 device_index, u32 child_index, u32 op_filter);
    bool check_known_chain() const;
    // The flash behind one device, outside an operation: its part name ("name*2" for two
    // cascaded parts), signature code and JEDEC bytes (maker << 16 | type << 8 | capacity).
    std::string read_flash_name(u32 position, u32* code = nullptr, u32* memory_info = nullptr);
    bool set_four_byte_mode(bool enter, u32 device_index, bool maker_check);

    // --- pure helpers (tested alone) -----------------------------------------------------
    static u32 reverse_bits(u32 value, u32 count);
    static u16 crc16(const u8* bytes, u32 n);
    static u16 crc16_of_image_page(const u8* image, u32 n);
    // Writes n image bytes unchanged (bit 0 first) into the frame from bit `first`; the
    // frame's other bits stay, bits past its end are dropped.
    static void put_bytes(PGM_BIT_ARRAY& frame, u32 first, const u8* bytes, u32 n);

    // Process-wide: the loader version read last.
    static u32 last_loader_version();

    // What the loader kind is (after init).
    bool is_enhanced() const { return m_is_enhanced; }
    bool is_speed_mode() const { return m_is_speed_mode; }
    const PGMDEV_FLASH_MANAGER& flash_manager() const { return *m_flash_manager; }

private:
    struct SCAN;  // a packed scan buffer

    // --- frame ---
    void backup_active_device();
    void restore_active_device();
    bool probe_hub();
    bool element_invariants();
    bool open_chain();
    void free_tables();
    PGM_CHAIN_ELEMENT* element(u32 position) const;
    bool active(u32 position) const { return position < m_op_mask.size() && m_op_mask[position].active(); }
    void set_only_active(u32 position);
    const PGMDEV_FLASH_RECORD* flash_record(u32 position) const;
    u32 image_bytes(u32 position) const;
    // The bytes of the image that reach the flash (a half-size part holds half of it).
    u32 image_span(u32 position) const;
    // While one is alive, each element's span is looked up once: a page loop asks for
    // the spans at every page, and its file does not change under it.
    class HELD_SPANS {
    public:
        explicit HELD_SPANS(const DORV_SFL_ALGORITHM& algorithm) : m_algorithm(algorithm)
        {
            algorithm.m_held_spans.assign(algorithm.chain_size(), NOT_LOOKED_UP);
        }
        ~HELD_SPANS() { m_algorithm.m_held_spans.clear(); }
        HELD_SPANS(const HELD_SPANS&) = delete;
        HELD_SPANS& operator=(const HELD_SPANS&) = delete;

    private:
        const DORV_SFL_ALGORITHM& m_algorithm;
    };
    static constexpr u32 NOT_LOOKED_UP = ~0u;
    mutable std::vector<u32> m_held_spans;
    bool image_is_halved(u32 position) const;
    // A half-size part's image is cut: the warning and the debug line, once per procedure.
    void report_halved_image(u32 position, const char* part_kind);
    const u8* image(u32 position) const;
    u32 page_bytes(u32 position) const;
    u32 file_sector_bytes(u32 position) const;
    bool loader_element(u32 position) const;

    // --- transport ---
    bool load_ir_all(u32 symbol, bool retry_on_lock = false);
    bool load_ir_device(u32 symbol, u32 device, bool retry_on_lock = false);
    bool load_ir(u32 symbol, u32 device, bool retry_on_lock);
    bool load_node_ir_all(u32 instruction);
    bool load_node_ir_device(u32 instruction, u32 device);
    bool load_node_ir(u32 instruction, u32 device);
    u32 m_node_instruction = ~0u;  // the node instruction loaded last
    bool load_legacy_window(const std::vector<PGM_BIT_ARRAY*>& tdi_bav, bool start);
    static std::vector<u8> pack_chain(const std::vector<PGM_BIT_ARRAY*>& bav, u32& n_bits);
    std::vector<u8> pack_stream(const std::vector<PGM_BIT_ARRAY*>& bav, u32& n_bits) const;
    // The same packings into `buffer`, whose storage serves scan after scan.
    static void pack_chain(const std::vector<PGM_BIT_ARRAY*>& bav, u32& n_bits, std::vector<u8>& buffer);
    void pack_stream(const std::vector<PGM_BIT_ARRAY*>& bav, u32& n_bits, std::vector<u8>& buffer) const;
    // Makes `frame` n_bits of zeros, as a fresh array, keeping its storage.
    static void zero_frame(PGM_BIT_ARRAY& frame, u32 n_bits);
    bool dr_scan(const std::vector<u8>& tdi, u32 n_bits, u8* tdo = nullptr);
    // Packs the arrays (chain or stream layout) and shifts them, nothing captured.
    bool scan_chain(const std::vector<PGM_BIT_ARRAY*>& bav);
    bool scan_stream(const std::vector<PGM_BIT_ARRAY*>& bav);
    bool write_opcode(u32 device, u8 opcode);
    bool write_register(u8 opcode, u32 write_count, u32 value);
    bool read_register(u8 opcode, u32 read_count, u32* value);
    bool send_wide_io_command(u8 opcode, u32 n_data_bits, u32 data, u32 mode);
    bool select_flash(u32 device, u32 ncs);
    bool write_select_pattern(bool set);
    bool write_default_status(u32 device);
    bool load_read_id_instruction(u32 first, u32 device, bool device_id);
    bool load_read_status_instruction(u32 first, u32 device);
    bool load_busy_status_instruction(u32 first, u32 device, bool flag_status);
    u32 read_protect_bits(u32 first, u32 device, bool* bottom);
    bool poll_busy(u32 first, u32 device, bool* busy, bool flag);
    bool load_read_instruction(u32 first, u32 device, u32 n_data_bytes, u32 address);
    bool push_compare(u32 first, u32 device, u32 n_bytes, u32 operation, u32 address, u8* examine_buffer);
    bool push_crc_verify(u32 first, u32 device, u32 block_start, u32 page, u32 op, const u16* expected,
                         const u16* mask);
    // One device's frame with every other element bypassed; its capture (stream layout)
    // goes to the device's TDO array. Returns false on a client error.
    bool single_device_scan(u32 device, u32 node_instruction, const PGM_BIT_ARRAY& frame, PGM_BIT_ARRAY* capture);
    bool enumerate_hub_nodes();
    bool check_access_granted();
    void reset_arrays();
    static void put_msb(PGM_BIT_ARRAY& frame, u32 first, u32 value, u32 n_bits);
    static u32 get_msb(const PGM_BIT_ARRAY& bits, u32 first, u32 n_bits);

    // --- identification and protection ---
    bool push_read_id(u32 first, u32 device, bool device_id);
    bool read_plain_silicon_id(u32 first, u32 device);
    bool detect_cascaded_flash(u32 first);
    bool check_sizes();
    void post_siid(u32 position);
    // Both set *read_failed (when given) on a status read that failed: its error was
    // reported, and nothing is known about the protection.
    bool detect_protected_sectors_legacy(bool* read_failed = nullptr);
    u32 detect_protected_sectors_enhanced(u32 first, bool return_bits, bool* bottom, bool* read_failed = nullptr);
    bool unprotect_sectors(u32 first);
    bool load_address_mode(u32 device_index, bool enable);
    // Where the active-serial issue's register set-up of configuration-register parts goes.
    bool configure_registers(u32 device, bool final_pass);
    // The quad-SPI register set-up (dorv_sfl_quad_registers.cpp): apply sets the
    // non-volatile configuration register, else the quad or dual recovery runs.
    bool configure_quad_registers(u32 device, bool apply);
    bool configure_spansion_registers(u32 device);

    // --- erase ---
    bool erase_sector_mode(u32 device_index);
    bool erase_sector(u32 address, u32 device_index);
    // Polls every active flash until none is busy; one still busy after `timeout_s` is
    // reported with `step` (what it was doing).
    bool poll_status(u32 device_index, u32 timeout_s, bool flag_status, const std::string& step);
    bool poll_status_legacy(u32 timeout_s, const std::string& step);
    // Reports the busy flash at `position` whose poll for `step` ran out.
    void report_poll_timeout(const DORV_POLL_WATCH& watch, u32 position, const std::string& step) const;

    // --- program ---
    bool program_page_mode(u32 device_index);
    bool program_speed_mode(u32 device_index);
    bool program_sector_mode(u32 device_index);
    bool program_aai_mode(u32 device_index);
    bool send_separator_frame(u32 device_index);
    u32 static_wait(bool always_add_extra) const;
    bool stopped();

    // --- verify, blank check, examine ---
    bool check_legacy(u32 device_index, u32 op);
    bool check_enhanced(u32 device_index, u32 op);
    bool check_speed_mode(u32 device_index, u32 op);
    bool check_bytes(u32 pos, u32 op, u32 page, u32 bytes, u8* buffer);
    bool check_crc(u32 pos, u32 op, u32 page, u32 bytes);
    bool check_crc_sector_mode(u32 pos, u32 op, u32 page, u32 bytes);
    struct CRC_BLOCK;
    bool compare_crc_block(u32 pos, CRC_BLOCK& block, u32 op);
    void build_read_frame(u32 pos, u32 address, bool request);
    void give_examine_buffers(std::vector<std::vector<u8>>& buffers);

    // --- state ---
    std::unique_ptr<PGMDEV_FLASH_MANAGER> m_flash_manager;
    u32 m_hardware_id = 0;
    bool m_quiet = false;
    bool m_name_query = false;
    bool m_is_enhanced = false;
    bool m_is_speed_mode = false;
    bool m_hub_tables_valid = false;
    std::vector<u32> m_hub_address_bits, m_hub_node_address, m_hub_ir_length;
    u32 m_sfl_id_info = 0;
    std::vector<u8> m_sfl_wide_io;
    std::vector<u8> m_backup_active_device;
    bool m_backup_valid = false;
    u32 m_wide_io_mode = 0;
    bool m_sfl_error = false;
    std::vector<u32> m_sfl_ip_version;
    std::vector<u32> m_speed_mode_enhanced_sfl_data_reg_size;
    std::vector<u32> m_asc_mode_info;
    std::vector<u32> m_sfl_max_flash_count;
    std::vector<u32> m_cascaded_flash_count;
    std::vector<u32> m_flash_mapping_index;
    std::vector<u8> m_loader_found;
    u32 m_sector_erase_time = 0;
    bool m_tables_allocated = false;
    SCX_OPEN* m_open = nullptr;
    // Packed scans kept from page to page: instruction and window scans, and data frames.
    std::vector<u8> m_ir_bits, m_frame_bits;
    SCX_SCOPED_LOCK m_lock;  // the whole chain's handle, from init to end or a failure
};
