/*
 * Maps a regular file into memory with Boost.Interprocess and returns it as a shared view. The
 * view owns the mapping, so pointers into the data are valid only while some owner keeps the view
 * alive.
 */
#include "prog_fileio/pgmio_file_view.h"

#include <boost/interprocess/file_mapping.hpp>
#include <boost/interprocess/mapped_region.hpp>

#include <filesystem>
#include <system_error>

struct PGMIO_FILE_VIEW::MAPPING {
    boost::interprocess::file_mapping file;
    boost::interprocess::mapped_region region;
};

// Defaulted here, where MAPPING is a complete type, because unique_ptr needs that to delete it.
PGMIO_FILE_VIEW::~PGMIO_FILE_VIEW() = default;

std::shared_ptr<PGMIO_FILE_VIEW> PGMIO_FILE_VIEW::open(const std::string& path, std::string& error)
{
    // With an error code the filesystem calls report failures instead of throwing.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        error = "can't open " + path;
        return nullptr;
    }
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) {
        error = "can't read " + path;
        return nullptr;
    }
    // make_shared can't reach the private constructor.
    std::shared_ptr<PGMIO_FILE_VIEW> view(new PGMIO_FILE_VIEW());
    if (size == 0)
        return view;  // nothing to map
    try {
        namespace bip = boost::interprocess;
        auto mapping = std::make_unique<MAPPING>();
        mapping->file = bip::file_mapping(path.c_str(), bip::read_only);
        // Read-only access to the file is enough, since writes go to private pages.
        mapping->region = bip::mapped_region(mapping->file, bip::copy_on_write);
        view->m_data = static_cast<u8*>(mapping->region.get_address());
        view->m_size = mapping->region.get_size();
        view->m_mapping = std::move(mapping);
    } catch (const boost::interprocess::interprocess_exception& e) {
        error = "can't map " + path + ": " + e.what();
        return nullptr;
    }
    return view;
}
