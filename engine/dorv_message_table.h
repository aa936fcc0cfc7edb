#pragma once
// The engine's message catalogue, one row per message id:
//   X(id, NAME, kind letter, (factory parameters), (, arguments), "text/NAME")
// Parameters follow the placeholder numbers: "%k!d!" is a u32, "%k!s!" a string.
// Kind letters: E error, I information, W warning, O prompt. Rows only; the factories,
// the registrar and the tests are generated from this list.
// clang-format off
#define DORV_MESSAGE_TABLE(X) \
    X(209000, EDORV_JAM_DEVICE_VERIFY_ERROR, E, (), (), "Can't verify device/EDORV_JAM_DEVICE_VERIFY_ERROR") \
    X(209001, EDORV_JAM_DEVICE_IDCODE_ERROR, E, (), (), "JTAG ID code specified in JEDEC STAPL Format File does not match any valid JTAG ID codes for device. Verify that the target device's location on the circuit board matches the device's location in the device chain./EDORV_JAM_DEVICE_IDCODE_ERROR") \
    X(209002, EDORV_JAM_DEVICE_BLANK_CHECK_ERROR, E, (), (), "Blank-Check failed on device/EDORV_JAM_DEVICE_BLANK_CHECK_ERROR") \
    X(209004, EDORV_PROCESSING_ERROR, E, (const char* a1), (, a1), "Programming error: %1!s!/EDORV_PROCESSING_ERROR") \
    X(209005, IDORV_JBI_MESSAGE, I, (const char* a1), (, a1), "Programming status: %1!s!/IDORV_JBI_MESSAGE") \
    X(209006, IDORV_JBI_DUMMY_MESSAGE, I, (const char* a1), (, a1), "%1!s!/IDORV_JBI_DUMMY_MESSAGE") \
    X(209007, IDORV_CONFIGURATION_SUCCEEDED, I, (u32 a1), (, a1), "Configuration succeeded -- %1!d! device(s) configured/IDORV_CONFIGURATION_SUCCEEDED") \
    X(209008, EDORV_CONFIGURATION_FAILED, E, (), (), "Configuration failed/EDORV_CONFIGURATION_FAILED") \
    X(209009, EDORV_PASSIVESERIAL_NODATASENT, E, (), (), "Unable to reset device before configuration/EDORV_PASSIVESERIAL_NODATASENT") \
    X(209010, EDORV_PASSIVESERIAL_FAILED, E, (u32 a1), (, a1), "Device did not accept configuration data (after %1!d! bits sent)/EDORV_PASSIVESERIAL_FAILED") \
    X(209011, IDORV_OPERATION_SUCCEEDED, I, (), (), "Successfully performed operation(s)/IDORV_OPERATION_SUCCEEDED") \
    X(209012, EDORV_OPERATION_FAILED, E, (), (), "Operation failed/EDORV_OPERATION_FAILED") \
    X(209013, EDORV_CONDONE_ERROR, E, (), (), "CONF_DONE pin failed to go high/EDORV_CONDONE_ERROR") \
    X(209014, EDORV_DEVICE_CONDONE_ERROR, E, (u32 a1), (, a1), "CONF_DONE pin failed to go high in device %1!d!. Make sure all communication cables are securely connected, select a different device, check the power on the target system, or make sure all nCE pins are connected to GND. The Kelvo FPGA Knowledge Database contains many articles with specific details on how to resolve this error. Visit the Knowledge Database at https://knowledge.kelvo.example/kdb and search for this specific error message number. /EDORV_DEVICE_CONDONE_ERROR") \
    X(209015, EDORV_DEVICE_IDCODE_ERROR, E, (u32 a1, const char* a2, const char* a3), (, a1, a2, a3), "Can't configure device. Expected JTAG ID code 0x%2!s! for device %1!d!, but found JTAG ID code 0x%3!s!. Make sure the location of the target device on the circuit board matches the device's location in the device chain in the Chain Description File (.cdf)./EDORV_DEVICE_IDCODE_ERROR") \
    X(209016, IDORV_JTAG_CONFIG_STARTED, I, (u32 a1), (, a1), "Configuring device index %1!d!/IDORV_JTAG_CONFIG_STARTED") \
    X(209017, IDORV_DISPLAY_IDCODE, I, (u32 a1, const char* a2), (, a1, a2), "Device %1!d! contains JTAG ID code 0x%2!s!/IDORV_DISPLAY_IDCODE") \
    X(209018, IDORV_DISPLAY_SIID, I, (u32 a1, const char* a2), (, a1, a2), "Device %1!d! silicon ID is %2!s!/IDORV_DISPLAY_SIID") \
    X(209019, IDORV_PERFORMING_BLANK_CHECK, I, (), (), "Blank-checking device(s)/IDORV_PERFORMING_BLANK_CHECK") \
    X(209020, IDORV_PERFORMING_BLANK_CHECK_ON_DEVICE, I, (u32 a1), (, a1), "Blank-checking device %1!d!/IDORV_PERFORMING_BLANK_CHECK_ON_DEVICE") \
    X(209021, IDORV_PERFORMING_VERIFY, I, (const char* a1), (, a1), "Performing %1!s!verification on device(s)/IDORV_PERFORMING_VERIFY") \
    X(209022, IDORV_PERFORMING_VERIFY_ON_DEVICE, I, (const char* a1, u32 a2), (, a1, a2), "Performing %1!s!verification on device %2!d!/IDORV_PERFORMING_VERIFY_ON_DEVICE") \
    X(209023, IDORV_PERFORMING_PROGRAM, I, (), (), "Programming device(s)/IDORV_PERFORMING_PROGRAM") \
    X(209024, IDORV_PERFORMING_PROGRAM_ON_DEVICE, I, (u32 a1), (, a1), "Programming device %1!d!/IDORV_PERFORMING_PROGRAM_ON_DEVICE") \
    X(209025, EDORV_DEVICE_SIID_ERROR, E, (u32 a1), (, a1), "Can't recognize silicon ID for device %1!d!. A device's silicon ID is different from its JTAG ID. Verify that all cables are securely connected, select a different device, or check the power on the target system. Make sure the device pins are connected and configured correctly./EDORV_DEVICE_SIID_ERROR") \
    X(209026, EDORV_DEVICE_BLANK_CHECK_ERROR, E, (u32 a1), (, a1), "Blank-Check failed on device %1!d!/EDORV_DEVICE_BLANK_CHECK_ERROR") \
    X(209027, EDORV_DEVICE_VERIFY_ERROR, E, (u32 a1), (, a1), "Verification failed for device number %1!d!/EDORV_DEVICE_VERIFY_ERROR") \
    X(209028, IDORV_OPERATION_CANCELLED, I, (), (), "Operation canceled/IDORV_OPERATION_CANCELLED") \
    X(209029, EDORV_KESTROM_OPEN_PROGRAMMER_FAILURE, E, (), (), "Can't invoke Programmer to configure device/EDORV_KESTROM_OPEN_PROGRAMMER_FAILURE") \
    X(209030, EDORV_HARDWARE_UNAVAILABLE, E, (const char* a1), (, a1), "Can't access programming hardware %1!s!/EDORV_HARDWARE_UNAVAILABLE") \
    X(209031, EDORV_CHAIN_LENGTH_MISMATCH, E, (u32 a1, u32 a2), (, a1, a2), "Device chain in Chain Description File does not match physical device chain -- expected %1!d! device(s) but found %2!d! device(s)./EDORV_CHAIN_LENGTH_MISMATCH") \
    X(209032, EDORV_OUT_OF_MEMORY, E, (), (), "JTAG Server out of memory/EDORV_OUT_OF_MEMORY") \
    X(209033, IDORV_SERVER_ERROR, I, (), (), "JTAG Server not running/IDORV_SERVER_ERROR") \
    X(209034, EDORV_NET_DOWN, E, (), (), "Can't find JTAG Server/EDORV_NET_DOWN") \
    X(209035, EDORV_CHAIN_IN_USE, E, (), (), "Device chain in use/EDORV_CHAIN_IN_USE") \
    X(209036, EDORV_UNKNOWN_HARDWARE, E, (), (), "Unknown hardware detected/EDORV_UNKNOWN_HARDWARE") \
    X(209037, EDORV_SERVER_HARDWARE_UNAVAILABLE, E, (), (), "JTAG Server can't access selected programming hardware/EDORV_SERVER_HARDWARE_UNAVAILABLE") \
    X(209038, IDORV_PERFORMING_EXAMINE, I, (), (), "Examining devices/IDORV_PERFORMING_EXAMINE") \
    X(209039, IDORV_PERFORMING_EXAMINE_ON_DEVICE, I, (u32 a1), (, a1), "Examining device %1!d!/IDORV_PERFORMING_EXAMINE_ON_DEVICE") \
    X(209040, EDORV_BAD_JTAG_CHAIN, E, (), (), "Can't access JTAG chain/EDORV_BAD_JTAG_CHAIN") \
    X(209041, EDORV_PORT_IN_USE, E, (), (), "Selected port is busy/EDORV_PORT_IN_USE") \
    X(209042, EDORV_DEVICE_IN_USE, E, (const char* a1), (, a1), "Application %1!s! is using the target device/EDORV_DEVICE_IN_USE") \
    X(209043, IDORV_PERFORMING_ERASE_ON_DEVICE, I, (u32 a1), (, a1), "Erasing device %1!d!/IDORV_PERFORMING_ERASE_ON_DEVICE") \
    X(209044, IDORV_PERFORMING_ERASE, I, (const char* a1), (, a1), "Erasing %1!s! configuration device(s)/IDORV_PERFORMING_ERASE") \
    X(209045, EDORV_BACKWARDS_CHECK_ERROR, E, (), (), "Orientation of device in socket is backwards/EDORV_BACKWARDS_CHECK_ERROR") \
    X(209046, EDORV_WRONG_ADAPTER_ERROR, E, (const char* a1), (, a1), "Current adapter cannot be used with device %1!s!/EDORV_WRONG_ADAPTER_ERROR") \
    X(209047, EDORV_UNSUPPORTED_ADAPTER, E, (), (), "Adapter not recognized/EDORV_UNSUPPORTED_ADAPTER") \
    X(209048, EDORV_OPERATION_FAILED_FOR_DEVICE, E, (const char* a1, u32 a2), (, a1, a2), "%1!s! failure on device number %2!d!/EDORV_OPERATION_FAILED_FOR_DEVICE") \
    X(209050, EDORV_SOCKET_EMPTY, E, (), (), "Socket must contain device/EDORV_SOCKET_EMPTY") \
    X(209051, EDORV_MULTIPLE_DEVICES, E, (), (), "Multiple devices in adapter/EDORV_MULTIPLE_DEVICES") \
    X(209052, EDORV_NOT_RESPONDING, E, (), (), "Device not responding/EDORV_NOT_RESPONDING") \
    X(209053, EDORV_UNEXPECTED_ERROR, E, (u32 a1), (, a1), "Unexpected error in JTAG server -- error code %1!d!/EDORV_UNEXPECTED_ERROR") \
    X(209054, EDORV_UNSUPPORTED_COMPATIBILTY_MODE, E, (const char* a1, const char* a2), (, a1, a2), "Can't program %2!s! device with %1!s! Programmer Object File in current version of the Morvane software/EDORV_UNSUPPORTED_COMPATIBILTY_MODE") \
    X(209055, EDORV_MULTIPLE_CHAINS, E, (), (), "Multiple files specified in Programmer/EDORV_MULTIPLE_CHAINS") \
    X(209056, EDORV_PASSIVESERIAL_FAILED_INDEX, E, (u32 a1), (, a1), "Device number %1!d! failed to configure in passive serial chain/EDORV_PASSIVESERIAL_FAILED_INDEX") \
    X(209057, EDORV_MUTLIPLE_EXAMINE, E, (), (), "Can't examine more than one device in Chain Description File/EDORV_MUTLIPLE_EXAMINE") \
    X(209058, EDORV_FAILED_CONTINUITY, E, (), (), "Device has pin continuity failure/EDORV_FAILED_CONTINUITY") \
    X(209060, IDORV_PROG_START_TIME, I, (const char* a1), (, a1), "Started Programmer operation at %1!s!/IDORV_PROG_START_TIME") \
    X(209061, IDORV_PROG_END_TIME, I, (const char* a1), (, a1), "Ended Programmer operation at %1!s!/IDORV_PROG_END_TIME") \
    X(209062, EDORV_SFL_NOT_FOUND, E, (u32 a1), (, a1), "Flash Loader IP not loaded on device %1!d!/EDORV_SFL_NOT_FOUND") \
    X(209064, EDORV_FLASH_ACCESS_TIME_OUT, E, (), (), "Failed to get access to the flash interface/EDORV_FLASH_ACCESS_TIME_OUT") \
    X(209065, EDORV_UNABLE_TO_DEFINE_NO_IDCODE_DEVICE, E, (const char* a1, u32 a2, u32 a3), (, a1, a2, a3), "The %1!s! device at position %2!d! with instruction register length = %3!d! in the JTAG chain couldn't be automatically defined/EDORV_UNABLE_TO_DEFINE_NO_IDCODE_DEVICE") \
    X(209066, EDORV_UNKNOWN_JTAG_IR_LENGTH, E, (const char* a1, u32 a2), (, a1, a2), "The instruction register length for the %1!s! device at position %2!d! in the JTAG chain is unknown/EDORV_UNKNOWN_JTAG_IR_LENGTH") \
    X(209067, EDORV_CFI_IP_SIZE_MISMATCH, E, (u32 a1, u32 a2), (, a1, a2), "The attached CFI Flash device, CFI_%1!d!Mb, is larger than the size selected in the PFL IP, CFI_%2!d!Mb./EDORV_CFI_IP_SIZE_MISMATCH") \
    X(209068, EDORV_CFI_POF_SIZE_MISMATCH, E, (u32 a1, u32 a2), (, a1, a2), "The attached Programmer Object File, CFI_%1!d!Mb, is larger than the CFI Flash device, CFI_%2!d!Mb/EDORV_CFI_POF_SIZE_MISMATCH") \
    X(209069, EDORV_IP_POF_SIZE_MISMATCH, E, (u32 a1, u32 a2), (, a1, a2), "The attached Programmer Object File, CFI_%1!d!Mb, is larger than the size selected in the PFL IP, CFI_%2!d!Mb/EDORV_IP_POF_SIZE_MISMATCH") \
    X(209070, WDORV_WARN_CFI_IP_SIZE_MISMATCH, W, (u32 a1, u32 a2, u32 a3), (, a1, a2, a3), "The attached CFI Flash device, CFI_%1!d!Mb, is larger than the size selected in the PFL IP, CFI_%2!d!Mb -- %3!d!. The higher-order address lines are assumed to be driven low during PFL IP operation./WDORV_WARN_CFI_IP_SIZE_MISMATCH") \
    X(209071, IDORV_PERFORMING_KEY_SECURE_PROGRAM_ON_DEVICE, I, (const char* a1, u32 a2), (, a1, a2), "Programming the %1!s! device at position %2!d! for exclusive-secure bitstream configuration/IDORV_PERFORMING_KEY_SECURE_PROGRAM_ON_DEVICE") \
    X(209072, EDORV_SFL_VERSION_INCONSISTENCE, E, (), (), "SFL IP version loaded in the device chain is not consistent./EDORV_SFL_VERSION_INCONSISTENCE") \
    X(209073, EDORV_DORV_SRAM_DEVICE_TOO_LARGE, E, (const char* a1, u32 a2), (, a1, a2), "The firmware of the connected EthernetVextor download cable does not support configuration of the %1!s! device at position %2!d!.  Upgrade the EthernetVextor firmware to the latest available version to configure this device./EDORV_DORV_SRAM_DEVICE_TOO_LARGE") \
    X(209074, WDORV_DORV_SPI_SPECIAL_SUPPORT, W, (u32 a1, u32 a2, u32 a3), (, a1, a2, a3), "The attached JTAG Indirect Configuration File (.jic) or Programming Object File (.pof), %1!d!Mb, is larger than the Serial Flash device, %2!d!Mb at device %3!d! -- Only the first %2!d!Mb JTAG Indirect Configuration File or Programming Object File data will be programmed to the device/WDORV_DORV_SPI_SPECIAL_SUPPORT") \
    X(209075, EDORV_SFL_GRANTED_FAILED, E, (u32 a1), (, a1), "Serial Flash Loader Active Serial Memory Interface on device %1!d! is not granted ./EDORV_SFL_GRANTED_FAILED") \
    X(209076, ODORV_SFL_CANT_PROGRAM_UNKNOWN_DEVICE_CHAIN, O, (), (), "Operation on ASP configuration devices fails because the JTAG chain contains unknown device./ODORV_SFL_CANT_PROGRAM_UNKNOWN_DEVICE_CHAIN") \
    X(209077, EDORV_SECTOR_PROTECT_ERROR, E, (), (), "Can't erase or program protected sectors in the VANQS/VANQQ device/EDORV_SECTOR_PROTECT_ERROR") \
    X(209078, WDORV_WARN_POF_SIZE_IS_SMALLER_THAN_CFI_FLASH_SIZE, W, (u32 a1, u32 a2, u32 a3), (, a1, a2, a3), "The Programmer Object File assigned to device %3!d! (CFI_%2!d!Mb) is for a smaller capacity device (CFI_%1!d!Mb)./WDORV_WARN_POF_SIZE_IS_SMALLER_THAN_CFI_FLASH_SIZE") \
    X(209079, EDORV_QPFL_POF_SIZE_MISMATCH, E, (u32 a1, u32 a2), (, a1, a2), "Programmer Object File (%1!d!Mb) is larger than the Quad SPI Flash device QSPI_%2!d!Mb/EDORV_QPFL_POF_SIZE_MISMATCH") \
    X(209080, EDORV_INCOMPATIBLE_SFL_IP, E, (u32 a1, u32 a2), (, a1, a2), "Can't perform operation on VANQS%1!d! with current SFL IP version for device %2!d!/EDORV_INCOMPATIBLE_SFL_IP") \
    X(209081, EDORV_OPERATION_NOT_PERFORMED, E, (const char* a1, u32 a2, const char* a3), (, a1, a2, a3), "Requested operation(s) not performed on device %1!s! at position %2!d!: %3!s!/EDORV_OPERATION_NOT_PERFORMED") \
    X(11098, EDORV_HARDWARE_IS_DISABLED, E, (), (), "Selected on-board programming hardware is disabled/EDORV_HARDWARE_IS_DISABLED") \
    X(11504, EDORV_GRENDAL_ASHCOMBE_ERROR, E, (u32 a1), (, a1), "Device %1!d! is detected as VANQ device instead of ZELM II/ZELM V./EDORV_GRENDAL_ASHCOMBE_ERROR") \
    X(11708, EDORV_DEVICE_SLD_ERROR, E, (u32 a1), (, a1), "Can't recognize SLD node for device %1!d!/EDORV_DEVICE_SLD_ERROR") \
    X(12872, EDORV_PR_ACCESS_TIMEOUT, E, (), (), "Partial Reconfiguration status: Cannot access the Partial Reconfiguration IP in JTAG debug mode./EDORV_PR_ACCESS_TIMEOUT") \
    X(12895, IDORV_PR_MESSAGE, I, (const char* a1), (, a1), "Partial Reconfiguration status: %1!s!/IDORV_PR_MESSAGE") \
    X(12896, EDORV_PR_IP_NOT_IN_CHAIN, E, (), (), "Partial Reconfiguration status: Cannot recognize Partial Reconfiguration IP in the device chain./EDORV_PR_IP_NOT_IN_CHAIN") \
    X(12897, EDORV_PR_ERROR_MESSAGE, E, (const char* a1), (, a1), "Partial Reconfiguration status: %1!s!/EDORV_PR_ERROR_MESSAGE") \
    X(12898, IDORV_PARTIAL_RECONFIG_STARTED, I, (u32 a1), (, a1), "Performing Partial Reconfiguration at device index %1!d!/IDORV_PARTIAL_RECONFIG_STARTED") \
    X(16139, WDORV_ENFORCE_FULLCHIP_OPERATION, W, (u32 a1), (, a1), "Perform full chip erase and program at device index %1!d!/WDORV_ENFORCE_FULLCHIP_OPERATION") \
    X(16280, EDORV_INCONSISTENT_MULTI_SPI_FLASH, E, (u32 a1), (, a1), "Multiple serial flash devices at index %1!d! do not match. The Programmer supports only identical multiple serial flash devices. Change your flash devices so that flash devices are exactly the same with the same part number./EDORV_INCONSISTENT_MULTI_SPI_FLASH") \
    X(16281, EDORV_MISMATCH_SFL_FLASH_SETUP, E, (u32 a1, u32 a2, u32 a3, u32 a4, u32 a5), (, a1, a2, a3, a4, a5), "Device at index %1!d! only supports 256 Mb and larger serial flash devices. Expected serial flash of %2!d! %3!d! Mb, but found serial flash devices of %4!d! %5!d! Mb. Ensure that the flash setup for the programming file and the hardware is identical./EDORV_MISMATCH_SFL_FLASH_SETUP") \
    X(16284, EDORV_DOES_NOT_SUPPORT_MULTI_FLASH, E, (u32 a1), (, a1), "Device at index %1!d! does not support multiple flash devices. Make sure your programming file is generated for a single flash device./EDORV_DOES_NOT_SUPPORT_MULTI_FLASH") \
    X(16328, WDORV_USERMODE_BACKGROUND_PROG, W, (), (), "The real-time ISP option for Zelm 10 is selected. Ensure all Zelm 10 devices being programmed are in user mode when requesting this programming option/WDORV_USERMODE_BACKGROUND_PROG") \
    X(18591, EDORV_CANT_RECOGNIZE_FLASH_DEVICE, E, (u32 a1), (, a1), "Cannot recognize the flash device attached to device %1!d!. The flash device is not supported by the Kelvo Morvane software./EDORV_CANT_RECOGNIZE_FLASH_DEVICE") \
    X(18839, WDORV_SKIP_SECURED_FUSE_PROGRAM, W, (u32 a1), (, a1), "The Tamper Protection Mode fuse has been programmed. Skipping programming of this fuse for device %1!d!./WDORV_SKIP_SECURED_FUSE_PROGRAM") \
    X(19844, IDORV_DUMMY_PART, I, (u32 a1), (, a1), "Device %1!d! is a dummy bit in JTAG chain./IDORV_DUMMY_PART") \
    X(19845, IDORV_ENGINE_INFO, I, (const char* a1), (, a1), "%1!s!/IDORV_ENGINE_INFO") \
    X(20103, IDORV_REMOVE_DEVICE_FROM_CHAIN_AFTER_CONFIGURATION, I, (const char* a1, u32 a2), (, a1, a2), "Removed %1!s! from device index %2!d! after reconfiguration./IDORV_REMOVE_DEVICE_FROM_CHAIN_AFTER_CONFIGURATION") \
    X(20104, IDORV_INSERT_DEVICE_TO_CHAIN_AFTER_CONFIGURATION, I, (const char* a1, u32 a2), (, a1, a2), "Added %1!s! at device index %2!d! after configuration succeeded./IDORV_INSERT_DEVICE_TO_CHAIN_AFTER_CONFIGURATION") \
    X(20419, IDORV_HARDWARE_FREQUENCY_AUTO_ADJUSTED, I, (const char* a1), (, a1), "Hardware frequency is auto-adjusted to %1!s!/IDORV_HARDWARE_FREQUENCY_AUTO_ADJUSTED") \
    X(20511, IDORV_PLUGIN_MSG_INFO, I, (const char* a1, const char* a2), (, a1, a2), "%1!s!: %2!s!/IDORV_PLUGIN_MSG_INFO") \
    X(20512, WDORV_PLUGIN_MSG_WARNING, W, (const char* a1, const char* a2), (, a1, a2), "%1!s!: %2!s!/WDORV_PLUGIN_MSG_WARNING") \
    X(20513, EDORV_PLUGIN_MSG_ERROR, E, (const char* a1, const char* a2), (, a1, a2), "%1!s!: %2!s!/EDORV_PLUGIN_MSG_ERROR") \
    X(20514, EDORV_PLUGIN_NOT_LOADABLE, E, (const char* a1), (, a1), "Cannot load %1!s! plugin object. The specific plugin object is not loadable./EDORV_PLUGIN_NOT_LOADABLE") \
    X(20515, EDORV_FAIL_TO_LOCATE_FILE, E, (const char* a1), (, a1), "Cannot find %1!s!. Make sure the file is located at the expected location./EDORV_FAIL_TO_LOCATE_FILE") \
    X(20516, EDORV_PLUGIN_FUNC_NOT_FOUND, E, (const char* a1, const char* a2), (, a1, a2), "Cannot find %1!s! function in %2!s! plugin object./EDORV_PLUGIN_FUNC_NOT_FOUND") \
    X(20647, EDORV_INVALID_FLASH_DEVICE, E, (const char* a1, u32 a2), (, a1, a2), "Cannot recognize the flash device %1!s! that is attached to the device index %2!d!. If this is a custom-defined flash device, ensure that you have set the correct custom database directory./EDORV_INVALID_FLASH_DEVICE") \
    X(21837, EDORV_CORRUPTED_FILE, E, (const char* a1), (, a1), "File %1!s! is corrupted./EDORV_CORRUPTED_FILE") \
    X(22050, WDORV_WARN_JTAG_SECURE_MODE_ENABLED, W, (u32 a1), (, a1), "Operation failed on device %1!d!. If JTAG secure mode is enabled, retry with JTAG secure mode disabled./WDORV_WARN_JTAG_SECURE_MODE_ENABLED") \
    X(22502, EDORV_INVALID_INPUT_FILE, E, (const char* a1, const char* a2, const char* a3), (, a1, a2, a3), "Invalid %1!s! input file '%2!s!'. %3!s!/EDORV_INVALID_INPUT_FILE")
// clang-format on
