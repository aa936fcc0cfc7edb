#pragma once
// Everything a host uses of libdorv.so, in one include: #include <dorv/dorv.h>.
//
// Start with DORV_PROGRAMMER (engine/dorv_programmer.h): register hardware
// (scan_client.h), describe a chain (PGM_CHAIN, or read a chain-description file),
// install a message sink (msg_sink.h) and call engage.
//
// Process-wide state, shared by every programmer of the process: the message sink
// and the message index, the settings, the device index, the JTAG client's table of
// registered hardware, and the last percentage reported (see DORV_PROGRAMMER).
#include "dorv/dorv_export.h"
#include "dorv/dorv_version.h"

#include "base_files/fio_path.h"
#include "base_messages/msg_index.h"
#include "base_messages/msg_sink.h"
#include "base_settings/cfg_settings.h"
#include "base_types/base_types.h"
#include "engine/dorv_entry_functions.h"
#include "engine/dorv_evx_locate.h"
#include "engine/dorv_message_ids.h"
#include "engine/dorv_programmer.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgm_programming_mode.h"
#include "prog_fileio/pgmio_cdf.h"
#include "prog_fileio/pgmio_pof_image_writer.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "prog_fileio/pgmio_sram_file_reader.h"
#include "prog_fileio/pgmio_sram_file_writer.h"
#include "prog_fileio/pgmio_sram_image.h"
#include "scan_client/scan_client.h"
