// The SPI NOR parts of the board: identification bytes and datasheet figures. The
// flash manager's part table (platform/prog_devices) has one row per part here, with
// the same figures.
#include "virtual_board/models/spi_nor_variant.h"

#include <stdexcept>

namespace {

constexpr u64 MBIT_BYTES = 1024 * 1024 / 8;
constexpr u64 MS = 1'000'000;
constexpr u64 S = 1'000'000'000;

using STYLE = VB_SPI_NOR_REGISTER_STYLE;

// Signature-only serial configuration devices: 0xAB answers, 0x9F does not.
VB_SPI_NOR_VARIANT signature_part(const char* name, u8 signature, u32 mbit, u32 sector_kb, u8 protect_mask,
                                  u8 division, u64 sector_erase_ns, u64 bulk_erase_ns)
{
    VB_SPI_NOR_VARIANT v;
    v.name = name;
    v.has_jedec_id = false;
    v.has_signature = true;
    v.signature = signature;
    v.size_bytes = mbit * MBIT_BYTES;
    v.sector_bytes = sector_kb * 1024;
    v.has_subsector = false;
    v.page_program_ns = 5 * MS;
    v.sector_erase_ns = sector_erase_ns;
    v.bulk_erase_ns = bulk_erase_ns;
    v.register_write_ns = 10 * MS;
    v.protect_mask = protect_mask;
    v.protection_division = division;
    return v;
}

// Quad parts with configuration registers and flag status.
VB_SPI_NOR_VARIANT nvcr_part(const char* name, u8 type, u8 capacity, u32 mbit, u8 dies, u8 signature)
{
    VB_SPI_NOR_VARIANT v;
    v.name = name;
    v.maker = 0x20;
    v.memory_type = type;
    v.capacity = capacity;
    v.extended_id = {0x10, 0x00};
    v.has_signature = true;
    v.signature = signature;
    v.size_bytes = mbit * MBIT_BYTES;
    v.page_program_ns = 5 * MS;
    v.sector_erase_ns = 3 * S;
    v.subsector_erase_ns = 800 * MS;
    v.bulk_erase_ns = static_cast<u64>(mbit) * 2 * S / 8 + 60 * S;
    v.register_write_ns = 8 * MS;
    v.protect_mask = 0x5C;  // BP0..BP2 in bits 2..4, BP3 in bit 6
    v.bottom_mask = 0x20;
    v.protection_division = static_cast<u8>(mbit >= 1024 ? 12 : mbit >= 512 ? 11 : mbit >= 256 ? 10 : 9);
    v.four_byte = mbit >= 256;
    v.style = STYLE::NVCR;
    v.die_count = dies;
    return v;
}

std::vector<VB_SPI_NOR_VARIANT> build()
{
    std::vector<VB_SPI_NOR_VARIANT> t;
    // name, signature, Mbit, sector KB, BP bits, division, sector erase, bulk erase
    t.push_back(signature_part("VANQS1", 0x10, 1, 32, 0x0C, 3, 3 * S, 6 * S));
    t.push_back(signature_part("VANQS4", 0x12, 4, 64, 0x1C, 4, 3 * S, 10 * S));
    t.push_back(signature_part("VANQS16", 0x14, 16, 64, 0x1C, 6, 3 * S, 40 * S));
    t.push_back(signature_part("VANQS32", 0x15, 32, 64, 0x1C, 7, 3 * S, 80 * S));
    t.push_back(signature_part("VANQS64", 0x16, 64, 64, 0x1C, 7, 3 * S, 160 * S));
    t.push_back(signature_part("VANQS128", 0x18, 128, 256, 0x1C, 7, 6 * S, 210 * S));

    t.push_back(nvcr_part("VANQQ128", 0xBA, 0x18, 128, 1, 0x18));
    t.push_back(nvcr_part("VANQQ256", 0xBA, 0x19, 256, 1, 0x19));
    t.push_back(nvcr_part("VANQQ512", 0xBA, 0x20, 512, 2, 0x20));
    t.push_back(nvcr_part("VANQQ1024", 0xBA, 0x21, 1024, 4, 0x21));
    t.push_back(nvcr_part("N25Q512", 0xBB, 0x20, 512, 2, 0x20));

    {   // 256 Mbit, 32-bit addresses through 0xB7/0xE9, quad enable in status bit 6.
        VB_SPI_NOR_VARIANT v;
        v.name = "MX25Z256";
        v.maker = 0xC2;
        v.memory_type = 0x20;
        v.capacity = 0x19;
        v.has_signature = true;
        v.signature = 0x18;
        v.size_bytes = 256 * MBIT_BYTES;
        v.page_program_ns = 3 * MS;
        v.sector_erase_ns = 2 * S;
        v.subsector_erase_ns = 200 * MS;
        v.bulk_erase_ns = 300 * S;
        v.register_write_ns = 10 * MS;
        v.protect_mask = 0x3C;
        v.protection_division = 10;
        v.four_byte = true;
        v.style = STYLE::STATUS_QE6;
        t.push_back(v);
    }
    {   // 256 Mbit, bank register for 32-bit addresses, configuration register.
        VB_SPI_NOR_VARIANT v;
        v.name = "S25FLZ256";
        v.maker = 0x01;
        v.memory_type = 0x02;
        v.capacity = 0x19;
        v.extended_id = {0x4D, 0x01};
        v.has_signature = true;
        v.signature = 0x18;
        v.size_bytes = 256 * MBIT_BYTES;
        v.page_program_ns = 2 * MS;
        v.sector_erase_ns = 2600 * MS;
        v.subsector_erase_ns = 725 * MS;
        v.bulk_erase_ns = 330 * S;
        v.register_write_ns = 2 * MS;
        v.protect_mask = 0x1C;
        v.bottom_mask = 0x20;  // TBPROT, read back through the status for the engine's rule
        v.protection_division = 9;
        v.four_byte = true;
        v.bank_register = true;
        v.style = STYLE::CONFIG_REGISTER;
        t.push_back(v);
    }
    {   // 8 Mbit part used with a 16-Mbit image (half size); quad enable in register 0x3F.
        VB_SPI_NOR_VARIANT v;
        v.name = "VANQH8";
        v.maker = 0x1F;
        v.memory_type = 0x85;
        v.capacity = 0x01;
        v.size_bytes = 8 * MBIT_BYTES;
        v.page_program_ns = 3 * MS;
        v.sector_erase_ns = 1300 * MS;
        v.subsector_erase_ns = 300 * MS;
        v.bulk_erase_ns = 28 * S;
        v.register_write_ns = 10 * MS;
        v.protect_mask = 0x0C;
        v.protection_division = 255;
        v.half_size = true;
        v.style = STYLE::STATUS3F;
        t.push_back(v);
    }
    {   // 8 Mbit word-program part, protected at power-up.
        VB_SPI_NOR_VARIANT v;
        v.name = "VANQW8";
        v.maker = 0xBF;
        v.memory_type = 0x25;
        v.capacity = 0x8E;
        v.has_signature = false;
        v.size_bytes = 8 * MBIT_BYTES;
        v.page_program_ns = 10'000;  // one word
        v.sector_erase_ns = 25 * MS;
        v.subsector_erase_ns = 25 * MS;
        v.bulk_erase_ns = 50 * MS;
        v.register_write_ns = 10 * MS;
        v.aai_word_ns = 10'000;
        v.protect_mask = 0x1C;
        v.protection_division = 4;
        v.startup_protected = true;
        v.aai = true;
        t.push_back(v);
    }
    {   // 64 Mbit part whose block protection follows no scheme the engine knows.
        VB_SPI_NOR_VARIANT v;
        v.name = "GENQ64";
        v.maker = 0xEF;
        v.memory_type = 0x40;
        v.capacity = 0x17;
        v.has_signature = true;
        v.signature = 0x16;
        v.size_bytes = 64 * MBIT_BYTES;
        v.page_program_ns = 3 * MS;
        v.sector_erase_ns = 2 * S;
        v.subsector_erase_ns = 400 * MS;
        v.bulk_erase_ns = 100 * S;
        v.register_write_ns = 10 * MS;
        v.protect_mask = 0x1C;
        v.bottom_mask = 0x20;
        v.protection_division = 255;
        v.style = STYLE::STATUS2;
        t.push_back(v);
    }
    // Quad-SPI loader parts: one per maker behaviour of its flash table.
    {   // Maker 0xC2: quad enable in status bit 6, 4-KB sectors.
        auto mx = [](const char* name, u8 capacity, u32 mbit, u64 bulk_s) {
            VB_SPI_NOR_VARIANT v;
            v.name = name;
            v.maker = 0xC2;
            v.memory_type = 0x20;
            v.capacity = capacity;
            v.size_bytes = mbit * MBIT_BYTES;
            v.sector_bytes = 64 * 1024;
            v.page_program_ns = 1500'000;
            v.sector_erase_ns = 700 * MS;
            v.subsector_erase_ns = 60 * MS;
            v.bulk_erase_ns = bulk_s * S;
            v.register_write_ns = 5 * MS;
            v.protect_mask = 0x3C;
            v.protection_division = 15;
            v.style = STYLE::STATUS_QE6;
            return v;
        };
        t.push_back(mx("QNOR-C2-8", 0x14, 8, 8));
        t.push_back(mx("QNOR-C2-128", 0x18, 128, 100));
    }
    {   // Maker 0xEF: second status register, quad enable bit 1, 16-bit status writes.
        VB_SPI_NOR_VARIANT v;
        v.name = "QNOR-EF-4";
        v.maker = 0xEF;
        v.memory_type = 0x40;
        v.capacity = 0x13;
        v.size_bytes = 4 * MBIT_BYTES;
        v.page_program_ns = 700'000;
        v.sector_erase_ns = 1 * S;
        v.subsector_erase_ns = 100 * MS;
        v.bulk_erase_ns = 3 * S;
        v.register_write_ns = 10 * MS;
        v.protect_mask = 0x1C;
        v.bottom_mask = 0x20;
        v.protection_division = 255;
        v.style = STYLE::STATUS2;
        t.push_back(v);
    }
    {   // Maker 0x1F: quad enable in bit 7 of register 0x3F (written 0x3E).
        VB_SPI_NOR_VARIANT v;
        v.name = "QNOR-1F-16";
        v.maker = 0x1F;
        v.memory_type = 0x86;
        v.capacity = 0x00;
        v.size_bytes = 16 * MBIT_BYTES;
        v.page_program_ns = 2 * MS;
        v.sector_erase_ns = 900 * MS;
        v.subsector_erase_ns = 200 * MS;
        v.bulk_erase_ns = 20 * S;
        v.register_write_ns = 10 * MS;
        v.protect_mask = 0x0C;
        v.protection_division = 255;
        v.style = STYLE::STATUS3F;
        t.push_back(v);
    }
    // Maker 0x01, 128 Mbit: the fifth ID byte tells 256-KB (0) from 64-KB (1) sectors.
    for (u8 variant : {u8{0}, u8{1}}) {
        VB_SPI_NOR_VARIANT v;
        v.name = variant == 0 ? "QNOR-01-128A" : "QNOR-01-128B";
        v.maker = 0x01;
        v.memory_type = 0x20;
        v.capacity = 0x18;
        v.extended_id = {0x4D, variant};
        v.size_bytes = 128 * MBIT_BYTES;
        v.sector_bytes = variant == 0 ? 256 * 1024 : 64 * 1024;
        v.page_program_ns = 2 * MS;
        v.sector_erase_ns = 2 * S;
        v.subsector_erase_ns = 400 * MS;
        v.bulk_erase_ns = 200 * S;
        v.register_write_ns = 2 * MS;
        v.protect_mask = 0x1C;
        v.protection_division = 255;
        v.style = STYLE::CONFIG_REGISTER;
        t.push_back(v);
    }
    return t;
}

}  // namespace

const std::vector<VB_SPI_NOR_VARIANT>& spi_nor_variants()
{
    static const std::vector<VB_SPI_NOR_VARIANT> table = build();
    return table;
}

const VB_SPI_NOR_VARIANT& spi_nor_variant(const std::string& name)
{
    for (const auto& v : spi_nor_variants())
        if (v.name == name)
            return v;
    throw std::out_of_range("no SPI NOR part named " + name);
}
