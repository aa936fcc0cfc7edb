#pragma once
// What a host asks of a device with a secure device manager beyond its programming
// file: the file standing in for it, named options, the key, fuse and certificate
// files ("fuse paths") and the switches of those operations. Part of a chain element.
#include "base_types/base_types.h"

#include <map>
#include <string>
#include <vector>

struct PGM_SDM_ELEMENT_INFO {
    // A programming file standing in for the element's own (e.g. "sdm_only.sof").
    std::string substitute_file;
    std::string helper_path;
    // Named on/off options ("skip_conf_done_check", ...).
    std::map<std::string, bool> named_options;
    bool support_vab = false;
    bool use_gfpdb = false;
    // The flash behind the device: chip select, and the loader option bit.
    u32 chip_select = 0;
    bool flash_option = false;
    // A partial-reconfiguration file and its operations.
    std::string pr_file;
    u32 pr_operation_mask = 0;
    // Key, fuse and certificate files, and the operations asked of them.
    std::vector<std::string> fuse_paths;
    u32 fuse_operation_mask = 0;
    bool configure_volatile_security_key = false;
    bool key_options[3] = {};
    u32 ccert_type = 0;          // 0: read it from the file
    std::string ccert_path;
    bool volatile_program = false;
    std::string user_entropy;
    u32 trace_level = 0;
    bool run_attestation = false;
    u32 attestation_flow = 0;
    u32 attestation_cert_types = 0;
    bool read_device_info = false;
    bool service_root_key = false;
    bool puf_from_flash = false;
    // Partition address data an SD/MMC examine read back: {start, bytes}.
    std::vector<std::pair<u64, u64>> logical_addr_data;
};
