#include "prog_fileio/pgm_vanq2_silicon_ids.h"

namespace {

struct ROW {
    const char* device;
    const char* rev_c;
    const char* later;
};

// Device data of the VANQ2 rows of the device table.
constexpr ROW ROWS[] = {
    {"VQ2-C64", "VQC01", "VQD02"},
    {"VQ2-C64L", "VQC11", "VQD12"},
};

}  // namespace

std::vector<std::string> pgm_vanq2_silicon_ids(const PGM_DEVICE& device)
{
    for (const ROW& row : ROWS)
        if (device.name() == row.device)
            return {row.rev_c, row.later};
    return {};
}
