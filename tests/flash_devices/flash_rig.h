#pragma once
// A board with flash CPLD models and other devices, programming files for the flash
// CPLD elements, a programmer on the board's hardware, and what the host sees of one
// engage call: messages, progress, result.
#include "support/engage_rig.h"
#include "virtual_board/models/ashcombe_model.h"
#include "virtual_board/models/vanqe_model.h"
#include "virtual_board/models/zelmii_model.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

// What the device data say of the flash CPLDs, written down here by hand: UFM size
// and base, address width, marker bit positions.
inline constexpr u32 RIG_UFM_WORDS = 512;
inline constexpr u32 RIG_UFM_BASE = 0x4000;
inline constexpr u32 RIG_ADDRESS_BITS = 15;
inline constexpr u32 RIG_SECURITY_1 = 3, RIG_SECURITY_2 = 4, RIG_MARKER = 17;

class FLASH_RIG : public ENGAGE_RIG {
public:

    // A flash CPLD of cfm_words whose silicon-ID row holds the eight characters and
    // the revision byte.
    // tweak changes the model's parameters before it is made.
    VB_ZELMII_MODEL& add_zelmii(const std::string& device_name, u32 cfm_words, const std::string& id_text,
                                u8 revision, const std::function<void(VB_ZELMII_PARAMS&)>& tweak = {});
    // A flash configuration device reporting silicon_id, with its blocks as the device
    // data lay them out (eight of 4,096 words, then 32,768-word blocks), written here by hand.
    VB_ASHCOMBE_MODEL& add_ashcombe(const std::string& device_name, u16 silicon_id,
                                    const std::function<void(VB_ASHCOMBE_PARAMS&)>& tweak = {});
    // The same device on GRENDAL silicon behind its debug hub (a VANQE), answering the
    // silicon ID code of flash CPLD 1147, written here by hand.
    VB_VANQE_MODEL& add_vanqe(const std::string& device_name, u16 silicon_id,
                              const std::function<void(VB_VANQE_PARAMS&)>& tweak = {});
    // A programming file for a configuration device: ones everywhere but in the given
    // word ranges, which hold pseudo-random data.
    std::string write_ashcombe_file(u32 position, u8 seed, u32 operations,
                                    const std::vector<std::pair<u32, u32>>& data_ranges,
                                    const std::map<std::string, u32>& options = {});
    const std::vector<u16>& ashcombe_words(u32 position) const { return m_words.at(position); }
    // What a configuration device holds after program and end: the file's words with
    // bit 13 of word 0x8000 cleared, which lets the FPGA behind it start.
    std::vector<u16> ashcombe_programmed(u32 position) const;
    // A device of another family, left in bypass.
    VB_BASIC_DEVICE& add_other(const std::string& device_name);
    // A dummy position: a TAP on the board that the server leaves out of its chain.
    // described: the host's chain names it too (a "PGM_DUMMY_PART" element).
    void add_dummy(bool described);

    // Writes a programming file for the element at position with pseudo-random CFM and
    // UFM images (the marker and security bits set, as the tool writes them); the
    // element takes it. Bit counts other than the device's may be given.
    std::string write_file(u32 position, u8 seed, u32 operations, i64 cfm_bits = -1, i64 ufm_bits = -1,
                           const std::map<std::string, u32>& options = {});
    // The file's words (bit j = file bit j).
    std::vector<u16> cfm_words(u32 position) const;
    std::vector<u16> ufm_words(u32 position) const;
    // What a device holds after program and end: the file's CFM with the marker cleared.
    std::vector<u16> programmed_cfm(u32 position) const;

    SCX_CHAIN* attach();
    // The cable's name (before attach).
    std::string hardware_name = "USB-Vextor [USB-0]";
    bool engage();

private:
    std::vector<VB_ZELMII_MODEL*> m_models;  // null for other devices
    std::vector<std::vector<u16>> m_words;    // configuration devices' file words
    std::vector<std::vector<u8>> m_cfm, m_ufm;
    CHAIN_FILES m_files;
};
