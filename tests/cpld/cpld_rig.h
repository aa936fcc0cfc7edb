#pragma once
// A board with VANQ2 models and other devices, programming files for the VANQ2
// elements, a programmer on the board's hardware, and what the host sees of one
// engage call: messages, progress, result.
#include "prog_fileio/pgmio_zelmae_info.h"
#include "support/engage_rig.h"
#include "virtual_board/models/vanq2_model.h"
#include "virtual_board/models/zelmae_model.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// The 32-bit silicon-ID register value of a five-character text, encoded by hand:
// three characters in bytes 3..1, two hexadecimal digits in byte 0.
u32 vanq2_silicon_id_value(const std::string& text);

class CPLD_RIG : public ENGAGE_RIG {
public:
    static constexpr u32 WORDS = 26496;

    // Devices in chain order. A VANQ2 reports the device's rev-C silicon ID when
    // rev_c is set, else its later one; the model's reads wrap at 128-word blocks
    // only for rev-C silicon.
    // in_chain false: on the board only, not an element of the chain.
    VB_VANQ2_MODEL& add_vanq2(const std::string& device_name = "VQ2-C64", bool rev_c = false, bool in_chain = true);
    // A ZELMAE device with the geometry of its first programming-information record,
    // its factory row holding the silicon ID (8 characters and a 32-bit number whose
    // low bytes are the timing codes). The model's own pulse times are given.
    VB_ZELMAE_MODEL& add_zelmae(const std::string& device_name, const std::string& id_text, u32 id_number,
                                u32 tprogram_us, u32 terase_us);
    // An element whose device sits in a programming adapter's socket, not on the
    // board's chain.
    void add_socket_element(const std::string& device_name);
    // A device of another family, left in bypass (operation mask 0).
    VB_BASIC_DEVICE& add_other(const std::string& device_name);
    // A dummy position: a TAP on the board that the server leaves out of its chain.
    // described: the host's chain names it too (a "PGM_DUMMY_PART" element).
    void add_dummy(bool described);

    // Writes a programming file for the element at position with the operations and
    // a pseudo-random image of n_bits (the whole device when 0); the element takes it.
    // A ZELMAE image keeps only the bits its words can hold.
    std::string write_file(u32 position, u8 seed, u32 operations, u64 n_bits = 0, u32 option_byte = 0);
    // A programming file with this image.
    std::string write_image(u32 position, std::vector<u8> bytes, u64 n_bits, u32 operations);
    const std::vector<u8>& image(u32 position) const { return m_images.at(position); }
    // The file image with bit 30 of word 0 cleared: what a programmed device holds.
    std::vector<u8> programmed_image(u32 position) const;

    // The register a ZELMAE device holds at an address after programming the file's
    // words there: placed by hand, cell by cell, for the plain row order; through the
    // codec for the group orders (whose cells the codec test places by hand).
    std::vector<u8> zelmae_register(u32 position, const std::vector<u32>& words) const;
    // The file's words of one address of a ZELMAE element.
    std::vector<u32> zelmae_file_words(u32 position, u32 address) const;
    const PGMIO_ZELMAE_INFO& zelmae_info(u32 position) const;

    // The programmer on the board's hardware (made on first use; features as set
    // before); the chain handle.
    SCX_CHAIN* attach();
    void set_features(u32 features) { m_features = features; }
    // The programming mode engage runs in (JTAG unless set).
    void set_mode(PGM_PROGRAMMING_MODE mode) { m_mode = mode; }
    // Reads the files (a refused file gives false before engage), then engages.
    bool engage();
    // Progress reaches this rig also outside engage (algorithms driven directly).
    void run_progress(bool on);

    // Calls of that name in the board's log.
    size_t calls(const char* name) { return board.log().calls(name).size(); }

private:
    std::vector<std::vector<u8>> m_images;
    CHAIN_FILES m_files;
    u32 m_features = 0;
    PGM_PROGRAMMING_MODE m_mode = PGM_JTAG;
};
