/*
 * Hands each failure to pgmio_post_error as an ID with its text; the numbered inserts take the
 * arguments in order (path, line, reason), so a text and its argument list have to change
 * together.
 */
#include "prog_fileio/pgmio_cdf_messages.h"

#include "prog_fileio/pgmio_messages.h"

void pgmio_post_cdf_invalid(const std::string& path, u32 line, const std::string& reason)
{
    pgmio_post_error(EPGM_CDF_INVALID, "Chain description file %1!s! is not valid: line %2!d!: %3!s!/EPGM_CDF_INVALID", path,
                     line, reason);
}

void pgmio_post_cdf_open_failed(const std::string& path)
{
    pgmio_post_error(EPGM_CDF_OPEN_FAILED, "Can't open chain description file %1!s!/EPGM_CDF_OPEN_FAILED", path);
}

void pgmio_post_cdf_write_failed(const std::string& path, const std::string& reason)
{
    pgmio_post_error(EPGM_CDF_WRITE_FAILED, "Can't write chain description file %1!s!: %2!s!/EPGM_CDF_WRITE_FAILED", path,
                     reason);
}
