#pragma once
// The ZELMS byte-code writer's input for a chain of elements: every ZELMS element
// with operations from its device record and file, every other position a
// placeholder held in BYPASS.
#include "prog_fileio/pgmio_jam_zelms_writer.h"

#include <string>
#include <vector>

class PGM_CHAIN_ELEMENT;

// True when an element with operations is a ZELMS device.
bool pgmio_is_zelms_jam_chain(const std::vector<PGM_CHAIN_ELEMENT*>& chain);

// False with the reason for a missing element, an element with operations that is
// not a ZELMS device, or a ZELMS element without the data its operations need.
bool pgmio_zelms_jam_chain(const std::vector<PGM_CHAIN_ELEMENT*>& chain, PGMIO_ZELMS_JAM_CHAIN* out,
                           std::string* error);
