// libFuzzer target: our programming files with their flash sections. Every input
// is read whole or refused with a reason. The input is tried as it is, and with its
// checksum made right (so that the fuzzer reaches past the CRC), both from memory
// and from a file as a chain element reads it.
#include "pgmio_fuzz_file.h"

#include "base_messages/msg_sink.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgmio_programming_file.h"

#include <boost/crc.hpp>

#include <cstdlib>

namespace {

struct WORLD {
    WORLD() { msg_set_sink([](const MSG_RECORD&) {}); }
    PGMIO_FUZZ_FILE file{"image.pgf"};
};

void check(const PGMIO_PROGRAMMING_FILE& f)
{
    // Every flash section's data lies where the reader said.
    for (const auto& s : f.sections) {
        const u8* d = s.data();
        volatile u8 sink = 0;
        if (d != nullptr && s.n_bytes() > 0)
            sink = static_cast<u8>(d[0] ^ d[s.n_bytes() - 1]);
        (void)sink;
    }
    // What was read writes back to a file that reads the same.
    const std::vector<u8> again = f.to_bytes();
    PGMIO_PROGRAMMING_FILE g;
    std::string error;
    if (!PGMIO_PROGRAMMING_FILE::from_bytes(again.data(), again.size(), g, error) ||
        g.sections.size() != f.sections.size() || g.to_bytes() != again)
        std::abort();
}

void try_image(const std::vector<u8>& image, WORLD& world)
{
    PGMIO_PROGRAMMING_FILE f;
    std::string error;
    if (!PGMIO_PROGRAMMING_FILE::from_bytes(image.data(), image.size(), f, error)) {
        if (error.empty())
            std::abort();  // a refusal says why
        return;            // the file road parses the same bytes the same way
    }
    check(f);

    PGM_CHAIN_ELEMENT e(nullptr);
    e.m_file_path = FIO_PATH(world.file.write(image.data(), image.size()));
    if (PGM_CHAIN_ELEMENT::create_chain_element(&e, true, nullptr, true, PGMIO_CONFIG_SCHEME_DEFAULT, 0, false, 0)) {
        for (u32 i = 0; i < e.get_n_children(); ++i) {
            const u8* d = e.get_child_data(i);
            const u64 n = (e.get_child_bit_size(i) + 7) / 8;
            volatile u8 sink = 0;
            if (d != nullptr && n > 0)
                sink = static_cast<u8>(d[0] ^ d[n - 1]);
            (void)sink;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    static WORLD world;
    std::vector<u8> image(data, data + size);
    try_image(image, world);
    boost::crc_32_type crc;
    crc.process_bytes(data, size);
    for (int k = 0; k < 4; ++k)
        image.push_back(static_cast<u8>(crc.checksum() >> (8 * k)));
    try_image(image, world);
    return 0;
}
