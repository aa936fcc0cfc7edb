// The FPGA model on its own, driven through the board's TAP: what a configuration
// interface does with good and bad streams, start-up, status, two passes, IOCSR and
// the oscillator bypass.
#include "virtual_board/models/fpga_sram_model.h"
#include "virtual_board/vb_bits.h"
#include "virtual_board/vb_board.h"

#include <boost/crc.hpp>
#include <gtest/gtest.h>

#include <functional>

namespace {

// Tests the FPGA model without the programmer: hand-made bit streams are shifted through the
// board's TAP, and the model's state is checked both directly and through its status register.
// payload_of and crc_of supply the data, image_stream wraps it into a STREAM, and FPGA_BENCH owns
// the board and plays the instructions and data scans. A configuration is the program instruction,
// the clearing time and then the stream; startup comes after it, because user mode needs both a
// good image and enough clocks.
constexpr u32 IR_LENGTH = 10;

VB_FPGA_SRAM_PARAMS small_fpga()
{
    VB_FPGA_SRAM_PARAMS p;
    p.part_name = "HV5F30";
    p.idcode = 0x05A30EFF;
    p.config_bits = 300;
    p.status_length = 32;
    p.conf_done_bit = 11;
    p.startup_tck = 256;
    p.initialize_us = 2000;
    return p;
}

struct STREAM {
    std::vector<u8> bits;
    u64 n = 0;
    // The vector grows by a byte whenever n is a multiple of 8, so n is the exact length and the
    // last byte may be partly used. Scans go by n, not by the size of bits.
    void put(bool b)
    {
        if (n % 8 == 0)
            bits.push_back(0);
        vb_set_bit(bits.data(), n++, b);
    }
    void word(u32 w)
    {
        for (int i = 0; i < 32; ++i)
            put((w >> i) & 1);
    }
};

std::vector<u8> payload_of(u64 n_bits, u8 seed)
{
    std::vector<u8> p(vb_bytes_for_bits(n_bits));
    for (std::size_t i = 0; i < p.size(); ++i)
        p[i] = static_cast<u8>(seed + i * 29);
    // Clears the unused high bits of the last byte: 300 % 8 = 4 gives a mask of 0x0F. The CRC runs
    // over whole bytes and the tests compare whole bytes, so leftover bits would enter both.
    if (n_bits % 8)
        p.back() &= static_cast<u8>((1u << (n_bits % 8)) - 1);
    return p;
}

u32 crc_of(const std::vector<u8>& payload)
{
    boost::crc_32_type crc;
    crc.process_bytes(payload.data(), payload.size());
    return crc.checksum();
}

// The order is pad zeros, sync word, length, options, payload, CRC and 32 ones. A 300-bit payload
// with a pad of 7 gives 7 + 96 + 300 + 32 + 32 = 467 bits. A nonzero crc_xor spoils the CRC word
// and a nonzero length_override announces another length; the payload stays whole in both cases.
STREAM image_stream(const std::vector<u8>& payload, u64 n_bits, u32 pad, u32 options = 0, u32 crc_xor = 0,
                    u64 length_override = 0)
{
    STREAM s;
    for (u32 i = 0; i < pad; ++i)
        s.put(false);
    s.word(VB_FPGA_SRAM_MODEL::SYNC_WORD);
    s.word(static_cast<u32>(length_override ? length_override : n_bits));
    s.word(options);
    for (u64 i = 0; i < n_bits; ++i)
        s.put(vb_get_bit(payload.data(), i));
    s.word(crc_of(payload) ^ crc_xor);
    for (int i = 0; i < 32; ++i)
        s.put(true);
    return s;
}

class FPGA_BENCH {
public:
    explicit FPGA_BENCH(VB_FPGA_SRAM_PARAMS p) : model(board.emplace_device<VB_FPGA_SRAM_MODEL>(std::move(p)))
    {
        // ir, dr_write and dr_read each return the TAP to Run-Test/Idle, so the first of them
        // starts from the same state as the later ones. Leaving a shift that way passes the update
        // state, where a new instruction takes effect.
        board.move_to(VB_TAP_STATE::RUN_TEST_IDLE);
    }
    void ir(u64 code)
    {
        const std::vector<u8> bits = vb_bits_of(code, IR_LENGTH);
        board.move_to(VB_TAP_STATE::SHIFT_IR);
        board.shift(bits.data(), 0, nullptr, 0, IR_LENGTH, true);
        board.move_to(VB_TAP_STATE::RUN_TEST_IDLE);
    }
    void dr_write(const u8* bits, u64 offset, u64 n)
    {
        board.move_to(VB_TAP_STATE::SHIFT_DR);
        board.shift(bits, offset, nullptr, 0, n, true);
        board.move_to(VB_TAP_STATE::RUN_TEST_IDLE);
    }
    std::vector<u8> dr_read(u32 n)
    {
        std::vector<u8> zeros(vb_bytes_for_bits(n)), out(vb_bytes_for_bits(n));
        board.move_to(VB_TAP_STATE::SHIFT_DR);
        board.shift(zeros.data(), 0, out.data(), 0, n, true);
        board.move_to(VB_TAP_STATE::RUN_TEST_IDLE);
        return out;
    }
    // Reads the flag as a host would, by loading the status instruction. That replaces the
    // instruction loaded before, so a later step has to load its own again.
    bool status_conf_done()
    {
        ir(model.params().ins_status);
        const auto s = dr_read(model.params().status_length);
        return vb_get_bit(s.data(), model.params().conf_done_bit);
    }
    // PROGRAM, the clearing time, the stream in one scan.
    void configure(const STREAM& s)
    {
        ir(model.params().ins_program);
        // 2000 us become 2000000 ns. Data sent sooner is not taken, as one of the flawed cases
        // shows.
        board.wait_ns(u64{model.params().initialize_us} * 1000);
        dr_write(s.bits.data(), 0, s.n);
    }
    void startup(u64 clocks)
    {
        ir(model.params().ins_startup);
        board.idle(clocks);
    }

    // Must be declared before model: members are built in declaration order, and the initializer
    // of model already calls the board.
    VB_BOARD board;
    VB_FPGA_SRAM_MODEL& model;
};

TEST(FpgaSramModel, GoodImageRaisesConfDoneAndStartupEntersUserMode)
{
    FPGA_BENCH b(small_fpga());
    const auto payload = payload_of(300, 3);
    EXPECT_FALSE(b.status_conf_done());
    b.configure(image_stream(payload, 300, 7));
    EXPECT_TRUE(b.model.conf_done());
    EXPECT_TRUE(b.status_conf_done());
    EXPECT_EQ(b.model.configuration_memory(), payload);
    EXPECT_EQ(b.model.last_sync_offset(), 7u);
    EXPECT_FALSE(b.model.user_mode());
    // startup_tck is 256, so 255 clocks must not be enough; the single clock added below completes
    // the count without loading the instruction again.
    b.startup(255);
    EXPECT_FALSE(b.model.user_mode());
    b.board.idle(1);
    EXPECT_TRUE(b.model.user_mode());

    // Every other status bit reads 1, so reading the wrong bit cannot pass a bad image.
    b.ir(b.model.params().ins_program);
    const auto status = (b.ir(b.model.params().ins_status), b.dr_read(32));
    EXPECT_EQ(vb_get_bits(status.data(), 0, 32), 0xFFFFFFFFull & ~(1ull << 11));
    EXPECT_EQ(b.model.configuration_memory(), std::vector<u8>(payload.size(), 0));
    EXPECT_FALSE(b.model.user_mode());
}

TEST(FpgaSramModel, StreamMayComeInSeveralScans)
{
    FPGA_BENCH b(small_fpga());
    const auto payload = payload_of(300, 9);
    const STREAM s = image_stream(payload, 300, 0);
    b.ir(b.model.params().ins_program);
    b.board.wait_ns(2'000'000);
    // 460 bits in scans of 37 make 12 full scans and one of 16. The length word, bits 32 to 63, is
    // split between the first two, so the model has to keep its place across scans.
    for (u64 at = 0; at < s.n; at += 37)
        b.dr_write(s.bits.data(), at, std::min<u64>(37, s.n - at));
    EXPECT_TRUE(b.model.conf_done());
    EXPECT_EQ(b.model.configuration_memory(), payload);
}

TEST(FpgaSramModel, FlawedConfigurationsLeaveConfDoneLow)
{
    const auto payload = payload_of(300, 5);
    struct CASE {
        const char* what;
        std::function<void(VB_FPGA_SRAM_PARAMS&)> params;
        std::function<void(FPGA_BENCH&)> run;
        // Images the model counts as received, valid or not: 1 when the stream ran through to its
        // CRC word, 0 when it was cut short or not taken.
        u32 images;
    };
    const CASE cases[] = {
        {"bad CRC word", {}, [&](FPGA_BENCH& b) { b.configure(image_stream(payload, 300, 0, 0, 1)); }, 1},
        {"image for another size", {},
         [&](FPGA_BENCH& b) { b.configure(image_stream(payload, 300, 0, 0, 0, 299)); }, 1},
        {"stream cut before the CRC word", {},
         [&](FPGA_BENCH& b) {
             STREAM s = image_stream(payload, 300, 0);
             // Takes off the 32 closing ones and the last 8 bits of the CRC word, which is
             // therefore never complete.
             s.n -= 40;
             b.configure(s);
         },
         0},
        {"data sent before the memory was cleared", {},
         [&](FPGA_BENCH& b) {
             const STREAM s = image_stream(payload, 300, 0);
             b.ir(b.model.params().ins_program);
             b.board.wait_ns(1'000'000);
             b.dr_write(s.bits.data(), 0, s.n);
         },
         0},
        {"transmission error", {},
         [&](FPGA_BENCH& b) {
             b.model.inject_payload_bit_error(123);
             b.configure(image_stream(payload, 300, 0));
         },
         1},
        {"preamble missing", [](VB_FPGA_SRAM_PARAMS& p) { p.needs_preamble = true; },
         [&](FPGA_BENCH& b) { b.configure(image_stream(payload, 300, 0)); }, 0},
        {"flash port engaged", [](VB_FPGA_SRAM_PARAMS& p) { p.apf_port = true; },
         [&](FPGA_BENCH& b) { b.configure(image_stream(payload, 300, 0)); }, 0},
        {"sync word off the device's alignment", [](VB_FPGA_SRAM_PARAMS& p) { p.sync_alignment = 8; },
         [&](FPGA_BENCH& b) { b.configure(image_stream(payload, 300, 3)); }, 0},
        {"two-pass device given the second pass only", [](VB_FPGA_SRAM_PARAMS& p) { p.two_pass = true; },
         [&](FPGA_BENCH& b) { b.configure(image_stream(payload, 300, 0, VB_FPGA_SRAM_MODEL::OPTION_SECOND_PASS)); },
         1},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        VB_FPGA_SRAM_PARAMS p = small_fpga();
        if (c.params)
            c.params(p);
        FPGA_BENCH b(p);
        c.run(b);
        EXPECT_FALSE(b.model.conf_done());
        EXPECT_FALSE(b.status_conf_done());
        EXPECT_EQ(b.model.images_received(), c.images);
        // 1000 clocks are well over the 256 needed, so it is the failed configuration, not a short
        // start-up, that holds user mode back.
        b.startup(1000);
        EXPECT_FALSE(b.model.user_mode());
    }
}

TEST(FpgaSramModel, PreambleAndFlashPortReleaseLetConfigurationThrough)
{
    const auto payload = payload_of(300, 1);
    VB_FPGA_SRAM_PARAMS p = small_fpga();
    p.needs_preamble = true;
    p.apf_port = true;
    FPGA_BENCH b(p);
    // Both instructions come before configure; the flawed cases show that with either condition
    // left in place no image is received.
    b.ir(p.ins_preamble);
    b.ir(p.ins_apf_disengage);
    b.configure(image_stream(payload, 300, 0));
    EXPECT_TRUE(b.model.conf_done());
    EXPECT_FALSE(b.model.apf_engaged());
    b.ir(p.ins_apf_engage);
    EXPECT_TRUE(b.model.apf_engaged());
}

TEST(FpgaSramModel, TwoPassDeviceNeedsFirstPassStartupThenSecondPass)
{
    const auto payload = payload_of(300, 2);
    VB_FPGA_SRAM_PARAMS p = small_fpga();
    p.two_pass = true;
    FPGA_BENCH b(p);
    b.configure(image_stream(payload, 300, 0));
    EXPECT_TRUE(b.model.conf_done());
    // The first pass raises CONF_DONE but does not count as a column update; that takes start-up
    // and a second stream carrying OPTION_SECOND_PASS.
    EXPECT_FALSE(b.model.columns_updated());
    b.startup(p.startup_tck);
    b.configure(image_stream(payload, 300, 0, VB_FPGA_SRAM_MODEL::OPTION_SECOND_PASS));
    EXPECT_TRUE(b.model.conf_done());
    EXPECT_TRUE(b.model.columns_updated());
    EXPECT_EQ(b.model.valid_images(), 2u);
}

TEST(FpgaSramModel, HaltIocsrAndOscillatorBypass)
{
    VB_FPGA_SRAM_PARAMS p = small_fpga();
    p.iocsr_bits = 20;
    FPGA_BENCH b(p);
    b.ir(p.ins_halt_cc);
    EXPECT_TRUE(b.model.cc_halted());
    const std::vector<u8> iocsr = vb_bits_of(0xABCDE, 20);
    b.dr_write(iocsr.data(), 0, 20);
    EXPECT_EQ(b.model.iocsr(), iocsr);
    EXPECT_EQ(b.model.iocsr_loads(), 1u);
    b.ir(0x1EE);
    EXPECT_TRUE(b.model.intosc_bypassed());
    b.ir(0x2EE);
    EXPECT_FALSE(b.model.intosc_bypassed());
}

TEST(FpgaSramModel, HostsADebugHubBehindItsHubInstructions)
{
    FPGA_BENCH b(small_fpga());
    const VB_FPGA_SRAM_PARAMS& p = b.model.params();
    // Address 0, instruction 0, then the information word H nibble by nibble.
    b.ir(p.ins_hub_instruction);
    const u32 ir_bits = b.model.hub().instruction_register_length();
    std::vector<u8> zeros(8, 0);
    b.dr_write(zeros.data(), 0, ir_bits);
    b.ir(p.ins_hub_data);
    u32 h = 0;
    // Each 4-bit scan brings the next nibble, lowest first: the third one lands in bits 8 to 11 of
    // h, where the 11-bit maker ID begins.
    for (u32 nibble = 0; nibble < 8; ++nibble)
        h |= static_cast<u32>(vb_get_bits(b.dr_read(4).data(), 0, 4)) << (4 * nibble);
    EXPECT_EQ(h, b.model.hub().info_word());
    EXPECT_EQ((h >> 8) & 0x7FF, VB_DEBUG_HUB::HUB_MAKER_ID);
    // The configuration memory is untouched by hub traffic.
    EXPECT_EQ(b.model.program_count(), 0u);
}

}  // namespace
