#pragma once
// Runs engage on the chain a chain-description file describes, as a host would.
#include "engine/dorv_programmer.h"

#include <string>
#include <vector>

class DEMO_TEMP_FOLDER;

// Writes the described chain to a chain-description file in the folder; false (with
// the engine's message) when it cannot.
bool demo_write_chain_file(DEMO_TEMP_FOLDER& folder, DORV_PROGRAMMER& programmer, const std::string& chain_file,
                           PGM_PROGRAMMING_MODE mode, const std::vector<PGM_CHAIN_ELEMENT*>& chain);

// Reads the file, checks it is in the expected mode (mode_name for the message), engages
// and deletes the elements it read; false on any failure.
bool demo_engage_chain_file(DORV_PROGRAMMER& programmer, const std::string& chain_file,
                            PGM_PROGRAMMING_MODE expected, const char* mode_name);
