#pragma once
// The programming file of a serial configuration device on the cable's active-serial
// pins: its image is the device section (kind 0, flash bytes with their bit order
// reversed), and kind-10 sections name partitions of that image with the operations
// asked of each (pgmio_programming_file_format.md).
#include <string>

class PGMIO_PROGRAMMING_FILE;

// What the reader refuses: a partition that reaches past the image, two partitions
// that overlap, and an image of a serial configuration device that is not whole bytes
// or is larger than the device. False with
// the reason.
bool pgmio_check_asc_file(const PGMIO_PROGRAMMING_FILE& file, std::string& reason);
