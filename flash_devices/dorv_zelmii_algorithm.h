#pragma once
// DORV_ZELMII_ALGORITHM: erases, programs, verifies, blank-checks, examines and
// secures the flash CPLDs (GRENDAL, family 71; ZELMV, family 50) over JTAG, every
// taking-part device of the chain in the same scans. Each device holds a
// configuration flash (CFM, from word 0) and a user flash (UFM, two sectors), both of
// 16-bit words; a device with a smaller CFM drops out of the scans at its last word.
//
// Flash areas (the first argument of the selection and the address scan):
//   0 CFM, 1 UFM sector 0, 2 UFM sector 1, 3 silicon-ID row, 5 the whole device.
// The security bits and the programmed marker lie in CFM words 0..3; program writes
// the file's words, end clears the marker, secure clears the security bits.
#include "engine/dorv_jtag_algorithm.h"
#include "scan_client/scx_scoped_lock.h"

#include <functional>
#include <vector>

class PGM_BIT_ARRAY;
#include <vector>

struct PGMIO_ZELMII_INFO;

class DORV_ZELMII_ALGORITHM : public DORV_JTAG_ALGORITHM {
public:
    enum AREA : u32 { AREA_CFM = 0, AREA_UFM0 = 1, AREA_UFM1 = 2, AREA_SIID = 3, AREA_ANY = 5 };
    enum SYMBOL : u32 {
        SYM_BYPASS = 0,
        SYM_SAMPLE = 1,
        SYM_ISP_ENABLE = 5,
        SYM_ISP_EXIT = 7,
        SYM_ADDRESS = 10,
        SYM_ERASE = 11,
        SYM_PROGRAM = 12,
        SYM_READ_LOW_MARGIN = 13,
        SYM_READ_HIGH_MARGIN = 14,
        SYM_READ = 15,
        SYM_HUB_DATA = 23,
        SYM_HUB_SELECT = 24,
        SYM_ISP_ENABLE_BACKGROUND = 25,
        SYM_ISP_EXIT_BACKGROUND = 26,
        SYM_OVERRIDE = 27,
    };
    static constexpr u32 WORD_BITS = 16;
    static constexpr u32 PROGRAM_WAIT_US = 100;
    static constexpr u32 ISP_WAIT_US = 1000;
    static constexpr u32 BACKGROUND_EXIT_WAIT_US = 500000;
    static constexpr u32 LONG_ERASE_US = 500000;
    static constexpr u32 SHORT_ERASE_US = 50000;
    static constexpr u32 TEN_PULSES = 10;
    static constexpr u32 READ_CHUNK_WORDS = 512;
    // Hub words of a configuration device built on this silicon.
    static constexpr u32 VANQE_HUB_WORD_0 = 0x08086E0A;
    static constexpr u32 VANQE_HUB_WORD_1 = 0x03806E00;

    DORV_ZELMII_ALGORITHM(DORV_PROGRAMMER* owner, DORV_JTAG_CHAIN* jtag_chain, SCX_CHAIN* chain_handle, bool quiet);
    ~DORV_ZELMII_ALGORITHM() override;

    u32 init(u32 device_index) override;
    u32 read_silicon_id(u32 device_index) override;
    u32 erase(u32 device_index) override;
    u32 program(u32 device_index) override;
    u32 blank_check(u32 device_index) override;
    u32 exam(u32 device_index) override;
    u32 secure(u32 device_index) override;
    bool end(u32 device_index) override;
    bool status_check(u32) override { return false; }
    bool set_active_device(u32 device_index, u32 op_mask) override;
    // A pass's lock still held is given back before the handles close.
    bool unlock_devices(bool all) override;
    void reset_active_device() override;
    using DORV_JTAG_ALGORITHM::verify;
    // The devices verified with read_instruction (15 normal, 14 high margin, 13 low
    // margin): for one position 1 or 0, for every device their number or 0.
    u32 verify(u32 device_index, u32 read_instruction);

    bool set_active_device(u32 area, u32 word_index, u32 device_index, u32 op_mask);
    // offset: added to each device's own area start when address asks for it (~0).
    bool set_address(u32 area, u32 device_index, u32 address, u32 offset = 0);
    // The handles of the taking-part elements in chain order; the first one locked.
    bool get_locked_open_ids();
    // Leaves ISP on every device put there and releases the devices.
    void close_open_ids(u32 device_index);
    u32 check_sld(u32 device_index);
    bool isp_entered() const { return m_isp_entered; }
    u32 erase_pulses(u32 position) const { return position < m_erase_pulses.size() ? m_erase_pulses[position] : 0; }
    bool boundary_hit() const { return m_boundary_hit; }

private:
    using CHUNK = std::function<bool(u32 first_word, u32 n_words, std::vector<std::vector<u8>>& read)>;

    const PGMIO_ZELMII_INFO* info_of(const PGM_CHAIN_ELEMENT& element) const;
    u32 cfm_words_of(const PGM_CHAIN_ELEMENT& element) const;
    std::vector<PGM_CHAIN_ELEMENT*> takers() const;
    bool unlock_first();
    // unlock_first, then the first handle locked again: one client call while the lock is held.
    bool relock_first();
    bool flush();
    bool delay(u32 us);
    bool stopped();
    // The program DR of every element for word w of its CFM (or UFM) image; marker:
    // the security bits and marker forced as given (< 0: as the file).
    void build_word_drs(bool ufm, u32 w, int security, int marker);
    // The same with the zeros-programming setting already read (once per pass).
    void build_word_drs(bool ufm, u32 w, int security, int marker, bool zeros);
    // The words' registers of the taking-part devices, then their program time.
    bool load_word_drs_and_wait();
    // The registers of the taking-part elements and their images (CFM, or UFM), taken after
    // build_word_drs sized them; none with zeros programming (the registers stay zero).
    void note_word_slots(bool ufm, bool zeros);
    // Word w of each noted image, without markers, into its register.
    void write_word_slots(u32 w);
    // The end of the run of words from w that goes out as one list: at most WORDS_PER_LIST
    // words, none past a flush, the selection's next change or the CFM's end.
    u32 words_list_end(u32 w, u32 next_change) const;
    // Words [w, end) of the CFM loop, each relocked, scanned and waited for, in one list.
    bool program_relocked_words(u32 w, u32 end);
    // Points m_word_drs at the elements' work registers.
    void point_word_drs();
    // Where set_active_device for the CFM can give a new selection: the start and the
    // words where an element's CFM ends.
    std::vector<u32> cfm_selection_changes() const;
    bool read_words(std::vector<std::vector<u8>>& read, u32 n_words);
    // The file's word w of an element's CFM image, in file order, markers applied.
    u16 file_word(const PGM_CHAIN_ELEMENT& element, bool ufm, u32 w, int security, int marker) const;
    // CFM words first..first+n-1 of the file as the register shifts them (file_word reversed),
    // two bytes each, least significant first, into out.
    void shifted_file_words(const PGM_CHAIN_ELEMENT& element, u32 first, u32 n, int security, int marker,
                            u8* out) const;
    bool read_cfm(u32 device_index, u32 op, u32 read_instruction, const CHUNK& chunk);
    bool compare_data(const std::vector<std::vector<u8>>& read, const std::vector<std::vector<u8>>& expected,
                      u32 n_bytes, bool blank,
                      bool own_ufm = false);
    bool verify_unvm(u32 device_index, u32 read_instruction);
    bool blank_check_ufm(u32 device_index);
    bool read_ufm_words(std::vector<std::vector<u8>>& images, u32 device_index);
    bool program_ufm(u32 device_index);
    // Takes out of the UFM loop the devices whose own UFM ends at or before word w;
    // true when one was taken out.
    bool drop_ended_ufm(u32 w);
    bool isp_clamp(u32 device_index);
    bool io_sag_workaround(u32 device_index);
    bool program_marker_words(int security, int marker);
    u32 fail(u32 device_index);
    void progress(u64 done, u64 total);

    u32 m_read_instruction = SYM_READ;
    bool m_programmed = false;
    bool m_boundary_hit = false;
    bool m_background_programming = false;
    bool m_override = false;
    bool m_isp_entered = false;
    std::vector<u32> m_erase_pulses;
    u32 m_max_cfm_words = 0;
    u32 m_max_ufm_words = 0;
    u32 m_work_done = 0;
    std::vector<SCX_OPEN*> m_handles;  // taking-part elements in chain order, then null
    SCX_SCOPED_LOCK m_lock;  // of m_handles.front() while a pass runs
    std::vector<const PGM_BIT_ARRAY*> m_word_drs;  // kept between words: no allocation per word
    struct WORD_SLOT {
        u8* dr;
        const u8* image;  // null: no image, the word is all ones
    };
    std::vector<WORD_SLOT> m_word_slots;
};
