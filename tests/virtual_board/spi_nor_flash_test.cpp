// The SPI NOR flash model against the JEDEC command set: identification, program,
// erase, busy times, protection, addressing modes, power-down, protocols, SFDP and
// the faults it can be given.
#include "virtual_board/models/spi_nor_flash.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Exercises the flash model directly, with no board or FPGA in between. Small helpers send whole
// chip-select transactions, and the tests look at stored bytes, status bits and counters
// afterwards. Time is moved by hand with advance_ns(), so a program or erase stays busy until a
// test moves the clock or calls wait_ready(). A change to memory therefore goes write enable,
// command, wait; leaving out the first gets it refused, leaving out the last makes the next
// command meet a busy part. Two tests feed the same traffic to twin parts by different routes and
// compare the results.
constexpr u64 MS = 1'000'000;

// Gives a new part on each call, so twins made from one name share no contents or state.
VB_SPI_NOR_FLASH make(const char* name) { return VB_SPI_NOR_FLASH(spi_nor_variant(name)); }

// The latch is used up by a program, so this comes before each such command, not once per test.
void wren(VB_SPI_NOR_FLASH& f) { f.command({0x06}); }

// Polls status bit 0 and moves the clock 1 ms per try, up to 100 s of model time. If the part is
// still busy then, it returns without failing. The clock may pass the true end by up to 1 ms, so
// exact timing tests advance the clock themselves.
void wait_ready(VB_SPI_NOR_FLASH& f)
{
    for (int i = 0; i < 100000 && (f.command({0x05}, 1)[0] & 1) != 0; ++i)
        f.advance_ns(MS);
}

// Sends three address bytes, so address bits above 23 are dropped and the part must not be in
// four-byte mode. A refused program goes unnoticed here; callers find it through peek() or the
// counters.
void page_program(VB_SPI_NOR_FLASH& f, u32 address, std::vector<u8> data)
{
    wren(f);
    std::vector<u8> out = {0x02, static_cast<u8>(address >> 16), static_cast<u8>(address >> 8), static_cast<u8>(address)};
    out.insert(out.end(), data.begin(), data.end());
    f.transaction(out);
    wait_ready(f);
}

// Uses a three-byte address like page_program(). It does not wait: a busy part gives back 0xFF
// bytes.
std::vector<u8> read(VB_SPI_NOR_FLASH& f, u32 address, std::size_t n)
{
    std::vector<u8> in(n);
    const u8 out[] = {0x03, static_cast<u8>(address >> 16), static_cast<u8>(address >> 8), static_cast<u8>(address)};
    f.transaction(out, in);
    return in;
}

// Identification bytes as the parts' datasheets give them (hand-written here).
struct ID_CASE {
    const char* part;
    std::vector<u8> jedec;   // empty: no 0x9F answer
    int signature;           // -1: no 0xAB answer
};

TEST(SpiNorFlash, AnswersItsIdentification)
{
    const ID_CASE cases[] = {
        {"VANQS1", {}, 0x10},          {"VANQS4", {}, 0x12},          {"VANQS16", {}, 0x14},
        {"VANQS32", {}, 0x15},         {"VANQS64", {}, 0x16},         {"VANQS128", {}, 0x18},
        {"VANQQ128", {0x20, 0xBA, 0x18}, 0x18}, {"VANQQ256", {0x20, 0xBA, 0x19}, 0x19},
        {"VANQQ512", {0x20, 0xBA, 0x20}, 0x20}, {"VANQQ1024", {0x20, 0xBA, 0x21}, 0x21},
        {"N25Q512", {0x20, 0xBB, 0x20}, 0x20},  {"MX25Z256", {0xC2, 0x20, 0x19}, 0x18},
        {"S25FLZ256", {0x01, 0x02, 0x19, 0x4D, 0x01}, 0x18}, {"VANQH8", {0x1F, 0x85, 0x01}, -1},
        {"VANQW8", {0xBF, 0x25, 0x8E}, -1}, {"GENQ64", {0xEF, 0x40, 0x17}, 0x16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.part);
        auto f = make(c.part);
        // Five bytes are enough for the longest answer in the table.
        const auto id = f.command({0x9F}, 5);
        if (c.jedec.empty()) {
            EXPECT_EQ(id, std::vector<u8>(5, 0xFF));
        } else {
            // Compares only the bytes listed; what follows a three-byte ID is left open.
            EXPECT_TRUE(std::equal(c.jedec.begin(), c.jedec.end(), id.begin()));
        }
        // Three dummy bytes stand between the opcode and the signature. A second byte is read to
        // see it repeat.
        const auto sig = f.command({0xAB, 0, 0, 0}, 2);
        EXPECT_EQ(sig[0], c.signature < 0 ? 0xFF : c.signature);
        EXPECT_EQ(sig[1], sig[0]) << "the signature repeats";
    }
}

TEST(SpiNorFlash, ProgramsWithWriteEnableAndWrapsInsideThePage)
{
    auto f = make("VANQS64");
    EXPECT_EQ(read(f, 0, 4), std::vector<u8>(4, 0xFF));

    // Without write enable nothing is written.
    f.transaction(std::vector<u8>{0x02, 0, 0, 0, 0x12});
    EXPECT_EQ(f.peek(0), 0xFF);
    EXPECT_EQ(f.counters().refused_no_wel, 1u);

    // The first two bytes reach the page end at 0x1FF; the other two continue at 0x100, not at
    // 0x200.
    page_program(f, 0x1FE, {0xA1, 0xA2, 0xA3, 0xA4});
    EXPECT_EQ(read(f, 0x1FE, 2), (std::vector<u8>{0xA1, 0xA2}));
    EXPECT_EQ(read(f, 0x100, 2), (std::vector<u8>{0xA3, 0xA4})) << "the page wraps";
    EXPECT_EQ(f.peek(0x200), 0xFF);

    page_program(f, 0x1FE, {0x0F});
    // 0xA1 and 0x0F have only bit 0 in common, so 0x01 is left.
    EXPECT_EQ(f.peek(0x1FE), 0x01) << "programming only clears bits";
    EXPECT_FALSE(f.write_enabled());
}

TEST(SpiNorFlash, LongPageProgramKeepsTheLastPageOfBytesWrapped)
{
    auto f = make("VANQS64");
    // 300 bytes from page offset 0xF0: only the last 256 count, byte i landing at offset
    // (0xF0 + i) mod 256, so byte 44 opens the run at offset 0x1C and byte 299 ends it at 0x1B.
    std::vector<u8> data(300);
    // The 44 bytes that should drop out are 0x00 and the kept ones have bit 7 set. Since
    // programming clears bits, one dropped byte reaching the page would turn its cell to 0x00.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<u8>(i < 44 ? 0x00 : 0x80 | (i & 0x7F));
    page_program(f, 0x30F0, data);
    std::vector<u8> expected(256);
    for (std::size_t offset = 0; offset < 256; ++offset) {
        // Undoes the wrap: offset 0x1C takes byte 44 and 0xFF takes byte 271, then offset 0 goes
        // on with byte 272 and 0x1B ends with byte 299.
        const std::size_t i = offset >= 0x1C ? 44 + offset - 0x1C : 44 + offset + 0xE4;
        expected[offset] = data[i];
    }
    EXPECT_EQ(read(f, 0x3000, 256), expected);
    // This byte and the one at 0x3100 are the neighbours on either side of the page.
    EXPECT_EQ(f.peek(0x2FFF), 0xFF);
    EXPECT_EQ(f.peek(0x3100), 0xFF);
    EXPECT_EQ(f.counters().page_programs, 1u);
}

TEST(SpiNorFlash, ErasedBytesProgramNothingAndStoreNothing)
{
    auto f = make("VANQS64");
    page_program(f, 0x4000, std::vector<u8>(256, 0xFF));
    EXPECT_EQ(f.stored_blocks(), 0u) << "an all-0xFF page leaves the block erased";
    // The command still ran and counts as a program, although it changed no cell.
    EXPECT_EQ(f.counters().page_programs, 1u);
    page_program(f, 0x4FFF, {0x7F});
    EXPECT_EQ(f.stored_blocks(), 1u);
    EXPECT_EQ(f.peek(0x4FFF), 0x7F);
}

TEST(SpiNorFlash, BusyPartAnswersOnlyStatusReads)
{
    auto f = make("VANQS64");
    wren(f);
    // Sent without page_program(), which would wait until the part is ready and hide the busy
    // time.
    f.transaction(std::vector<u8>{0x02, 0, 0, 0x10, 0x55});
    EXPECT_EQ(f.command({0x05}, 1)[0] & 0x01, 0x01);
    EXPECT_EQ(read(f, 0x10, 1)[0], 0xFF) << "reads are ignored while busy";
    wren(f);
    // The write enable was ignored, so the latch stays low.
    EXPECT_FALSE(f.write_enabled());
    // The read and the write enable; the status read is answered and does not belong here.
    EXPECT_GE(f.counters().ignored_busy, 2u);

    // Exactly the variant's program time, which must be enough.
    f.advance_ns(f.variant().page_program_ns);
    // Bit 0 is busy and bit 1 the write-enable latch; both must be low once the program ends.
    EXPECT_EQ(f.command({0x05}, 1)[0] & 0x03, 0x00);
    EXPECT_EQ(read(f, 0x10, 1)[0], 0x55);
}

TEST(SpiNorFlash, ErasesSectorsSubsectorsAndTheWholePart)
{
    auto f = make("VANQQ128");
    // One zero byte each in subsectors 0 and 1 of sector 0, in sector 1 and in sector 2, so each
    // erase below has something to clear and something to leave.
    for (u32 a : {0x0000u, 0x1000u, 0x10000u, 0x20000u})
        page_program(f, a, {0x00});
    wren(f);
    f.command({0x20, 0x00, 0x10, 0x00});  // 4-KB subsector at 0x1000
    wait_ready(f);
    EXPECT_EQ(f.peek(0x1000), 0xFF);
    EXPECT_EQ(f.peek(0x0000), 0x00);
    wren(f);
    f.command({0xD8, 0x00, 0x00, 0x00});  // 64-KB sector 0
    wait_ready(f);
    EXPECT_EQ(f.peek(0x0000), 0xFF);
    EXPECT_EQ(f.peek(0x10000), 0x00);
    wren(f);
    f.command({0xC7});
    // Looked at before the wait: the busy time is counted when the erase starts.
    EXPECT_GE(f.counters().erase_busy_ns, f.variant().bulk_erase_time_ns());
    wait_ready(f);
    EXPECT_EQ(f.peek(0x10000), 0xFF);
    EXPECT_EQ(f.peek(0x20000), 0xFF);
    // Erasing gives the storage back; it does not keep blocks full of 0xFF.
    EXPECT_EQ(f.stored_blocks(), 0u);
}

// Block protection: BP value, top or bottom, and what stays writable.
TEST(SpiNorFlash, BlockProtectionKeepsProgramAndEraseOut)
{
    struct CASE {
        const char* part;
        u8 status;
        u64 protected_address;
        u64 free_address;
    };
    // VANQS64: 128 sectors, division 7: BP 6 protects the top half, BP 5 a quarter.
    // VANQQ128: 256 sectors, division 9, BP3 in status bit 6, TB in bit 5.
    const CASE cases[] = {
        {"VANQS64", 6 << 2, 0x400000, 0x3F0000},
        {"VANQS64", 5 << 2, 0x600000, 0x5F0000},
        {"VANQQ128", (1 << 6) | (0 << 2) | 0x20, 0x0, 0x800000},     // BP 8, bottom: lower half
        {"VANQQ128", (1 << 6) | (1 << 2), 0xFF0000, 0x100000},         // BP 9: all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.part << " status 0x" << std::hex << int(c.status));
        auto f = make(c.part);
        wren(f);
        f.command({0x01, c.status});
        // The status write takes time too, and until it ends the program below would be ignored as
        // busy, not refused as protected.
        wait_ready(f);
        // An exact match, so busy and write-enable latch must be low again as well.
        EXPECT_EQ(f.command({0x05}, 1)[0], c.status);
        page_program(f, static_cast<u32>(c.protected_address), {0x00});
        EXPECT_EQ(f.peek(c.protected_address), 0xFF);
        if (c.free_address != 0x100000 || c.status != ((1 << 6) | (1 << 2))) {
            page_program(f, static_cast<u32>(c.free_address), {0x00});
            EXPECT_EQ(f.peek(c.free_address), 0x00);
        }
        wren(f);
        f.command({0xC7});
        EXPECT_EQ(f.counters().bulk_erases, 0u) << "bulk erase refused while protected";
        // The page program and the bulk erase, each with write enable given, so protection alone
        // stops them.
        EXPECT_GE(f.counters().refused_protected, 2u);
    }
}

TEST(SpiNorFlash, StartupProtectedPartPowersUpProtected)
{
    auto f = make("VANQW8");
    // Mask 0x1C takes the three protection bits, all set on a new part.
    EXPECT_EQ(f.status() & 0x1C, 0x1C);
    f.set_status_bits(0);
    f.power_cycle();
    // The cleared bits survive the power cycle; power-on does not set them again.
    EXPECT_EQ(f.status() & 0x1C, 0x00) << "the protection bits are non-volatile";
}

TEST(SpiNorFlash, FourByteAddressing)
{
    auto f = make("VANQQ256");
    // 3-byte addresses reach only the low 16 MB.
    wren(f);
    // This part takes the mode change only as a command after write enable, hence the pair here
    // and again for 0xE9.
    f.command({0xB7});
    EXPECT_TRUE(f.four_byte_mode());
    // In the flag status register bit 7 means ready and bit 0 four-byte addressing.
    EXPECT_EQ(f.command({0x70}, 1)[0] & 0x81, 0x81);
    wren(f);
    f.transaction(std::vector<u8>{0x02, 0x01, 0x23, 0x45, 0x67, 0x3C});
    wait_ready(f);
    EXPECT_EQ(f.peek(0x1234567), 0x3C);
    wren(f);
    f.command({0xE9});
    EXPECT_FALSE(f.four_byte_mode());
    // With three bytes the top 0x01 cannot be sent, so this reaches another cell, still erased.
    EXPECT_EQ(read(f, 0x234567, 1)[0], 0xFF);
    // Opcode 0x13 brings four address bytes whatever the mode, so it reaches the programmed cell.
    EXPECT_EQ(f.command({0x13, 0x01, 0x23, 0x45, 0x67}, 1)[0], 0x3C);

    auto s = make("S25FLZ256");
    // Here the mode is a bit in a register written with 0x17 and read with 0x16.
    s.command({0x17, 0x80});
    EXPECT_TRUE(s.four_byte_mode()) << "bank register bit 7";
    EXPECT_EQ(s.command({0x16}, 1)[0], 0x80);
    s.command({0x17, 0x00});
    EXPECT_FALSE(s.four_byte_mode());

    auto m = make("MX25Z256");
    m.command({0xB7});
    EXPECT_TRUE(m.four_byte_mode()) << "no write enable needed on this part";
}

TEST(SpiNorFlash, DeepPowerDownAnswersOnlyRelease)
{
    auto f = make("VANQS16");
    f.command({0xB9});
    EXPECT_TRUE(f.deep_power_down());
    EXPECT_EQ(f.command({0x05}, 1)[0], 0xFF);
    // The release command returns the signature in the same transaction that wakes the part.
    EXPECT_EQ(f.command({0xAB, 0, 0, 0}, 1)[0], 0x14);
    EXPECT_FALSE(f.deep_power_down());
    EXPECT_EQ(f.command({0x05}, 1)[0], 0x00);
}

TEST(SpiNorFlash, ToleratesUpToSevenTrailingClocks)
{
    auto f = make("VANQS64");
    // A 9-bit write-enable frame and a 17-bit status write (one trailing clock each).
    auto shift = [&f](std::vector<bool> bits) {
        // One chip-select period of single clocks, so a frame can end in the middle of a byte,
        // which the byte calls cannot do.
        f.select();
        for (bool b : bits)
            f.clock_bit(b);
        f.deselect();
    };
    // Most significant bit first, as the part expects, then `extra` low bits.
    auto frame = [](std::vector<u8> bytes, u32 extra) {
        std::vector<bool> bits;
        for (u8 b : bytes)
            for (int i = 7; i >= 0; --i)
                bits.push_back((b >> i) & 1);
        bits.insert(bits.end(), extra, false);
        return bits;
    };
    shift(frame({0x06}, 1));
    EXPECT_TRUE(f.write_enabled());
    // 16 bits and 7 more, the longest tail that is still accepted. It relies on the latch set by
    // the frame before.
    shift(frame({0x01, 0x0C}, 7));
    f.advance_ns(f.variant().register_write_ns);
    EXPECT_EQ(f.status(), 0x0C);
    // Seven bits of an opcode are no command.
    shift(std::vector<bool>(7, true));
    shift(frame({0x06}, 0));
    // The first seven bits of 0x06. Deselecting there starts nothing, and the latch set by the
    // full frame stays set.
    shift(std::vector<bool>{false, false, false, false, false, true, true});
    EXPECT_TRUE(f.write_enabled());
}

// The byte path, the bit path and raw single lines drive the part the same way.
TEST(SpiNorFlash, BitPathsEqualTheBytePath)
{
    // The order matters: the write enable serves the program at 0x100, and the fast read later
    // fetches the bytes it stored.
    const std::vector<std::vector<u8>> commands = {
        {0x06}, {0x02, 0x00, 0x01, 0x00, 0xDE, 0xAD, 0xBE, 0xEF}, {0x05, 0x00}, {0x0B, 0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0},
        {0x9F, 0, 0, 0}, {0x5A, 0, 0, 0, 0, 0, 0, 0, 0}};
    auto by_bytes = make("VANQQ128");
    auto by_bits = make("VANQQ128");
    auto by_lines = make("VANQQ128");
    for (const auto& c : commands) {
        std::vector<u8> a(c.size()), b(c.size()), l(c.size());
        by_bytes.select();
        for (std::size_t i = 0; i < c.size(); ++i)
            a[i] = by_bytes.transfer(c[i]);
        by_bytes.deselect();
        by_bits.select();
        by_lines.select();
        for (std::size_t i = 0; i < c.size(); ++i)
            for (int k = 7; k >= 0; --k) {
                const bool bit = (c[i] >> k) & 1;
                b[i] = static_cast<u8>((b[i] << 1) | by_bits.clock_bit(bit));
                l[i] = static_cast<u8>((l[i] << 1) | ((by_lines.clock_lines(bit ? 1 : 0) >> 1) & 1));
            }
        by_bits.deselect();
        by_lines.deselect();
        EXPECT_EQ(a, b);
        EXPECT_EQ(a, l);
        // Lets the program finish before the next command, by the same amount on all three parts.
        by_bytes.advance_ns(10 * MS);
        by_bits.advance_ns(10 * MS);
        by_lines.advance_ns(10 * MS);
    }
    EXPECT_EQ(by_bytes.read_range(0x100, 4), (std::vector<u8>{0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(by_bits.read_range(0x100, 4), by_bytes.read_range(0x100, 4));
    EXPECT_EQ(by_lines.read_range(0x100, 4), by_bytes.read_range(0x100, 4));
}

// A run of bytes answers as the same bytes one transfer at a time, wherever the run
// starts: in the header, in a program's data, in a read's data, across blocks and past
// the part's end, over a stuck cell, while busy.
struct RUN_CASE {
    const char* name;
    const char* part;
    std::vector<u8> bytes;   // one transaction (nCS falls before, rises after)
    bool stuck = false;      // a stuck cell inside the data read
    bool four_byte = false;  // 0xB7 first
};

// The i >> 8 term matters past 256 bytes: 37 * 256 is a multiple of 256, so without it each page
// of data would equal the last and a wrong choice of kept bytes could pass.
std::vector<u8> pattern(std::vector<u8> head, std::size_t n, u8 seed)
{
    for (std::size_t i = 0; i < n; ++i)
        head.push_back(static_cast<u8>(seed + 37 * i + (i >> 8)));
    return head;
}

// The zeros are only there to clock the answer out.
std::vector<u8> zeros_after(std::vector<u8> head, std::size_t n)
{
    head.resize(head.size() + n, 0);
    return head;
}

TEST(SpiNorFlash, ByteRunsEqualByteTransfers)
{
    // Addresses are picked to meet an edge partway through: the read at 0x0FF0 crosses 0x1000
    // after 16 bytes, and the one at 0x7FFF8 reaches the end of its part after 8. The long program
    // sends 5000 bytes, of which one page is kept.
    const RUN_CASE cases[] = {
        {"page program", "VANQS128", pattern({0x02, 0x00, 0x12, 0x00}, 256, 1)},
        {"page program past a page and the kept bytes", "VANQS4", pattern({0x02, 0x01, 0x00, 0x80}, 5000, 9)},
        {"read across a block", "VANQS128", zeros_after({0x03, 0x00, 0x0F, 0xF0}, 64)},
        {"read wrapping at the part's end", "VANQS4", zeros_after({0x03, 0x07, 0xFF, 0xF8}, 40)},
        {"fast read across a block", "VANQS128", zeros_after({0x0B, 0x00, 0x1F, 0xFA, 0x00}, 300)},
        {"fast read over a stuck cell", "VANQS128", zeros_after({0x0B, 0x00, 0x12, 0x00, 0x00}, 64), true},
        {"four-byte read", "VANQQ256", zeros_after({0x13, 0x00, 0x00, 0x12, 0x10}, 40)},
        {"four-byte read of a part without it", "VANQS128", zeros_after({0x13, 0x00, 0x00, 0x12, 0x10}, 16)},
        {"read in four-byte mode", "VANQQ256", zeros_after({0x03, 0x00, 0x00, 0x12, 0x00}, 40), false, true},
        {"status read", "VANQS128", zeros_after({0x05}, 12)},
        {"identification", "VANQQ128", zeros_after({0x9F}, 24)},
        {"signature", "VANQS128", zeros_after({0xAB}, 8)},
        {"parameter table", "VANQQ128", zeros_after({0x5A, 0x00, 0x00, 0x00, 0x00}, 24)},
        {"sector erase with stray bytes", "VANQS128", pattern({0xD8, 0x00, 0x20, 0x00}, 9, 3)},
    };
    // What the runs read back: a programmed page across a block boundary and the part's
    // last bytes (written before each case, one byte transfer at a time).
    auto prepare = [](VB_SPI_NOR_FLASH& f, const RUN_CASE& c) {
        // Clears any protection so the programs below are accepted.
        f.set_status_bits(0);
        // The first 16 bytes end the page at 0x0FFF; the other 16 wrap to 0x0F00.
        page_program(f, 0x0FF0, pattern({}, 32, 0x40));
        page_program(f, 0x1200, pattern({}, 64, 0x70));
        page_program(f, static_cast<u32>(f.variant().size_bytes - 16), pattern({}, 16, 0xA0));
        // Address 0x1210 lies 16 bytes into the stuck-cell case's read, so a run has to deal with
        // it in the middle.
        if (c.stuck)
            f.set_stuck_bit(0x1210, 2, false);
        // Switched on only after the programs, because page_program() sends three address bytes.
        if (c.four_byte) {
            wren(f);
            f.command({0xB7});
        }
        wren(f);  // busy from the status write below: the run's command meets a busy part
        f.transaction(std::vector<u8>{0x01, 0x00});
    };
    // Runs of 3 and 7 split the header and data at uneven places, runs of 1 match the plain
    // transfers in size, and the last choice sends the whole transaction in one call.
    for (const RUN_CASE& c : cases)
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{7}, c.bytes.size()})
            for (const bool busy : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + ", runs of " + std::to_string(chunk) + (busy ? ", busy" : ""));
                auto by_byte = make(c.part);
                auto by_run = make(c.part);
                prepare(by_byte, c);
                prepare(by_run, c);
                // Without this step the status write from prepare() is still going on and the
                // command under test is ignored.
                if (!busy) {
                    by_byte.advance_ns(100 * MS);
                    by_run.advance_ns(100 * MS);
                }
                std::vector<u8> a(c.bytes.size()), b(c.bytes.size());
                by_byte.select();
                for (std::size_t i = 0; i < c.bytes.size(); ++i)
                    a[i] = by_byte.transfer(c.bytes[i]);
                by_byte.deselect();
                by_run.select();
                // The last run may be shorter, so its length is cut to what is left.
                for (std::size_t i = 0; i < c.bytes.size(); i += chunk)
                    by_run.transfer_bytes(c.bytes.data() + i, b.data() + i, std::min(chunk, c.bytes.size() - i));
                by_run.deselect();
                EXPECT_EQ(a, b);
                EXPECT_EQ(by_run.read_range(0, 0x2000), by_byte.read_range(0, 0x2000));
                EXPECT_EQ(by_run.read_range(by_run.variant().size_bytes - 64, 64),
                          by_byte.read_range(by_byte.variant().size_bytes - 64, 64));
                // Equal bytes are not enough: a fast path could store the right data and still
                // count commands or busy time differently.
                EXPECT_EQ(by_run.counters().page_programs, by_byte.counters().page_programs);
                EXPECT_EQ(by_run.counters().sector_erases, by_byte.counters().sector_erases);
                EXPECT_EQ(by_run.counters().ignored_busy, by_byte.counters().ignored_busy);
                EXPECT_EQ(by_run.counters().commands, by_byte.counters().commands);
                EXPECT_EQ(by_run.counters().busy_ns, by_byte.counters().busy_ns);
                EXPECT_EQ(by_run.status(), by_byte.status());
            }
}

TEST(SpiNorFlash, QuadProtocolTakesCommandsOnlyOnFourLines)
{
    auto f = make("VANQQ128");
    wren(f);
    f.command({0x61, 0x7F});  // EVCR bit 7 low: quad protocol
    EXPECT_EQ(f.protocol(), VB_SPI_NOR_FLASH::PROTOCOL::QUAD);
    // The part now expects four lines, so the usual one-line frame gets only 0xFF.
    EXPECT_EQ(f.command({0x9F}, 3), std::vector<u8>(3, 0xFF)) << "single-line commands are not understood";

    // 0x9F over four lines: two clocks of opcode, then the answer two clocks per byte.
    f.select();
    f.clock_lines(0x9);
    f.clock_lines(0xF);
    std::vector<u8> id;
    for (int i = 0; i < 3; ++i) {
        // Four bits per clock, the high half of each byte first.
        const u8 hi = f.clock_lines(0) & 0xF;
        const u8 lo = f.clock_lines(0) & 0xF;
        id.push_back(static_cast<u8>(hi << 4 | lo));
    }
    f.deselect();
    EXPECT_EQ(id, (std::vector<u8>{0x20, 0xBA, 0x18}));

    // The non-volatile register chooses the protocol at power-on.
    f.set_nvcr(0xFFFB);  // bit 2 low: dual
    // The register is applied at power-on. The quad setting made above is volatile and gives way
    // to it.
    f.power_cycle();
    EXPECT_EQ(f.protocol(), VB_SPI_NOR_FLASH::PROTOCOL::DUAL);
}

TEST(SpiNorFlash, AnswersItsParameterTable)
{
    auto f = make("VANQQ1024");
    // Three address bytes and one dummy byte come before the answer.
    const auto head = f.command({0x5A, 0, 0, 0, 0}, 8);
    EXPECT_EQ(std::string(head.begin(), head.begin() + 4), "SFDP");
    const auto dw = f.command({0x5A, 0, 0, 0x30, 0}, 8);
    // The second double word, low byte first. The top byte is widened before the shift because as
    // an int it could run into the sign bit.
    const u32 density = dw[4] | dw[5] << 8 | dw[6] << 16 | static_cast<u32>(dw[7]) << 24;
    EXPECT_EQ(density, 1024u * 1024 * 1024 - 1) << "1 Gbit, as bits - 1";
    // Bits 17 and 18 of the first double word, which are bits 1 and 2 of its third byte.
    EXPECT_EQ((dw[2] >> 1) & 3, 1) << "3- or 4-byte addressing";
    EXPECT_EQ(dw[1], 0x20) << "4-KB erase opcode";
}

TEST(SpiNorFlash, LargePartsStaySparse)
{
    auto f = make("VANQQ1024");
    wren(f);
    f.command({0xB7});
    wren(f);
    // The start of the last page of 128 MiB, so a part that stored everything below it would show
    // in the block count.
    f.transaction(std::vector<u8>{0x02, 0x07, 0xFF, 0xFF, 0x00, 0x5A});
    f.advance_ns(10 * MS);
    EXPECT_EQ(f.peek(0x7FFFF00), 0x5A);
    EXPECT_EQ(f.stored_blocks(), 1u);
}

TEST(SpiNorFlash, WordProgramAutoIncrementsUntilWriteDisable)
{
    auto f = make("VANQW8");
    // This part starts with its protection bits set, which would refuse the program.
    f.set_status_bits(0);
    wren(f);
    f.command({0xAD, 0x00, 0x01, 0x00, 0x11, 0x22});
    EXPECT_TRUE(f.aai_active());
    f.advance_ns(f.variant().aai_word_ns);
    // No address this time: the two bytes go on at 0x102, where the first word ended.
    f.command({0xAD, 0x33, 0x44});
    f.advance_ns(f.variant().aai_word_ns);
    EXPECT_TRUE(f.write_enabled()) << "write enable holds through the run";
    EXPECT_EQ(read(f, 0x100, 1)[0], 0xFF) << "only word program, write disable and status reads during the run";
    f.command({0x04});
    EXPECT_FALSE(f.aai_active());
    // The fifth byte shows the run stopped after two words.
    EXPECT_EQ(read(f, 0x100, 5), (std::vector<u8>{0x11, 0x22, 0x33, 0x44, 0xFF}));
}

TEST(SpiNorFlash, Faults)
{
    {
        auto f = make("VANQS64");
        f.set_present(false);
        EXPECT_EQ(f.command({0xAB, 0, 0, 0}, 1)[0], 0xFF) << "an absent chip select reads high";
    }
    {
        auto f = make("VANQS64");
        f.set_stuck_bit(0x20, 3, false);
        // 0xFF without bit 3.
        EXPECT_EQ(f.peek(0x20), 0xF7);
    }
    {
        auto f = make("VANQS64");
        f.set_never_ready(true);
        // A full second, far beyond a page program, and the busy bit is still up.
        f.advance_ns(1000 * MS);
        EXPECT_EQ(f.command({0x05}, 1)[0] & 1, 1);
    }
    {
        auto f = make("VANQS64");
        page_program(f, 0, {0x00});
        f.set_erase_leaves_bits(0x80);
        wren(f);
        f.command({0xD8, 0, 0, 0});
        wait_ready(f);
        // The erase brings back bits 0 to 6, while bit 7 stays low.
        EXPECT_EQ(f.peek(0), 0x7F);
    }
    {
        auto f = make("VANQS64");
        f.set_time_scale_percent(200);
        page_program(f, 0, {0x00});
        // Counts the part's own busy time, not the 1 ms steps wait_ready() took, so an exact
        // doubling can be checked.
        EXPECT_EQ(f.counters().program_busy_ns, 2 * f.variant().page_program_ns);
    }
    {
        auto f = make("VANQQ128");
        f.set_id_override(std::vector<u8>{0x99, 0x99, 0x99});
        // Without the override this part answers 0x20, 0xBA, 0x18.
        EXPECT_EQ(f.command({0x9F}, 3), std::vector<u8>(3, 0x99));
    }
}

}  // namespace
