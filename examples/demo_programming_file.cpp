/*
 * Carries a scenario's programming file from memory to disk and from disk into a chain element.
 * The write must succeed before the read, and both must be given the same path.
 */
#include "examples/demo_programming_file.h"

#include "examples/demo_output.h"
#include "examples/demo_temp_folder.h"

#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgmio_programming_file.h"

bool demo_write_programming_file(DEMO_TEMP_FOLDER& folder, const PGMIO_PROGRAMMING_FILE& pgf, const std::string& path)
{
    const auto hold = folder.hold();
    std::string error;
    if (!pgf.write(FIO_PATH(path), &error)) {
        demo_error("demo: cannot write " + path + ": " + error);
        return false;
    }
    return true;
}

bool demo_read_element_file(PGM_CHAIN_ELEMENT& element, const std::string& path)
{
    // The path is set first because the call below gets only the element.
    element.m_file_path = FIO_PATH(path);
    return PGM_CHAIN_ELEMENT::create_chain_element(&element, false, nullptr, true, PGMIO_CONFIG_SCHEME_DEFAULT, 0, false,
                                                   0);
}
