// The programmer's access to the chain-description files and the generated JAM
// and SVF files of the programming-file library. The library reports its own
// errors; nothing is posted here.
#include "engine/dorv_programmer.h"

#include "base_memory/mem_zero_fill.h"
#include "prog_fileio/pgmio_cdf.h"
#include "prog_fileio/pgmio_jam.h"
#include "prog_fileio/pgmio_svf.h"

#include <memory>
#include <new>

namespace {

// The TCK frequency the generated SVF files assume when they turn waits into clocks.
constexpr u32 SVF_TCK_HZ = 10000000;

}  // namespace

bool DORV_PROGRAMMER::read_cdf(const FIO_PATH& path, PGM_PROGRAMMING_MODE& mode,
                               std::vector<PGM_CHAIN_ELEMENT*>& chain, unsigned long& value,
                               PGM_UPDATE_DEVICE_CODE (*update)(std::string*, std::string*, std::string*), bool flag)
{
    return PGMIO_CDF::read(path, mode, chain, value, update, flag);
}

bool DORV_PROGRAMMER::write_cdf(const FIO_PATH& path, PGM_PROGRAMMING_MODE mode,
                                const std::vector<PGM_CHAIN_ELEMENT*>& chain, unsigned long value)
{
    return PGMIO_CDF::write(path, mode, chain, value);
}

bool DORV_PROGRAMMER::generate_jam_files(std::vector<PGM_CHAIN_ELEMENT*>* chain, const FIO_PATH& path)
{
    PGMIO_JAM writer;
    return writer.create_output_file(chain, path, PGMIO_JAM::KIND_SOURCE);
}

bool DORV_PROGRAMMER::generate_svf_files(std::vector<PGM_CHAIN_ELEMENT*>* chain, const FIO_PATH& path,
                                         int operations, bool check, std::string text, int end_in_reset)
{
    // A writer that can't be made is a failure, not a call through a null pointer.
    std::unique_ptr<PGMIO_SVF> writer;
    try {
        writer.reset(new (zero_fill) PGMIO_SVF(operations, check, SVF_TCK_HZ, end_in_reset, 0));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return writer->create_output_file(chain, text, path);
}
