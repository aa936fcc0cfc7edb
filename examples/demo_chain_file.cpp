/*
 * Carries a chain through a chain-description file: one function writes it with the folder's hold
 * taken, the other reads it back into elements it owns, engages them only in the expected mode and
 * deletes them.
 */
#include "examples/demo_chain_file.h"

#include "examples/demo_engage.h"
#include "examples/demo_output.h"
#include "examples/demo_temp_folder.h"
#include "prog_fileio/pgm_chain_element.h"

#include <vector>

bool demo_engage_chain_file(DORV_PROGRAMMER& programmer, const std::string& chain_file,
                            PGM_PROGRAMMING_MODE expected, const char* mode_name)
{
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    PGM_PROGRAMMING_MODE mode = expected;
    unsigned long value = 0;
    bool ok = programmer.read_cdf(FIO_PATH(chain_file), mode, chain, value, nullptr, true);
    if (ok && mode != expected) {
        demo_error("demo: " + chain_file + " is not in mode " + mode_name);
        ok = false;
    }
    if (ok)
        ok = demo_engage(programmer, mode, &chain);
    // Reached on every path, a failed read or a wrong mode included, which is why nothing above
    // returns early.
    for (PGM_CHAIN_ELEMENT* element : chain)
        delete element;
    return ok;
}

bool demo_write_chain_file(DEMO_TEMP_FOLDER& folder, DORV_PROGRAMMER& programmer, const std::string& chain_file,
                           PGM_PROGRAMMING_MODE mode, const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    const auto hold = folder.hold();
    return programmer.write_cdf(FIO_PATH(chain_file), mode, chain, 0);
}
