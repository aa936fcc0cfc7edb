#pragma once
// A scenario's programming file: written into the demo's folder, then read by the host
// into its chain element as before engage.
#include <string>

class DEMO_TEMP_FOLDER;
class PGM_CHAIN_ELEMENT;
class PGMIO_PROGRAMMING_FILE;

// Writes `pgf` to `path` in `folder` (held against a signal's clean-up); an error line
// and false when it cannot.
bool demo_write_programming_file(DEMO_TEMP_FOLDER& folder, const PGMIO_PROGRAMMING_FILE& pgf, const std::string& path);
// Names `path` as the element's file and has the host read it; false when it refuses.
bool demo_read_element_file(PGM_CHAIN_ELEMENT& element, const std::string& path);
