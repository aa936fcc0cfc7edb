#pragma once
// A board with ZELM 10 flash FPGA models and other devices, programming files holding
// their flash images, a programmer on the board's hardware, and what the host sees of
// one engage call: messages, progress, result.
#include "prog_fileio/pgmio_programming_file.h"
#include "support/engage_rig.h"
#include "virtual_board/models/zelm10_model.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

// The flash layouts of the two ZELM 10 parts, written down here by hand from their
// data sheets (byte starts and sizes by block type, 1..5 then 6 = ICB).
struct ZELM10_LAYOUT {
    u32 width;
    u32 start[7];
    u32 bytes[7];
    u32 done_address;
};
const ZELM10_LAYOUT& zelm10_layout(const std::string& device_name);

class ZELM10_RIG : public ENGAGE_RIG {
public:
    ZELM10_RIG() = default;
    ~ZELM10_RIG();

    VB_ZELM10_MODEL& add_zelm10(const std::string& device_name,
                                const std::function<void(VB_ZELM10_PARAMS&)>& tweak = {});
    VB_BASIC_DEVICE& add_other(const std::string& device_name);
    // A dummy position: a TAP on the board that the server leaves out of its chain.
    // described: the host's chain names it too (a "PGM_DUMMY_PART" element).
    void add_dummy(bool described);

    // A file with a pseudo-random flash image (the done words left erased; the first
    // CFM block begins with an intact backup ICB) for the element at position.
    // edit changes the file before it is written.
    std::string write_file(u32 position, u8 seed, u32 operations, const std::map<std::string, u32>& options = {},
                           const std::function<void(PGMIO_PROGRAMMING_FILE&)>& edit = {});
    // A key file: key words A then B (little-endian words in the key section) and the
    // key address.
    std::string write_key_file(u32 position, const std::vector<u32>& a, const std::vector<u32>& b, u32 key_address);
    // An SRAM bitstream file (.dsb) for the element, which then takes the SRAM path.
    std::string write_sram_file(u32 position, u8 seed);
    // The bytes of an SRAM bitstream file for the element whose design carries the
    // on-chip flash IP (its payload begins with the model's design tag), or, with
    // tagged false, a design without it.
    std::vector<u8> speedmode_design(u32 position, bool tagged = true) const;
    // A flash image file (as write_file) that also carries that design.
    std::string write_speedmode_file(u32 position, u8 seed, u32 operations, bool tagged = true,
                                     const std::map<std::string, u32>& options = {});
    const std::vector<u8>& image(u32 position) const { return m_images.at(position); }
    // What the flash holds after a full program: the image with both done words.
    std::vector<u8> programmed(u32 position) const;

    SCX_CHAIN* attach();
    // load: the elements read their files first (false keeps what the test set on them).
    bool engage(bool load = true, unsigned long* status = nullptr);

private:
    std::vector<std::vector<u8>> m_images;
    std::vector<std::string> m_sram_files;
    CHAIN_FILES m_files;
};
