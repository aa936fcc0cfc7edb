#pragma once
// The programming-image descriptions of the devices: per device name, the list of
// its memories (PGMIO_PCF_FILE_INFO), first the configuration memory, then any
// other (a flash FPGA's internal flash). Process-wide and read-only.
#include "prog_fileio/pgmio_pcf_file_info.h"

#include <string>
#include <vector>

class PGM_PCF_CONTAINER {
public:
    static const PGM_PCF_CONTAINER& get();

    // The records of a device, by its name in lower case; empty for a device without any.
    std::vector<const PGMIO_PCF_FILE_INFO*> get_pcf_file_info(const std::string& lower_case_device_name) const;
    bool has_device(const std::string& device_name) const;

private:
    PGM_PCF_CONTAINER() = default;
};
