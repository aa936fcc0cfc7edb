#pragma once
// A flash (or card) behind a device as an algorithm element carries it: its name
// and size, the sections of the file that an operation works on (each a range of the
// file's bytes for the flash from its start address on) and, after an examine, the
// bytes read back.
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

#include <string>
#include <vector>

// A range of a file's bytes, read where it lies (an image is never held twice): the
// file must outlive the operation. The file may hold each byte with its bit order
// reversed from the device's.
struct PGMALGO_IMAGE_BYTES {
    const u8* bytes = nullptr;
    u64 size = 0;
    bool reversed = false;
    // n bytes from offset on, in the device's bit order.
    void copy(u64 offset, u64 n, u8* out) const;
};

class PGMALGO_FLASH_INFO {
public:
    PGMALGO_FLASH_INFO(std::string name, u64 size_bytes) : m_name(std::move(name)), m_size(size_bytes) {}
    virtual ~PGMALGO_FLASH_INFO() = default;

    const std::string& get_name() const { return m_name; }
    u64 get_size() const { return m_size; }

    // The ranges the file gives, the only ones written or verified; the rest of the
    // flash is left as it is.
    struct SECTION {
        u64 start = 0;
        PGMALGO_IMAGE_BYTES data;
    };
    void add_section(u64 start, PGMALGO_IMAGE_BYTES data) { m_sections.push_back({start, data}); }
    const std::vector<SECTION>& sections() const { return m_sections; }
    // Drops what views the file, once the operation is over.
    virtual void forget_file_bytes() { m_sections.clear(); }

    std::vector<u8>& readback() { return m_readback; }
    const std::vector<u8>& readback() const { return m_readback; }

private:
    std::string m_name;
    u64 m_size;
    std::vector<SECTION> m_sections;
    std::vector<u8> m_readback;
};

class PGMALGO_FLASH_INFO_QSPI : public PGMALGO_FLASH_INFO {
public:
    PGMALGO_FLASH_INFO_QSPI(std::string name, u64 size_bytes, u32) : PGMALGO_FLASH_INFO(std::move(name), size_bytes) {}
};

// An SD/MMC card: 512-byte blocks; the image is a list of partitions.
class PGMALGO_FLASH_INFO_SDMMC : public PGMALGO_FLASH_INFO {
public:
    struct PARTITION {
        PGMALGO_IMAGE_BYTES data;  // none for an examine
        u64 start_address = 0;
        u64 n_bytes = 0;
    };
    PGMALGO_FLASH_INFO_SDMMC(std::string name, u64 size_bytes, u32) : PGMALGO_FLASH_INFO(std::move(name), size_bytes) {}
    void add_partition(PARTITION partition) { m_partitions.push_back(std::move(partition)); }
    std::vector<PARTITION>& partitions() { return m_partitions; }
    void forget_file_bytes() override
    {
        for (PARTITION& partition : m_partitions)
            partition.data = {};
    }
    const std::vector<PARTITION>& partitions() const { return m_partitions; }

private:
    std::vector<PARTITION> m_partitions;
};
