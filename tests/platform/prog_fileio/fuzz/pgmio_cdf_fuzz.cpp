// libFuzzer target: chain-description files. Every input is read whole or refused
// with a message; the chain is left as it was when refused.
#include "pgmio_fuzz_file.h"

#include "base_messages/msg_sink.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgmio_cdf.h"

#include <cstdlib>

namespace {

struct WORLD {
    WORLD() { msg_set_sink([](const MSG_RECORD&) {}); }
    PGMIO_FUZZ_FILE file{"chain.cdf"};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    static WORLD world;
    const std::string& path = world.file.write(data, size);
    PGM_PROGRAMMING_MODE mode = PGM_JTAG;
    unsigned long value = 77;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    // Programming files named by the input are not opened: they could be any file
    // of the machine. Their reader has a target of its own.
    const bool ok = PGMIO_CDF::read(FIO_PATH(path), mode, chain, value, nullptr, false);
    if (!ok && (!chain.empty() || mode != PGM_JTAG || value != 77))
        std::abort();  // a refusal must change nothing
    if (ok) {
        // What was read is written again and reads back to as many elements.
        std::string text, error;
        if (PGMIO_CDF::to_text(mode, chain, value, text, error)) {
            std::vector<PGM_CHAIN_ELEMENT*> again;
            PGM_PROGRAMMING_MODE mode2 = PGM_JTAG;
            unsigned long value2 = 0;
            world.file.write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
            if (!PGMIO_CDF::read(FIO_PATH(path), mode2, again, value2, nullptr, false) ||
                again.size() != chain.size() || mode2 != mode || value2 != value)
                std::abort();
            for (auto* e : again)
                delete e;
        }
    }
    for (auto* e : chain)
        delete e;
    return 0;
}
