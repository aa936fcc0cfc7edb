# The headers a host compiles against, by source path. Each installs at
# include/dorv/<source path>; include/dorv and include/dorv/platform are on the
# interface include path, so the headers' own includes resolve as in the build tree.
# A header that an installed header includes must be listed too (scripts/check-install
# compiles each installed header alone against the installed tree).
# Test seams, *_internal.h, the byte-code opcode tables and the engine's internals
# stay out.
set(DORV_INSTALLED_HEADERS
  # the programmer, engage, the entry functions and locate
  engine/dorv_programmer.h
  configuration/pgmbkp_options.h
  configuration/dorv_bkp_engine.h
  engine/dorv_entry_functions.h
  engine/dorv_evx_locate.h
  # message ids
  engine/dorv_message_ids.h
  engine/dorv_message_table.h
  # message sink, message index, settings
  platform/base_messages/msg_base.h
  platform/base_messages/msg_sink.h
  platform/base_messages/msg_index.h
  platform/base_settings/cfg_settings.h
  # hardware registration and the JTAG client
  platform/scan_client/scan_client.h
  # the cable interface, and what the virtual board's installed headers include of the client
  platform/scan_client/scx_bits.h
  platform/scan_client/scx_cable.h
  platform/scan_client/scx_operation_log.h
  platform/scan_client/scx_parameters.h
  platform/scan_client/scx_session_ledger.h
  platform/scan_client/scx_tap_state.h
  platform/base_general/gen_clock.h
  # chain elements, the chain builder, the device table
  platform/base_types/base_types.h
  platform/base_files/fio_path.h
  platform/prog_fileio/pgm_bit_array.h
  platform/prog_fileio/pgm_chain_builder.h
  platform/prog_fileio/pgm_chain_element.h
  platform/prog_fileio/pgm_child_element.h
  platform/prog_fileio/pgm_device.h
  platform/prog_fileio/pgm_device_index.h
  platform/prog_fileio/pgm_instruction_table.h
  platform/prog_fileio/pgm_jtag_info.h
  platform/prog_fileio/pgm_programming_mode.h
  platform/prog_fileio/pgmio_adapter_pin_table.h
  platform/prog_fileio/pgm_sdm_element_info.h
  platform/prog_fileio/pgmio_bitfield.h
  platform/prog_fileio/pgmio_config_scheme.h
  platform/prog_fileio/pgmio_file_view.h
  platform/prog_fileio/pgmio_icb_option.h
  # readers and writers of our file formats
  platform/prog_fileio/pgmio_cdf.h
  platform/prog_fileio/pgmio_programming_file.h
  platform/prog_fileio/pgmio_pof_image_writer.h
  platform/prog_fileio/pgmio_sram_file_reader.h
  platform/prog_fileio/pgmio_sram_file_writer.h
  platform/prog_fileio/pgmio_sram_image.h
)
