#include "prog_algolib/pgmalgo_puf_info.h"

#include "prog_fileio/pgmio_puf_file.h"
#include "prog_fileio/pgmio_wkey_file.h"

#include <vector>

bool PGMALGO_PUF_INFO::check_puf_content(const u8* data, u64 size, std::string* why)
{
    std::vector<u32> record;
    return PGMIO_PUF_FILE::parse(data, size, record, nullptr, why);
}

bool PGMALGO_PUF_INFO::check_wkey_content(const u8* data, u64 size, std::string* why)
{
    std::vector<u32> words;
    return PGMIO_WKEY_FILE::parse(data, size, words, why);
}
