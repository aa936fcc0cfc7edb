#pragma once
// A flash (or card) behind a device as an algorithm element carries it: its name
// and size, the image to write (the bytes of the flash, from address `start` on) and,
// after an examine, the bytes read back.
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

#include <string>
#include <vector>

class PGMALGO_FLASH_INFO {
public:
    PGMALGO_FLASH_INFO(std::string name, u64 size_bytes) : m_name(std::move(name)), m_size(size_bytes) {}
    virtual ~PGMALGO_FLASH_INFO() = default;

    const std::string& get_name() const { return m_name; }
    u64 get_size() const { return m_size; }

    // The flash image: `data` is the whole flash (size bytes); [start, start + n) is
    // the range the file gives, the only one written, verified or checked.
    void set_data(std::vector<u8> data, u64 start, u64 n)
    {
        m_data = std::move(data);
        m_start = start;
        m_n = n;
    }
    const std::vector<u8>& get_data() const { return m_data; }
    u64 get_start() const { return m_start; }
    u64 get_range_bytes() const { return m_n; }

    std::vector<u8>& readback() { return m_readback; }
    const std::vector<u8>& readback() const { return m_readback; }

private:
    std::string m_name;
    u64 m_size;
    std::vector<u8> m_data;
    u64 m_start = 0;
    u64 m_n = 0;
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
        std::vector<u8> data;
        u64 start_address = 0;
        u64 n_bytes = 0;
    };
    PGMALGO_FLASH_INFO_SDMMC(std::string name, u64 size_bytes, u32) : PGMALGO_FLASH_INFO(std::move(name), size_bytes) {}
    void add_partition(PARTITION partition) { m_partitions.push_back(std::move(partition)); }
    std::vector<PARTITION>& partitions() { return m_partitions; }
    const std::vector<PARTITION>& partitions() const { return m_partitions; }

private:
    std::vector<PARTITION> m_partitions;
};
