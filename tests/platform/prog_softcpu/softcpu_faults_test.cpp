// Faults of the board and bad input: each ends with the library's one message, the
// programmer's return code in the debug log, "Operation failed", the processor back
// on its own program (when it stopped) and nothing open or locked.
#include "softcpu_rig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>

using ::testing::ElementsAre;

namespace {

constexpr u32 OP_PROGRAM = 1, OP_VERIFY = 2, OP_EXAMINE = 8, OP_ERASE = 0x80;
constexpr u32 CFI_ID = 0x00898901;

LUMO2_FLASH_IMAGE image(LUMO2_FLASH_KIND kind, u32 id, u64 start, std::vector<u8> data)
{
    LUMO2_FLASH_IMAGE i;
    i.kind = kind;
    i.flash_id = id;
    i.start_address = start;
    i.data = std::move(data);
    return i;
}

struct FAULT_CASE {
    const char* name;
    VB_SOFT_CPU_PARAMS cpu;
    // Arms the fault, adds the child; returns the library's message.
    std::function<std::string(SOFTCPU_RIG&)> arm;
    int code;
    bool flash_untouched;
};

std::vector<u8> data_of(u32 seed) { return softcpu_bytes(20000, seed); }

std::string cfi_child(SOFTCPU_RIG& rig, u32 id = CFI_ID, u32 mask = OP_ERASE | OP_PROGRAM | OP_VERIFY)
{
    const std::string path = rig.write_image("a.flash", image(LUMO2_FLASH_KIND::CFI, id, 0x40000, data_of(1)));
    rig.add_child(path, mask, "CFI_16Mb");
    return path;
}

}  // namespace

TEST(SoftCpuFaults, EachFaultGivesItsMessageAndOperationFailed)
{
    VB_SOFT_CPU_PARAMS small_ram;
    small_ram.ram_bytes = 0x18000;  // the image's second buffer lies outside RAM
    const std::vector<FAULT_CASE> cases = {
        {"wrong flash ID", {},
         [](SOFTCPU_RIG& rig) {
             const std::string path = cfi_child(rig, 0x00891234);
             return "Soft-processor flash programmer: " + path +
                    " is for flash ID 0x891234, but the flash of device 1 has ID 0x898901";
         },
         7, true},
        {"no such processor", {},
         [](SOFTCPU_RIG& rig) {
             rig.element().set_ufp_value(0, 1);  // the element names processor 1; the hub has 0
             cfi_child(rig);
             return std::string("Soft-processor flash programmer: device 1 has no soft processor 1 on its debug hub");
         },
         3, true},
        {"processor never stops", {},
         [](SOFTCPU_RIG& rig) {
             rig.cpu->set_never_stops(true);
             cfi_child(rig);
             return std::string("Soft-processor flash programmer: the processor of device 1 does not stop");
         },
         5, true},
        {"image rejected", small_ram,
         [](SOFTCPU_RIG& rig) {
             cfi_child(rig);
             return std::string("Soft-processor flash programmer: the processor of device 1 did not run the flash programmer");
         },
         6, true},
        {"flash busy forever", {},
         [](SOFTCPU_RIG& rig) {
             rig.cfi->slow_program_in_block(0x40000, 1'000'000'000'000ull);
             cfi_child(rig);
             return std::string("Soft-processor flash programmer: Program failed at flash address 0x40000: the flash stays busy");
         },
         8, false},
        {"stuck bit", {},
         [](SOFTCPU_RIG& rig) {
             const std::vector<u8> data = data_of(2);
             const u32 at = 0x10005;
             const bool bit3 = (data[at - 0x10000] >> 3) & 1;
             rig.spi->set_stuck_bit(at, 3, !bit3);
             rig.add_child(rig.write_image("s.flash", image(LUMO2_FLASH_KIND::SPI, 0x14, 0x10000, data)),
                           OP_PROGRAM | OP_VERIFY, "VANQS16");
             const u8 read = static_cast<u8>(data[at - 0x10000] ^ 0x08);
             return fmt::format("Soft-processor flash programmer: verify failed at flash address 0x10005: read 0x{:X}, "
                                "expected 0x{:X}",
                                read, data[at - 0x10000]);
         },
         9, false},
        {"no SPI flash", {},
         [](SOFTCPU_RIG& rig) {
             rig.spi->set_present(false);
             rig.add_child(rig.write_image("s.flash", image(LUMO2_FLASH_KIND::SPI, 0x14, 0, data_of(3))), OP_PROGRAM,
                           "VANQS16");
             return std::string("Soft-processor flash programmer: no SPI flash answers behind the processor of device 1");
         },
         7, true},
        {"image for the other kind", {},
         [](SOFTCPU_RIG& rig) {
             const std::string path = rig.write_image("s.flash", image(LUMO2_FLASH_KIND::SPI, 0, 0, data_of(4)));
             rig.add_child(path, OP_PROGRAM, "CFI_16Mb");
             return "Soft-processor flash programmer: flash image " + path +
                    " is not valid: it is for a SPI flash, the device's flash is CFI";
         },
         7, true},
        {"image past the flash's end", {},
         [](SOFTCPU_RIG& rig) {
             const std::string path = rig.write_image("a.flash", image(LUMO2_FLASH_KIND::CFI, 0, 0x1FF000, data_of(5)));
             rig.add_child(path, OP_PROGRAM, "CFI_16Mb");
             return "Soft-processor flash programmer: " + path + " ends at 0x203E20, past the flash's 0x200000 bytes";
         },
         7, true},
        {"truncated image file", {},
         [](SOFTCPU_RIG& rig) {
             const std::string path = cfi_child(rig);
             std::filesystem::resize_file(path, 1000);
             return "Soft-processor flash programmer: flash image " + path +
                    " is not valid: the file has 1000 bytes, its header asks for 20044";
         },
         1, true},
        {"image file with a changed byte", {},
         [](SOFTCPU_RIG& rig) {
             const std::string path = cfi_child(rig);
             std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
             f.seekp(100);
             f.put('\x5A');
             return "Soft-processor flash programmer: flash image " + path + " is not valid: the CRC of the data does not hold";
         },
         1, true},
    };
    for (const FAULT_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        SOFTCPU_RIG rig(c.cpu);
        const std::string message = c.arm(rig);
        EXPECT_FALSE(rig.engage());
        std::vector<std::string> texts;
        for (const POSTED& p : rig.messages())
            texts.push_back(p.text);
        EXPECT_THAT(texts, ElementsAre(message, "Operation failed"));
        EXPECT_TRUE(rig.has_debug("LumoII Flash Programmer Return Code = " + std::to_string(c.code)));
        if (c.flash_untouched) {
            EXPECT_EQ(rig.cfi->words_programmed(), 0u);
            EXPECT_EQ(rig.cfi->block_erases(0x40000), 0u);
            EXPECT_EQ(rig.spi->counters().page_programs, 0u);
            EXPECT_EQ(rig.spi->counters().sector_erases, 0u);
        }
        if (std::string(c.name) != "processor never stops" && std::string(c.name) != "no such processor") {
            EXPECT_TRUE(rig.cpu->runs_own_program());
        }
        rig.expect_released();
    }
}

// Client errors on the way: at the hub's open, the node's lock, a data block and a
// status read. Each gives the library's message naming the call, "Operation failed",
// and nothing left open or locked.
TEST(SoftCpuFaults, ClientErrorsEndTheRunCleanly)
{
    struct CASE {
        const char* function;
        u32 nth;
        const char* where;
    };
    const std::vector<CASE> cases = {
        {"scx_open_device", 1, "sld_hub_open"},
        {"scx_lock", 2, "sld_node_lock_manual"},
        {"scx_access_dr", 40, "sld_node_flush"},
        {"scx_flush", 12, "sld_node_flush"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.function);
        SOFTCPU_RIG rig;
        cfi_child(rig);
        rig.board.faults().fail_call(c.function, 87, c.nth, "injected");
        EXPECT_FALSE(rig.engage());
        const std::vector<POSTED> messages = rig.messages();
        ASSERT_EQ(messages.size(), 2u) << ::testing::PrintToString(messages);
        EXPECT_EQ(messages[0].id, 214005u);
        EXPECT_NE(messages[0].text.find(std::string(" at ") + c.where + ":"), std::string::npos) << messages[0].text;
        EXPECT_EQ(messages[1].text, "Operation failed");
        EXPECT_EQ(rig.board.faults().pending(), 0u);
        rig.expect_released();
    }
}

// A client error at a read scan: the processor's status while it stops, the mailbox
// status while a command runs, a block of the flash read back by examine. Each fails
// the run with the library's message; the reads queued into buffers the run has left
// are never written (the sanitizer run would name such a write).
TEST(SoftCpuFaults, AClientErrorAtAReadEndsTheRunCleanly)
{
    // A small flash: examine reads all of it.
    auto arm = [](SOFTCPU_RIG& rig) {
        rig.add_child(rig.write_image("a.flash", image(LUMO2_FLASH_KIND::CFI, CFI_ID, 0x8000, data_of(6))),
                      OP_PROGRAM | OP_VERIFY | OP_EXAMINE, "CFI_16Mb");
    };
    // The good run: which data scans read the node's answers back (the hub's own
    // enumeration reads four bits at a time).
    std::vector<u32> reads;
    {
        SOFTCPU_RIG rig({}, softcpu_cfi_part(17));
        arm(rig);
        ASSERT_TRUE(rig.engage());
        const auto scans = rig.board.log().calls("scx_access_dr");
        for (u32 i = 0; i < scans.size(); ++i)
            if (scans[i]->args.size() == 6 && scans[i]->args[0] >= 32 && scans[i]->args[5] != 0)
                reads.push_back(i + 1);
    }
    ASSERT_GE(reads.size(), 4u);
    // The first reads (the processor's status), one in the middle, the last (examine).
    for (const u32 nth : {reads[0], reads[1], reads[reads.size() / 2], reads.back()}) {
        SCOPED_TRACE("read scan " + std::to_string(nth));
        SOFTCPU_RIG rig({}, softcpu_cfi_part(17));
        arm(rig);
        rig.board.faults().fail_call("scx_access_dr", 87, nth, "injected");
        EXPECT_FALSE(rig.engage());
        const std::vector<POSTED> messages = rig.messages();
        ASSERT_EQ(messages.size(), 2u) << ::testing::PrintToString(messages);
        EXPECT_EQ(messages[0].id, 214005u);
        EXPECT_EQ(messages[0].type, MSG_POST_ERROR);
        EXPECT_NE(messages[0].text.find(" at sld_node_flush:"), std::string::npos) << messages[0].text;
        EXPECT_EQ(messages[1].text, "Operation failed");
        EXPECT_EQ(rig.board.faults().pending(), 0u);
        EXPECT_TRUE(rig.cpu->runs_own_program());
        rig.expect_released();
    }
}
