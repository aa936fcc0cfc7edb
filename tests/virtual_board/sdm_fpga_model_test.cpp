// The SDM FPGA model from its published protocol (prog_algolib/pgmalgo_sdm_mailbox.h,
// prog_fileio/pgmio_sdm_file_formats.md), driven bit by bit on the board with words
// and streams encoded here by hand; and a TAP that joins the chain at run time.
#include "virtual_board/models/sdm_fpga_model.h"
#include "scan_client/scan_client.h"
#include "virtual_board/vb_bits.h"
#include "virtual_board/vb_board.h"

#include <boost/crc.hpp>
#include <gtest/gtest.h>

#include <vector>

namespace {

// Drives a modelled FPGA through its JTAG port and checks what it answers. SDM_BENCH puts one
// device on a board and loads one instruction; from then on each command is a DR scan of sync
// word, header and payload. Answers queue in the model and leave in later read scans, so a test
// must read them in the order of its commands or it will check an older answer. The stream helpers
// build configuration data with matching CRCs, which the refusal tests then spoil. The last test
// uses the scan client instead, to follow an open handle while the chain changes.
constexpr u32 IDCODE = 0x06A40A4Du;
constexpr u32 SUBDEVICE = 0x51A0;
constexpr u64 FABRIC_BYTES = 64;
constexpr u32 SYNC = 0x5D4C3B2A;

// The range is not checked here, so from + n must stay within the vector.
u32 crc32(const std::vector<u8>& bytes, std::size_t from, std::size_t n)
{
    boost::crc_32_type crc;
    crc.process_bytes(bytes.data() + from, n);
    return crc.checksum();
}

// Least significant byte first, whatever the host's byte order: 0x4D445344 goes out as 44 53 44
// 4D.
void put(std::vector<u8>& out, u32 v)
{
    for (int b = 0; b < 4; ++b)
        out.push_back(static_cast<u8>(v >> (8 * b)));
}

// Holds no length or CRC: stream() works both out from data, so a test that wants a wrong one has
// to change the finished bytes.
struct SECTION {
    u32 kind;
    u32 target;
    u32 subdevice;
    std::vector<u8> data;
};

// Lays out a 20-byte header, then for each section another 20-byte header and its data. With
// firmware() and fabric() the firmware data sits at bytes 40 to 79, the fabric data at 100 to 163,
// and the whole is 164 bytes long.
std::vector<u8> stream(u32 flags, const std::vector<SECTION>& sections)
{
    std::vector<u8> out;
    put(out, 0x4D445344);
    put(out, 1);
    put(out, flags);
    put(out, static_cast<u32>(sections.size()));
    // The CRC is worked out before put() appends it, so it covers just the four words ahead of it.
    put(out, crc32(out, 0, 16));
    for (const SECTION& s : sections) {
        put(out, s.kind);
        put(out, s.target);
        put(out, s.subdevice);
        put(out, static_cast<u32>(s.data.size()));
        put(out, crc32(s.data, 0, s.data.size()));
        out.insert(out.end(), s.data.begin(), s.data.end());
        // Padding brings the next section header to a word boundary. It is in neither the
        // section's length nor its CRC, both written above from the bare data.
        while (out.size() % 4 != 0)
            out.push_back(0);
    }
    return out;
}

SECTION firmware() { return {1, IDCODE, SUBDEVICE, std::vector<u8>(40, 0x5A)}; }
// The default size fills the bench's configuration memory exactly. The step of 7 gives each of the
// 64 bytes its own value (1, 8, 15 and so on), so a shifted or swapped byte shows in the
// comparison.
SECTION fabric(u64 n = FABRIC_BYTES)
{
    std::vector<u8> data(n);
    for (u64 k = 0; k < n; ++k)
        data[k] = static_cast<u8>(k * 7 + 1);
    return {2, IDCODE, SUBDEVICE, data};
}

class SDM_BENCH {
public:
    SDM_BENCH()
    {
        VB_SDM_FPGA_PARAMS p;
        p.fpga.idcode = IDCODE;
        // 64 bytes make 512 bits; a fabric section of another size is refused with 0x106.
        p.fpga.config_bits = FABRIC_BYTES * 8;
        p.subdevice_id = SUBDEVICE;
        // With both times at zero the tests can ask for the status right after the last data scan,
        // without moving the board's clock.
        p.config_ns_per_kib = 0;
        p.firmware_load_us = 0;
        model = std::make_unique<VB_SDM_FPGA_MODEL>(p);
        board.add_device(*model);
        // Needed once only: scan() goes through the DR states alone, so the instruction stays in
        // place for all later scans.
        load_ir(0x0F0);
    }

    // The instruction register is 10 bits long. Going from Shift-IR to Run-Test/Idle passes
    // through Update-IR, and that is where the new instruction takes effect.
    void load_ir(u64 code)
    {
        board.move_to(VB_TAP_STATE::SHIFT_IR);
        const std::vector<u8> bits = vb_bits_of(code, 10);
        board.shift(bits.data(), 0, nullptr, 0, 10, true);
        board.move_to(VB_TAP_STATE::RUN_TEST_IDLE);
    }

    // One DR scan: `lead` zero bits, then the words; returns the first n_out words shifted out.
    std::vector<u32> scan(const std::vector<u32>& words, u32 n_out = 0, u32 lead = 0)
    {
        // The scan is as long as the larger of the two directions needs. scan({}, 4) clocks 128
        // bits in which TDI stays zero, so no sync word goes in and the read starts no command.
        const u64 n = lead + std::max<u64>(words.size(), n_out) * 32;
        // The spare byte keeps the buffers from being empty when a scan has no bits.
        std::vector<u8> tdi(vb_bytes_for_bits(n) + 1, 0), tdo(vb_bytes_for_bits(n) + 1, 0);
        for (std::size_t i = 0; i < words.size(); ++i)
            vb_set_bits(tdi.data(), lead + i * 32, 32, words[i]);
        board.move_to(VB_TAP_STATE::SHIFT_DR);
        board.shift(tdi.data(), 0, tdo.data(), 0, n, true);
        board.move_to(VB_TAP_STATE::RUN_TEST_IDLE);
        std::vector<u32> out(n_out);
        // Words are taken from the first clock of the scan, not from `lead`, which only moves what
        // is sent.
        for (u32 i = 0; i < n_out; ++i)
            out[i] = static_cast<u32>(vb_get_bits(tdo.data(), i * 32, 32));
        return out;
    }

    // A request has the command in the low 12 bits and the payload's word count above it. Answers
    // turn this round: word count low, command from bit 12, status from bit 24. Five words of
    // payload add 0x5000 to the command.
    static u32 header(u32 command, u32 length) { return command | length << 12; }

    // Counts the payload for the header and sends everything in one scan, since a command does not
    // carry over into the next. It reads nothing back; an answer stays queued until a later
    // scan({}, n).
    void send(u32 command, const std::vector<u32>& payload = {})
    {
        std::vector<u32> words{SYNC, header(command, static_cast<u32>(payload.size()))};
        words.insert(words.end(), payload.begin(), payload.end());
        scan(words);
    }

    // Sends a whole stream as BEGIN, a single DATA command and END. The length goes out twice, in
    // BEGIN and as the first word of DATA.
    void configure(const std::vector<u8>& bytes)
    {
        send(VB_SDM_FPGA_MODEL::CMD_CONFIG_BEGIN, {static_cast<u32>(bytes.size())});
        std::vector<u32> payload{static_cast<u32>(bytes.size())};
        for (std::size_t k = 0; k < bytes.size(); k += 4) {
            // Packs bytes in the order put() wrote them. A last word with fewer than four bytes
            // would be filled up with zeros.
            u32 w = 0;
            for (std::size_t b = 0; b < 4 && k + b < bytes.size(); ++b)
                w |= u32{bytes[k + b]} << (8 * b);
            payload.push_back(w);
        }
        send(VB_SDM_FPGA_MODEL::CMD_CONFIG_DATA, payload);
        send(VB_SDM_FPGA_MODEL::CMD_CONFIG_END);
        scan({}, 1);  // the BEGIN answer
    }

    // {state, error, CONF_DONE}
    std::vector<u32> config_status()
    {
        // Expects an empty answer queue, otherwise the four words read here would begin with an
        // older answer. configure() leaves it that way by reading the BEGIN answer.
        send(VB_SDM_FPGA_MODEL::CMD_CONFIG_STATUS);
        const std::vector<u32> r = scan({}, 4);
        EXPECT_EQ(r[0], 3u | VB_SDM_FPGA_MODEL::CMD_CONFIG_STATUS << 12);
        return {r[1], r[2], r[3]};
    }

    // Declared before the model, so it is built first and destroyed last.
    VB_BOARD board;
    std::unique_ptr<VB_SDM_FPGA_MODEL> model;
};

TEST(SdmFpgaModel, AWholeGoodStreamConfiguresTheFabric)
{
    SDM_BENCH bench;
    bench.configure(stream(0, {firmware(), fabric()}));

    // State 1, no error and CONF_DONE high.
    EXPECT_EQ(bench.config_status(), (std::vector<u32>{1, 0, 1}));
    EXPECT_TRUE(bench.model->user_mode());
    EXPECT_EQ(bench.model->configuration_memory(), fabric().data);
}

TEST(SdmFpgaModel, StreamsItRefuses)
{
    struct CASE {
        const char* name;
        std::vector<u8> bytes;
        u32 error;
    };
    std::vector<u8> bad_crc = stream(0, {firmware(), fabric()});
    // Byte 60 is the 21st byte of the firmware data, so the section's CRC fails while both headers
    // stay intact.
    bad_crc[60] ^= 1;
    std::vector<u8> cut = stream(0, {firmware(), fabric()});
    // Takes 8 of the 64 fabric bytes. configure() announces the shortened length of 156, so the
    // transfer itself is complete and only the section inside it falls short.
    cut.erase(cut.end() - 8, cut.end());
    // The first four have correct CRCs throughout, because stream() works them out after the
    // change; what is refused there is the content. fabric(60) gives 480 bits where 512 are
    // wanted.
    const CASE cases[] = {
        {"sub-device ID", stream(0, {{1, IDCODE, 0x9999, firmware().data}, fabric()}), 0x104},
        {"target ID", stream(0, {{1, 0x0123456F, SUBDEVICE, firmware().data}, fabric()}), 0x103},
        {"fabric first", stream(0, {fabric(), firmware()}), 0x105},
        {"fabric size", stream(0, {firmware(), fabric(FABRIC_BYTES - 4)}), 0x106},
        {"section CRC", bad_crc, 0x102},
        {"incomplete", cut, 0x107},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        // A new bench for each case, so no error or loaded firmware is left over from the one
        // before.
        SDM_BENCH bench;
        bench.configure(c.bytes);
        EXPECT_EQ(bench.config_status(), (std::vector<u32>{2, c.error, 0}));
        EXPECT_FALSE(bench.model->conf_done());
        // Holds even where the firmware section is good and comes first, as in the fabric size and
        // cut-off cases: a refused stream leaves no firmware behind.
        EXPECT_FALSE(bench.model->firmware_loaded());
    }
}

TEST(SdmFpgaModel, AFirmwareOnlyStreamLeavesConfDoneLow)
{
    SDM_BENCH bench;
    bench.configure(stream(0, {firmware()}));

    // The header announces one section, so the stream is complete and the state is 1, unlike the
    // cut stream above, which ends in state 2.
    EXPECT_EQ(bench.config_status(), (std::vector<u32>{1, 0, 0}));
    EXPECT_TRUE(bench.model->firmware_loaded());
    EXPECT_FALSE(bench.model->user_mode());
}

TEST(SdmFpgaModel, MailboxFramingSyncCutOffAndConsumption)
{
    SDM_BENCH bench;
    // Bits ahead of the sync word are not commands.
    bench.scan({SYNC, SDM_BENCH::header(VB_SDM_FPGA_MODEL::CMD_QSPI_QUERY, 0)}, 0, 3);
    // A command longer than its scan is dropped and answered with status 2.
    bench.scan({SYNC, SDM_BENCH::header(VB_SDM_FPGA_MODEL::CMD_CONFIG_DATA, 5), 1, 2});
    // The command scans consumed nothing; only the first word of this one leaves
    // whole: the rest stays for the next read.
    const std::vector<u32> first = bench.scan({}, 1);
    // The query was found although it started at bit 3, so the sync word need not lie on a word
    // boundary of the scan.
    EXPECT_EQ(first[0], 2u | VB_SDM_FPGA_MODEL::CMD_QSPI_QUERY << 12);
    const std::vector<u32> rest = bench.scan({}, 4);
    EXPECT_EQ(rest[0], 0u);  // queued bytes
    EXPECT_EQ(rest[1], 0u);  // no flash error
    EXPECT_EQ(rest[2], VB_SDM_FPGA_MODEL::CMD_CONFIG_DATA << 12 | 0x02u << 24);
    // An empty queue shifts out zeros.
    EXPECT_EQ(rest[3], 0u);
    // The cut-off command is counted as well; the two read scans are not.
    EXPECT_EQ(bench.model->commands_received(), 2u);
}

TEST(SdmFpgaModel, FlashRequestsQueueWhileTheFlashWrites)
{
    SDM_BENCH bench;
    VB_SPI_NOR_FLASH flash(spi_nor_variant("GENQ64"));
    bench.model->attach_flash(1, &flash);
    bench.model->boot_firmware();
    bench.send(VB_SDM_FPGA_MODEL::CMD_QSPI_OPEN);
    bench.send(VB_SDM_FPGA_MODEL::CMD_QSPI_SET_CS, {1});
    // The payload is address low word, address high word and length in bytes; write and read
    // requests below begin the same way.
    bench.send(VB_SDM_FPGA_MODEL::CMD_QSPI_ERASE, {0x10000, 0, 0x10000});
    std::vector<u32> write{0x10000, 0, 600};
    for (u32 k = 0; k < 150; ++k)
        write.push_back(0x01020304u * (k + 1));
    bench.send(VB_SDM_FPGA_MODEL::CMD_QSPI_WRITE, write);
    // Queued, not written yet: the erase takes its time.
    bench.send(VB_SDM_FPGA_MODEL::CMD_QSPI_QUERY);
    // Erase and write put no answer of their own in the queue, so the query's words follow
    // directly on the two headers.
    std::vector<u32> r = bench.scan({}, 5);
    EXPECT_EQ(r[0], VB_SDM_FPGA_MODEL::CMD_QSPI_OPEN << 12);
    EXPECT_EQ(r[1], VB_SDM_FPGA_MODEL::CMD_QSPI_SET_CS << 12);
    EXPECT_EQ(r[2], 2u | VB_SDM_FPGA_MODEL::CMD_QSPI_QUERY << 12);
    EXPECT_EQ(r[3], 600u);
    EXPECT_EQ(flash.counters().sector_erases, 1u);
    EXPECT_EQ(flash.counters().page_programs, 0u);

    // Three seconds of board time let the erase finish and the queued pages after it.
    bench.board.wait_ns(3'000'000'000ull);
    bench.send(VB_SDM_FPGA_MODEL::CMD_QSPI_READ, {0x10000, 0, 8});
    r = bench.scan({}, 3);
    EXPECT_EQ(r[0], 2u | VB_SDM_FPGA_MODEL::CMD_QSPI_READ << 12);
    EXPECT_EQ(r[1], 0x01020304u);
    EXPECT_EQ(r[2], 0x02040608u);
    // 600 bytes from a page start: three page programs.
    EXPECT_EQ(flash.counters().page_programs, 3u);
    // Word 150 is 0x01020304 times 150, whose top byte is 0x97. It goes out last, so it lands on
    // the final byte of the 600.
    EXPECT_EQ(flash.peek(0x10000 + 599), static_cast<u8>((0x01020304u * 150) >> 24));
}

// Our compact certificate with one root key: "CCRT", version 1, type, subtype, 1 key
// (owner, no parent, 8 key words), no payload, CRC; as a {bytes, words} payload.
std::vector<u32> ccert_payload(u32 type, u32 owner)
{
    std::vector<u8> file;
    for (u32 v : {0x54524343u, 1u, type, 1u, 1u, owner, 0xFFFFFFFFu, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 0u})
        put(file, v);
    // Covers the 64 bytes of the sixteen words above and makes the file 68 bytes long.
    put(file, crc32(file, 0, file.size()));
    std::vector<u32> payload{static_cast<u32>(file.size())};
    // Reads four bytes at a time without a bound check, which works because the file is made of
    // whole words.
    for (std::size_t k = 0; k < file.size(); k += 4)
        payload.push_back(u32{file[k]} | u32{file[k + 1]} << 8 | u32{file[k + 2]} << 16 | u32{file[k + 3]} << 24);
    return payload;
}

TEST(SdmFpgaModel, ItsWrappedKeyGoesOutOnlyToACertificateOfItsOwn)
{
    SDM_BENCH bench;
    VB_SPI_NOR_FLASH flash(spi_nor_variant("GENQ64"));  // 8 MiB: the key's sector at 0x7F0000
    bench.model->attach_flash(0, &flash);
    const u32 READ = VB_SDM_FPGA_MODEL::CMD_PUF_WKEY_READ;
    // Writes a key wrapped by silicon of the given seed straight into the flash, replacing the one
    // before. The key's sector is the last 64 KiB of the part.
    auto store = [&](u64 seed) {
        VB_SDM_PUF silicon(seed, bench.model->sdm_params().puf_type);
        const std::vector<u32> wrapped = silicon.wrap({0xCAFEF00D, 0x13579BDF});
        std::vector<u8> bytes;
        for (u32 w : wrapped)
            put(bytes, w);
        flash.fill(0x7F0000, bytes);
        return wrapped;
    };
    const std::vector<u32> own = store(bench.model->sdm_params().puf_seed);
    // Reads one word and keeps its top byte, so it suits refusals: the words of a successful
    // answer would stay queued and upset the next read.
    auto status_of = [&](u32 type, u32 owner) {
        bench.send(READ, ccert_payload(type, owner));
        return bench.scan({}, 1)[0] >> 24;
    };

    EXPECT_EQ(status_of(2, IDCODE), 0x04u);  // no firmware yet
    bench.model->boot_firmware();
    bench.send(READ, ccert_payload(2, IDCODE | 0x30000000u));  // version bits do not matter
    std::vector<u32> r = bench.scan({}, 1 + static_cast<u32>(own.size()));
    EXPECT_EQ(r[0], static_cast<u32>(own.size()) | READ << 12);
    EXPECT_EQ(std::vector<u32>(r.begin() + 1, r.end()), own);

    EXPECT_EQ(status_of(1, IDCODE), 0x0Du);              // not the wrapped-key type
    EXPECT_EQ(status_of(2, IDCODE ^ 0x00001000u), 0x0Du);  // another device's chain
    store(bench.model->sdm_params().puf_seed + 1);         // a key another device wrapped
    // The certificate is accepted this time; it is the stored key that does not belong to this
    // device.
    EXPECT_EQ(status_of(2, IDCODE), 0x0Cu);
}

TEST(SdmFpgaModel, CardBlocksSizeRegisterAndBusy)
{
    SDM_BENCH bench;
    VB_SDMMC_CARD card(16, 1'000'000);  // 8 KiB, 1 ms busy per block
    using M = VB_SDM_FPGA_MODEL;
    // Before the firmware, and without a card, the controller refuses.
    bench.send(M::CMD_SDMMC_OPEN);
    EXPECT_EQ(bench.scan({}, 1)[0], M::ST_NO_FIRMWARE << 24 | M::CMD_SDMMC_OPEN << 12);
    bench.model->boot_firmware();
    bench.send(M::CMD_SDMMC_OPEN);
    EXPECT_EQ(bench.scan({}, 1)[0], M::ST_NO_FLASH << 24 | M::CMD_SDMMC_OPEN << 12);
    bench.model->attach_card(&card);
    bench.send(M::CMD_SDMMC_OPEN);
    bench.send(M::CMD_SDMMC_SIZE);
    // Two answers in one read: the bare OPEN header, then SIZE with a 64-bit byte count, low word
    // first.
    std::vector<u32> r = bench.scan({}, 4);
    EXPECT_EQ(r[0], M::CMD_SDMMC_OPEN << 12);
    EXPECT_EQ(r[1], 2u | M::CMD_SDMMC_SIZE << 12);
    EXPECT_EQ(r[2], 16u * 512);
    EXPECT_EQ(r[3], 0u);

    // Two blocks from block 3: the second waits for the card to finish the first.
    std::vector<u32> write{3, 0, 2};
    // 256 words are 1024 bytes, two blocks of 512, as the block count says.
    for (u32 k = 0; k < 256; ++k)
        write.push_back(0xA0000000u + k);
    bench.send(M::CMD_SDMMC_WRITE, write);
    bench.send(M::CMD_SDMMC_STATUS);
    r = bench.scan({}, 3);
    EXPECT_EQ(r[0], 2u | M::CMD_SDMMC_STATUS << 12) << "a write answers only when refused";
    EXPECT_EQ(r[1], 1u) << "busy";
    // Both blocks are counted, and readable from the card, while it still reports busy.
    EXPECT_EQ(card.blocks_written(), 2u);
    EXPECT_EQ(card.read_range(3 * 512, 4), (std::vector<u8>{0x00, 0x00, 0x00, 0xA0}));
    // The last byte of block 4 is the top byte of 0xA00000FF; the first byte of block 5 was not
    // touched.
    EXPECT_EQ(card.read_range(5 * 512 - 1, 2), (std::vector<u8>{0xA0, 0x00}));
    bench.board.wait_ns(2'000'000);
    bench.send(M::CMD_SDMMC_STATUS);
    r = bench.scan({}, 3);
    EXPECT_EQ(r[1], 0u) << "not busy once both blocks' times passed";
    EXPECT_EQ(r[2], 0u);

    bench.send(M::CMD_SDMMC_READ, {4, 0, 1});
    // One header and the 128 words of a block. Block 4 holds the second half of the write, hence
    // words 0x80 to 0xFF.
    r = bench.scan({}, 129);
    EXPECT_EQ(r[0], 128u | M::CMD_SDMMC_READ << 12);
    EXPECT_EQ(r[1], 0xA0000080u);
    EXPECT_EQ(r[128], 0xA00000FFu);
    // Past the card's end, or a payload not a whole number of blocks: refused.
    bench.send(M::CMD_SDMMC_READ, {16, 0, 1});
    // One data word is 4 bytes where one block needs 512.
    bench.send(M::CMD_SDMMC_WRITE, {0, 0, 1, 7});
    r = bench.scan({}, 2);
    EXPECT_EQ(r[0], M::ST_BAD_ARGUMENT << 24 | M::CMD_SDMMC_READ << 12);
    EXPECT_EQ(r[1], M::ST_BAD_ARGUMENT << 24 | M::CMD_SDMMC_WRITE << 12);
    EXPECT_EQ(card.blocks_written(), 2u);
}

TEST(SdmFpgaModel, ADesignSwitchesItsCompanionTapInFront)
{
    SDM_BENCH bench;
    VB_BASIC_DEVICE companion("HPS", 8, 0x06A4F04Du);
    bench.board.add_detached_device(companion);
    bench.model->set_companion(&bench.board, &companion);
    const u64 generation = bench.board.chain_generation();
    // Flag bit 0 is set here and clear in the other tests' streams; with it the configured design
    // brings in the companion.
    bench.configure(stream(0x1, {firmware(), fabric()}));

    // Stops the test if the join did not happen, before taps are looked up by position.
    ASSERT_EQ(bench.board.tap_count(), 2u);
    EXPECT_EQ(&bench.board.tap(0).model(), &companion);
    EXPECT_NE(bench.board.chain_generation(), generation);
}

// A TAP joining in front of an open device: the next chain read sees it and the
// handle still reaches its own device.
TEST(VbBoardChain, AJoiningTapLeavesOpenHandlesBoundToTheirDevice)
{
    VB_BOARD board;
    VB_BASIC_DEVICE& a = board.add_basic_device("A", 8, 0x0000A0A1u);
    VB_BASIC_DEVICE& b = board.add_basic_device("B", 8, 0x0000B0B1u);
    VB_BASIC_DEVICE joining("J", 8, 0x0000C0C1u);
    board.add_detached_device(joining);
    SCX_HARDWARE_REGISTRATION hardware(7480, "USB-Vextor [USB-7]", board);
    SCX_CHAIN* chain = hardware.chain();
    SCX_OPEN* open = nullptr;
    // Index 1 is B, the second device.
    ASSERT_EQ(scx_open_device(chain, 1, &open, nullptr, 0, "test"), SCX_OK);

    // The chain is now A, J, B, which moves B from position 1 to 2 under the open handle.
    board.connect_device(joining, &b);

    // Room in the array going in, number of devices found coming out, so it is set again before
    // the second read.
    u32 count = 3;
    SCX_DEVICE devices[3] = {};
    ASSERT_EQ(scx_read_device_chain(chain, &count, devices, true), SCX_OK);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(devices[1].id, 0x0000C0C1u);
    ASSERT_EQ(scx_lock(open, 1000, 1), SCX_OK);
    u32 captured = 0;
    ASSERT_EQ(scx_access_ir(open, 0x12, &captured, 0), SCX_OK);
    EXPECT_EQ(board.tap(2).instruction(), 0x12u) << "the handle stays on B";
    EXPECT_EQ(&board.tap(2).model(), &b);
    // Eight ones are the JTAG BYPASS instruction in an 8-bit register, so J only passes data
    // through while B is addressed.
    EXPECT_EQ(board.tap(1).instruction(), 0xFFu);
    (void)a;

    board.disconnect_device(joining);
    count = 3;
    ASSERT_EQ(scx_read_device_chain(chain, &count, devices, true), SCX_OK);
    EXPECT_EQ(count, 2u);
    // The lock taken earlier still holds, and B is back at position 1.
    ASSERT_EQ(scx_access_ir(open, 0x21, &captured, 0), SCX_OK);
    EXPECT_EQ(board.tap(1).instruction(), 0x21u);
    scx_unlock(open);
    scx_close_device(open);
}

}  // namespace
