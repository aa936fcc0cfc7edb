// The JTAG chain scans against a board: what the client is asked for, and where the
// bits end up in the devices.
#include "framework_test_support.h"

using namespace framework_test;

namespace {

// Drives the scan methods of DORV_JTAG_CHAIN and checks them from both ends: the arguments the
// client calls were logged with, and the registers of the board's devices. SCAN_RIG opens three
// devices and shares its records with the chain, so activate takes effect on the next scan without
// another set_mask. Multi-device scans take data by chain position but handles for the active
// devices alone. Tests that check register contents first load an instruction symbol, which marks
// all devices active, and then narrow the choice if needed. The last two tests compare one
// long-lived chain with a new chain per step.
const DEVICE_SPEC SPEC_10{"FW-J10", 10, 0x02A10EFFu};
const DEVICE_SPEC SPEC_8{"FW-J08", 8, 0x02B08EFFu};
const DEVICE_SPEC SPEC_6{"FW-J06", 6, 0x02C06EFFu};

// A board of three devices with the given data-register lengths, described in a chain,
// each device opened by the test.
struct SCAN_RIG {
    // Declared first and so destroyed last: the registration, the models and the open handles all
    // refer to it.
    VB_BOARD board;
    SCX_HARDWARE_REGISTRATION hw{9, "USB-Vextor [USB-1]", board};
    DESCRIBED_DEVICE d10{SPEC_10}, d8{SPEC_8}, d6{SPEC_6};
    TEST_CHAIN chain;
    std::vector<VB_BASIC_DEVICE*> models;
    // One handle per chain position, inactive ones included; active_opens picks from it.
    std::vector<SCX_OPEN*> opens;
    // The chain holds a pointer to these elements, so the vector keeps its size and is changed in
    // place.
    std::vector<DORV_ALG_OP_MASK> records = std::vector<DORV_ALG_OP_MASK>(3);
    std::unique_ptr<DORV_JTAG_CHAIN> jc;

    // initial is the data register's start value, low byte first: {0x34, 0x12} for 16 bits is
    // 0x1234.
    explicit SCAN_RIG(u32 data_bits = DATA_BITS, std::vector<u8> initial = {})
    {
        for (const auto& [spec, device] :
             {std::pair{SPEC_10, d10.get()}, std::pair{SPEC_8, d8.get()}, std::pair{SPEC_6, d6.get()}}) {
            auto& model = board.emplace_device<VB_BASIC_DEVICE>(spec.name, spec.ir_length, spec.idcode, IDCODE_CODE);
            model.add_register(DATA_CODE, data_bits, initial);
            model.add_register(STATUS_CODE, STATUS_BITS, {0x2});  // ready
            models.push_back(&model);
            chain.add(device, 1);
        }
        jc = std::make_unique<DORV_JTAG_CHAIN>(chain.elements());
        for (u32 p = 0; p < 3; ++p) {
            SCX_OPEN* open = nullptr;
            // EXPECT, since gtest's ASSERT macros return from the function and cannot be used in a
            // constructor.
            EXPECT_EQ(scx_open_device(hw.chain(), p, &open, nullptr, 0, "test"), SCX_OK);
            opens.push_back(open);
        }
        // Without this the multi-device scans end in an internal error, as a later test shows.
        jc->set_mask(records.data());
    }
    ~SCAN_RIG()
    {
        for (SCX_OPEN* open : opens)
            scx_close_device(open);
    }
    // Clears every mark first, so the list is the whole active set and an empty list leaves no
    // device active.
    void activate(const std::vector<u32>& positions)
    {
        for (auto& r : records)
            r.set_active(false);
        for (u32 p : positions)
            records[p].set_active(true);
    }
    // Handles of the active devices, in chain order.
    std::vector<SCX_OPEN*> active_opens() const
    {
        // The result is packed: for positions 0 and 2 it holds two handles, the second of them
        // opens[2]. Data vectors are not packed this way and keep a slot for position 1.
        std::vector<SCX_OPEN*> out;
        for (u32 p = 0; p < 3; ++p)
            if (records[p].active())
                out.push_back(opens[p]);
        return out;
    }
    // Loads one instruction symbol into every device through the multi-device scan.
    bool load_symbol(u32 symbol)
    {
        // Leaves all three devices active, so a test that wants fewer must call activate after
        // this and not before.
        activate({0, 1, 2});
        std::vector<const PGM_BIT_ARRAY*> irs;
        for (PGM_CHAIN_ELEMENT* e : chain.elements())
            irs.push_back(&e->instr(symbol));
        auto handles = active_opens();
        return jc->load_ir(irs, 0, handles.data(), 0, nullptr);
    }
};

// Bit 0 of value is the first bit: 10 bits of 0x2CB are the bytes 0xCB and 0x02.
PGM_BIT_ARRAY bits_of(u32 n, u64 value)
{
    return PGM_BIT_ARRAY::from_value(n, value);
}

}  // namespace

TEST(JtagChain, ChunkedLoadLandsEveryBitInOrder)
{
    MESSAGE_RECORDER recorder;
    SCAN_RIG rig(/*data_bits=*/10);
    ASSERT_TRUE(rig.load_symbol(DATA_SYMBOL));
    rig.board.log().clear();

    // Bits 4-7 differ from bits 0-3, so a chunk that starts inside a byte must be
    // taken from its own bit.
    const PGM_BIT_ARRAY data = bits_of(10, 0x2CB);
    // 0x2CB is 10 1100 1011 in binary; with a limit of 4 the chunks are 1011, 1100 and 10, low
    // bits first.
    ASSERT_TRUE(rig.jc->load_dr(10, data.bits(), 0, rig.opens[1], 7, 4));

    const auto accesses = rig.board.log().calls("scx_access_dr_multiple");
    ASSERT_EQ(accesses.size(), 3u);
    // Ten bits split as 4, 4 and 2. Flag 0x20 is on the accesses that have another after them and
    // 0x40 on those that continue an earlier one, so the middle one carries both, 0x60.
    const std::vector<std::pair<u64, u64>> flags_and_lengths = {{0x20, 4}, {0x60, 4}, {0x40, 2}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(accesses[i]->args.at(1), flags_and_lengths[i].first) << i;
        EXPECT_EQ(accesses[i]->args.at(2), flags_and_lengths[i].second) << i;
    }
    EXPECT_EQ(rig.models[1]->register_bits(DATA_CODE), (std::vector<u8>{0xCB, 0x02}));
    EXPECT_EQ(rig.models[1]->update_count(DATA_CODE), 1u);  // one DR scan, not three
    const auto idle = rig.board.log().calls("scx_run_test_idle");
    ASSERT_EQ(idle.size(), 1u);
    // The idle clocks belong to the load as a whole and run once, not for each chunk.
    EXPECT_EQ(idle[0]->args.at(0), 7u);
    EXPECT_TRUE(recorder.records().empty());
}

TEST(JtagChain, ChunkedLoadWithoutLimitIsOneAccess)
{
    SCAN_RIG rig(/*data_bits=*/10);
    ASSERT_TRUE(rig.load_symbol(DATA_SYMBOL));
    rig.board.log().clear();
    const PGM_BIT_ARRAY data = bits_of(10, 0x155);
    // A limit of 0 means no splitting, and 0 idle clocks means no idle call at all.
    ASSERT_TRUE(rig.jc->load_dr(10, data.bits(), 0, rig.opens[0], 0, 0));
    const auto accesses = rig.board.log().calls("scx_access_dr_multiple");
    ASSERT_EQ(accesses.size(), 1u);
    EXPECT_EQ(accesses[0]->args.at(1), 0u);
    EXPECT_EQ(rig.models[0]->register_bits(DATA_CODE), (std::vector<u8>{0x55, 0x01}));
    EXPECT_EQ(rig.board.log().count("scx_run_test_idle"), 0u);
}

TEST(JtagChain, InstructionBitsArePackedIntoOneValue)
{
    SCAN_RIG rig;
    PGM_BIT_ARRAY ir(8);
    ir.set_bit(0);
    ir.set_bit(3);
    // Bits 0 and 3 give 1 + 8 = 9, the single value the client call receives.
    ASSERT_TRUE(rig.jc->load_ir(ir, 0, rig.opens[1], 0));
    const auto irs = rig.board.log().calls("scx_access_ir");
    ASSERT_EQ(irs.size(), 1u);
    EXPECT_EQ(irs[0]->args.at(0), 9u);
    EXPECT_EQ(rig.board.tap(1).instruction(), 9u);

    // An IR longer than 32 bits cannot be packed.
    EXPECT_FALSE(rig.jc->load_ir(PGM_BIT_ARRAY(33), 0, rig.opens[1], 0));
}

TEST(JtagChain, MultiDeviceScansReachOnlyTheActiveDevices)
{
    MESSAGE_RECORDER recorder;
    SCAN_RIG rig;
    ASSERT_TRUE(rig.load_symbol(DATA_SYMBOL));
    rig.activate({0, 2});
    rig.board.log().clear();

    const PGM_BIT_ARRAY first = bits_of(DATA_BITS, 0x1122334455667788ull);
    const PGM_BIT_ARRAY third = bits_of(DATA_BITS, 0x99AABBCCDDEEFF00ull);
    // All ones, so that a slot used for the wrong device would show up in a register.
    const PGM_BIT_ARRAY unused = bits_of(DATA_BITS, 0xFFFFFFFFFFFFFFFFull);
    auto handles = rig.active_opens();
    ASSERT_TRUE(rig.jc->load_dr({&first, &unused, &third}, 0, handles.data(), 3));

    ASSERT_EQ(rig.board.log().count("scx_access_dr_multiple"), 1u);
    EXPECT_EQ(rig.board.log().calls("scx_access_dr_multiple")[0]->args.at(0), 2u);
    EXPECT_EQ(rig.models[0]->register_bits(DATA_CODE), std::vector<u8>(first.bits(), first.bits() + 8));
    EXPECT_EQ(rig.models[2]->register_bits(DATA_CODE), std::vector<u8>(third.bits(), third.bits() + 8));
    // load_symbol had given this device its data instruction too, yet its register takes no update
    // while it is inactive.
    EXPECT_EQ(rig.models[1]->update_count(DATA_CODE), 0u);
    const auto idle = rig.board.log().calls("scx_run_test_idle");
    ASSERT_EQ(idle.size(), 1u);
    EXPECT_EQ(idle[0]->args.at(0), 3u);

    // Swap writes new values and captures the old ones; read captures what is there.
    PGM_BIT_ARRAY out0(DATA_BITS), out2(DATA_BITS);
    const PGM_BIT_ARRAY next0 = bits_of(DATA_BITS, 0x0102030405060708ull);
    // Inactive positions may hold null. Both active devices get the same new value, while the
    // captures differ because they are what the load above left behind.
    ASSERT_TRUE(rig.jc->swap_dr({&next0, nullptr, &next0}, {&out0, nullptr, &out2}, 0, handles.data(), 0));
    EXPECT_EQ(out0, first);
    EXPECT_EQ(out2, third);
    PGM_BIT_ARRAY read0(DATA_BITS), read2(DATA_BITS);
    ASSERT_TRUE(rig.jc->read_dr({&read0, nullptr, &read2}, false, 0, handles.data(), 0));
    EXPECT_EQ(read0, next0);
    EXPECT_EQ(read2, next0);
    EXPECT_TRUE(recorder.records().empty());
}

TEST(JtagChain, NoActiveElementScansNothing)
{
    MESSAGE_RECORDER recorder;
    SCAN_RIG rig;
    rig.activate({});
    rig.board.log().clear();
    const PGM_BIT_ARRAY ir = bits_of(10, DATA_CODE);
    // Asks for 16 idle clocks and passes no handles: with nothing active the scan succeeds without
    // using either.
    EXPECT_TRUE(rig.jc->load_ir({&ir, &ir, &ir}, 0, nullptr, 16, nullptr));
    EXPECT_TRUE(rig.jc->load_dr({&ir, &ir, &ir}, 0, nullptr, 16));
    EXPECT_EQ(rig.board.log().size(), 0u) << rig.board.log().to_string();
    EXPECT_NE(rig.board.tap(0).instruction(), DATA_CODE);
    EXPECT_TRUE(recorder.records().empty());
}

TEST(JtagChain, MultiDeviceInstructionReportsTheFirstActiveCapture)
{
    SCAN_RIG rig;
    rig.models[1]->set_ir_capture(0xB4);  // the board forces the low bits to 01
    rig.activate({1, 2});
    const PGM_BIT_ARRAY ir8 = bits_of(8, DATA_CODE), ir6 = bits_of(6, DATA_CODE), ir10 = bits_of(10, 0x3FF);
    auto handles = rig.active_opens();
    u32 captured = 0;
    // Position 0 is inactive, so its instruction is ignored and the capture comes from position 1,
    // the first active one: 0xB4 with low bits 01 is 0xB5.
    ASSERT_TRUE(rig.jc->load_ir({&ir10, &ir8, &ir6}, 0, handles.data(), 0, &captured));
    EXPECT_EQ(captured, 0xB5u);
    EXPECT_EQ(rig.board.tap(1).instruction(), DATA_CODE);
    EXPECT_EQ(rig.board.tap(2).instruction(), DATA_CODE);
}

TEST(JtagChain, ReadLoopDropsTheFirstBitsOfEveryRecord)
{
    // Each device's register starts with 10 bits: 2 dropped (0b11, shifted out first)
    // and 8 kept (0xA5); the reads shift zeros in, so the following records read 0.
    SCAN_RIG rig(/*data_bits=*/10, {0x97, 0x02});
    ASSERT_TRUE(rig.load_symbol(DATA_SYMBOL));
    rig.activate({0, 2});
    rig.board.log().clear();

    // Filled with 0xFF and one byte longer than the 3 bytes written, so that a write past the end
    // is visible.
    std::vector<u8> out0(4, 0xFF), out2(4, 0xFF);
    u8* outs[3] = {out0.data(), nullptr, out2.data()};
    auto handles = rig.active_opens();
    // Reads 3 records of 10 bits and drops 2 from each. The register starts as 0x297, and 0x297
    // without its low two bits is 0xA5.
    ASSERT_TRUE(rig.jc->read_dr_loop(outs, 10, handles.data(), 3, 2));

    // 3 records of 8 kept bits: 24 bits written, the byte after them untouched.
    EXPECT_EQ(out0, (std::vector<u8>{0xA5, 0x00, 0x00, 0xFF}));
    EXPECT_EQ(out2, (std::vector<u8>{0xA5, 0x00, 0x00, 0xFF}));
    EXPECT_EQ(rig.board.log().count("scx_access_dr_multiple"), 3u);
    EXPECT_EQ(rig.board.log().calls("scx_access_dr_multiple")[0]->args.at(1), 1u);
    EXPECT_EQ(rig.board.log().count("scx_run_test_idle"), 3u);
    EXPECT_EQ(rig.board.log().count("scx_flush"), 1u);

    // More dropped bits than a record has is refused.
    EXPECT_FALSE(rig.jc->read_dr_loop(outs, 10, handles.data(), 3, 11));
}

TEST(JtagChain, ReadLoopOfWholeBytesPutsEveryRecordInItsDevicesOutput)
{
    // 16-bit records, nothing dropped: each device's register (0x1234, then the zeros the
    // reads shifted in) lands record after record in its output; a device without an
    // output is read all the same. The same with the log on (every scan a call of its own).
    for (const bool logged : {false, true}) {
        SCOPED_TRACE(logged ? "logged" : "quiet");
        SCAN_RIG rig(/*data_bits=*/16, {0x34, 0x12});
        ASSERT_TRUE(rig.load_symbol(DATA_SYMBOL));
        rig.activate({0, 1, 2});
        rig.board.log().set_enabled(logged);
        std::vector<u8> out0(7, 0xFF), out2(7, 0xFF);
        // Position 1 is active but has no output; its null slot has to stay so that position 2
        // keeps its own index.
        u8* outs[3] = {out0.data(), nullptr, out2.data()};
        auto handles = rig.active_opens();
        ASSERT_TRUE(rig.jc->read_dr_loop(outs, 16, handles.data(), 3, 0));
        EXPECT_EQ(out0, (std::vector<u8>{0x34, 0x12, 0x00, 0x00, 0x00, 0x00, 0xFF}));
        EXPECT_EQ(out2, (std::vector<u8>{0x34, 0x12, 0x00, 0x00, 0x00, 0x00, 0xFF}));
    }
}

TEST(JtagChain, LoadLoopWritesEveryRecordAndTheLastOneTwice)
{
    MESSAGE_RECORDER recorder;
    SCAN_RIG rig;
    ASSERT_TRUE(rig.load_symbol(STATUS_SYMBOL));
    rig.activate({1});
    rig.board.log().clear();

    // 4-bit records whose low bits "10" read back as ready on the next capture.
    const u8 records[] = {0x2, 0x6, 0xA};
    // Slots are by chain position; the one active device takes its records from slot 1.
    const u8* data[3] = {nullptr, records, nullptr};
    auto handles = rig.active_opens();
    ASSERT_TRUE(rig.jc->load_dr_loop(data, 4, handles.data(), 3, 5));

    const auto writes = rig.board.log().calls("scx_access_dr_repeat_multiple");
    // Three records make four writes. A write captures the status left by the one before it, so
    // the last record goes out again to have its own status read.
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(rig.models[1]->update_count(STATUS_CODE), 4u);
    EXPECT_EQ(rig.models[1]->register_bits(STATUS_CODE), (std::vector<u8>{0xA}));
    const auto idle = rig.board.log().calls("scx_run_test_idle");
    // Three and not four: the repeated write of the last record adds no idle clocks.
    ASSERT_EQ(idle.size(), 3u);
    for (const auto* entry : idle)
        EXPECT_EQ(entry->args.at(0), 5u);
    EXPECT_EQ(rig.board.log().count("scx_flush"), 1u);
    EXPECT_TRUE(recorder.records().empty());
}

TEST(JtagChain, LoadLoopFailsWhenTheDeviceNeverGetsReady)
{
    MESSAGE_RECORDER recorder;
    SCAN_RIG rig;
    ASSERT_TRUE(rig.load_symbol(STATUS_SYMBOL));
    rig.activate({1});
    // The last record reads back busy (low bits 01) at every retry of its second write.
    const u8 records[] = {0x2, 0x2, 0x1};
    const u8* data[3] = {nullptr, records, nullptr};
    auto handles = rig.active_opens();
    // The records 0x2 end in binary 10 and pass; 0x1 ends in 01, so the failure comes at the check
    // of the last one.
    EXPECT_FALSE(rig.jc->load_dr_loop(data, 4, handles.data(), 3, 0));
    EXPECT_EQ(recorder.ids(), (std::vector<u32>{209052}));
    EXPECT_EQ(rig.board.log().count("scx_flush"), 1u);
}

TEST(JtagChain, ClientErrorIsReportedOnceAndSkipsTheIdleClocks)
{
    struct CASE {
        const char* what;
        const char* function;
        std::function<bool(SCAN_RIG&)> scan;
    };
    // The lambdas below capture this by reference, so it has to outlive the loop over the cases.
    const PGM_BIT_ARRAY dr = bits_of(DATA_BITS, 5);
    const std::vector<CASE> cases = {
        {"bit-array load", "scx_access_dr_multiple",
         [&](SCAN_RIG& r) { return r.jc->load_dr(dr, 0, r.opens[0], 9); }},
        {"raw read", "scx_access_dr_multiple",
         [&](SCAN_RIG& r) {
             u8 out[8] = {};
             return r.jc->read_dr(DATA_BITS, out, false, 0, r.opens[0], 9);
         }},
        {"instruction", "scx_access_ir", [&](SCAN_RIG& r) { return r.jc->load_ir(bits_of(10, 2), 0, r.opens[0], 9); }},
        {"multi-device instruction", "scx_access_ir_multiple",
         [&](SCAN_RIG& r) {
             const PGM_BIT_ARRAY ir = bits_of(10, 2);
             r.activate({0});
             auto h = r.active_opens();
             return r.jc->load_ir({&ir, nullptr, nullptr}, 0, h.data(), 9, nullptr);
         }},
        {"chunk", "scx_access_dr_multiple",
         [&](SCAN_RIG& r) { return r.jc->load_dr(DATA_BITS, dr.bits(), 0, r.opens[0], 9, 16); }},
        {"delay", "scx_delay", [&](SCAN_RIG& r) { return r.jc->jtag_delay(1000, r.opens[0]); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MESSAGE_RECORDER recorder;
        SCAN_RIG rig;
        rig.board.faults().fail_call(c.function, 87);
        EXPECT_FALSE(c.scan(rig));
        // One message even for the chunk row, where 64 bits by 16 would take four accesses: the
        // first failure ends the load.
        EXPECT_EQ(recorder.ids(), (std::vector<u32>{209040}));
        // Rows that ask for 9 idle clocks get none once the access has failed.
        EXPECT_EQ(rig.board.log().count("scx_run_test_idle"), 0u);
    }
}

TEST(JtagChain, PaddingAroundOneDevice)
{
    SCAN_RIG rig;
    u32 a = 0, b = 0, c = 0, d = 0;
    // The IR lengths are 10, 8 and 6. The four values are the devices and IR bits after the chosen
    // position, then those before it: 1 and 6, then 1 and 10 for position 1.
    rig.jc->set_padding(1);
    rig.jc->get_padding(a, b, c, d);
    EXPECT_EQ((std::vector<u32>{a, b, c, d}), (std::vector<u32>{1, 6, 1, 10}));
    // Position 0 has two devices after it, 8 + 6 = 14 bits, and none before.
    rig.jc->set_padding(0);
    rig.jc->get_padding(a, b, c, d);
    EXPECT_EQ((std::vector<u32>{a, b, c, d}), (std::vector<u32>{2, 14, 0, 0}));
    rig.jc->set_padding(~0u);
    rig.jc->get_padding(a, b, c, d);
    EXPECT_EQ((std::vector<u32>{a, b, c, d}), (std::vector<u32>{0, 0, 0, 0}));
}

TEST(JtagChain, CopiesButNeverAssigns)
{
    MESSAGE_RECORDER recorder;
    SCAN_RIG rig;
    rig.jc->set_padding(1);
    // The copy takes over paddings and elements and points to the same records as its source, so
    // marks set through rig.records reach both.
    DORV_JTAG_CHAIN copy(*rig.jc);
    u32 a = 0, b = 0, c = 0, d = 0;
    copy.get_padding(a, b, c, d);
    EXPECT_EQ(b, 6u);
    EXPECT_EQ(copy.size(), 3u);
    EXPECT_EQ(copy[2], rig.chain[2]);
    EXPECT_EQ(copy.get_mask(), rig.records.data());
    try {
        copy = *rig.jc;
        ADD_FAILURE() << "assignment went through";
    } catch (const MSG_INTERNAL_ERROR_EXCEPTION& e) {
        EXPECT_EQ(e.expr, "assignment not allowed");
        EXPECT_EQ(e.file, "dorv_jtag");
    }
    // Lengths 8 and 9 differ: a swap reads as many bits as it writes, so unequal arrays are
    // refused.
    PGM_BIT_ARRAY in(8), out(9);
    try {
        rig.jc->swap_dr(in, out, 0, rig.opens[0], 0);
        ADD_FAILURE() << "unequal swap went through";
    } catch (const MSG_INTERNAL_ERROR_EXCEPTION& e) {
        EXPECT_EQ(e.expr, "tdi_ba.n_bits() == tdo_ba.n_bits()");
    }
}

// Without the operation records a multi-device scan would scan nothing and succeed.
TEST(JtagChain, MultiDeviceScanWithoutRecordsIsAnInternalError)
{
    MESSAGE_RECORDER recorder;
    SCAN_RIG rig;
    DORV_JTAG_CHAIN bare(rig.chain.elements());
    const PGM_BIT_ARRAY ir = bits_of(10, 2);
    const PGM_BIT_ARRAY dr = bits_of(DATA_BITS, 5);
    PGM_BIT_ARRAY out(DATA_BITS);
    const std::vector<std::pair<const char*, std::function<bool()>>> scans = {
        {"instruction", [&] { return bare.load_ir({&ir, &ir, &ir}, 0, rig.opens.data(), 0, nullptr); }},
        {"load", [&] { return bare.load_dr({&dr, &dr, &dr}, 0, rig.opens.data(), 0); }},
        {"read", [&] { return bare.read_dr({&out, &out, &out}, false, 0, rig.opens.data(), 0); }},
        {"swap", [&] { return bare.swap_dr({&dr, &dr, &dr}, {&out, &out, &out}, 0, rig.opens.data(), 0); }},
    };
    for (const auto& [what, scan] : scans) {
        SCOPED_TRACE(what);
        try {
            scan();
            ADD_FAILURE() << "the scan went through";
        } catch (const MSG_INTERNAL_ERROR_EXCEPTION& e) {
            EXPECT_EQ(e.expr, "mask != NULL");
            EXPECT_EQ(e.file, "dorv_jtag");
        }
    }
    // The exception comes before the client is called.
    EXPECT_EQ(rig.board.log().count("scx_access_ir_multiple"), 0u);
    EXPECT_EQ(rig.board.log().count("scx_access_dr_multiple"), 0u);
}

TEST(JtagChain, InstructionRegisterOver32BitsIsRefusedWithAMessage)
{
    MESSAGE_RECORDER recorder;
    SCAN_RIG rig;
    EXPECT_FALSE(rig.jc->load_ir(PGM_BIT_ARRAY(33), 0, rig.opens[1], 0));
    // Five bytes hold the 40 bits; the temporary vector lives until the call is over.
    EXPECT_FALSE(rig.jc->load_ir(40, std::vector<u8>(5, 0).data(), 0, rig.opens[1], 0));
    rig.activate({1});
    const PGM_BIT_ARRAY wide(33);
    auto handles = rig.active_opens();
    EXPECT_FALSE(rig.jc->load_ir({nullptr, &wide, nullptr}, 0, handles.data(), 0, nullptr));
    // The multi-device text names the device and counts positions from 1, so index 1 is reported
    // as position 2.
    EXPECT_EQ(recorder.texts(),
              (std::vector<std::string>{
                  "Programming error: an instruction register of 33 bits cannot be shifted; at most 32 can",
                  "Programming error: an instruction register of 40 bits cannot be shifted; at most 32 can",
                  "Programming error: the FW-J08 device at position 2 has an instruction register of 33 bits; at "
                  "most 32 can be shifted"}));
    EXPECT_EQ(recorder.ids(), (std::vector<u32>{209004, 209004, 209004}));
    EXPECT_EQ(rig.board.log().count("scx_access_ir"), 0u);
    EXPECT_EQ(rig.board.log().count("scx_access_ir_multiple"), 0u);
}

namespace {

// What a run left on the board: its counters, its time, each device's data register and
// the calls logged (function, arguments, data).
struct BOARD_TRACE {
    // Compared by index: nine board values first, then two for each device. The client calls are
    // among them, so a chain that reuses its list must make as many calls as a fresh one.
    std::vector<u64> numbers;
    std::vector<std::vector<u8>> registers;
    std::vector<std::string> calls;
    bool operator==(const BOARD_TRACE&) const = default;
};

// Nothing is reset here, so a trace also carries what earlier steps added to the counters and the
// log.
BOARD_TRACE trace_of(SCAN_RIG& rig)
{
    const VB_COUNTERS& c = rig.board.counters();
    BOARD_TRACE t;
    t.numbers = {c.tck_cycles, c.shift_cycles, c.rti_cycles,  c.ir_scans,          c.dr_scans,
                 c.bits_shifted, c.round_trips, c.client_calls, rig.board.time_ps()};
    for (const VB_BASIC_DEVICE* model : rig.models) {
        t.registers.push_back(model->register_bits(DATA_CODE));
        t.numbers.push_back(model->update_count(DATA_CODE));
        t.numbers.push_back(model->rti_clocks());
    }
    for (const VB_LOG_ENTRY& e : rig.board.log().entries()) {
        std::string line = e.function;
        for (u64 a : e.args)
            line += " " + std::to_string(a);
        // The letter keeps data bytes apart from arguments, so a value moving from one to the
        // other changes the line.
        for (u8 b : e.data)
            line += " d" + std::to_string(b);
        t.calls.push_back(line);
    }
    return t;
}

}  // namespace

// A chain keeps the list of its read loop and goes over it again when the next loop reads
// into the same places: the board sees what a chain building every list afresh gives it.
TEST(JtagChain, ReadLoopsRunAgainGiveWhatFreshChainsGive)
{
    struct LOOP {
        u32 buffer;  // which of two outputs
        u32 count;
        std::vector<u32> active;
    };
    // A repeat of the loop before lets the list be used again; the others change one thing it
    // depends on: the record count, the output buffer or the active devices.
    const std::vector<LOOP> loops = {{0, 3, {0, 2}}, {0, 3, {0, 2}}, {0, 2, {0, 2}}, {0, 3, {0, 2}},
                                     {1, 3, {0, 2}}, {1, 3, {0, 1, 2}}, {1, 3, {2}},  {1, 3, {2}}};
    // The board and outputs after each loop, with one chain or a new chain for every loop.
    const auto run = [&](bool logged, bool fresh) {
        std::vector<std::pair<BOARD_TRACE, std::vector<std::vector<u8>>>> after;
        SCAN_RIG rig(/*data_bits=*/16, {0x34, 0x12});
        // For each buffer, 6 bytes per device: three records of 16 bits.
        std::vector<std::vector<u8>> outs(2, std::vector<u8>(6 * 3));
        EXPECT_TRUE(rig.load_symbol(DATA_SYMBOL));
        rig.board.log().clear();
        rig.board.log().set_enabled(logged);
        for (const LOOP& loop : loops) {
            rig.activate(loop.active);
            u8* const base = outs[loop.buffer].data();
            u8* out[3] = {base, base + 6, base + 12};
            auto handles = rig.active_opens();
            if (fresh) {
                rig.jc = std::make_unique<DORV_JTAG_CHAIN>(rig.chain.elements());
                // A new chain has no records yet, and its multi-device scans need them.
                rig.jc->set_mask(rig.records.data());
            }
            EXPECT_TRUE(rig.jc->read_dr_loop(out, 16, handles.data(), loop.count, 0));
            // Stores a copy of both buffers, so a write into the one not in use shows as well.
            after.emplace_back(trace_of(rig), outs);
        }
        return after;
    };
    for (const bool logged : {false, true}) {
        SCOPED_TRACE(logged ? "logged" : "quiet");
        const auto kept = run(logged, false);
        const auto fresh = run(logged, true);
        ASSERT_EQ(kept.size(), fresh.size());
        for (size_t i = 0; i < kept.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(kept[i].first == fresh[i].first);
            EXPECT_EQ(kept[i].second, fresh[i].second);
        }
        // The first record of the first loop is each register's start value.
        EXPECT_EQ(kept.front().second[0][0], 0x34);
        EXPECT_EQ(kept.front().second[0][1], 0x12);
        // Makes sure the two rounds really differ in logging.
        EXPECT_EQ(kept.back().first.calls.empty(), !logged);
    }
}

// The relocked words of one run after another: each run's bits reach the devices as a
// chain building its list afresh sends them, however many words a run has.
TEST(JtagChain, RelockedWordsRunAgainGiveWhatFreshChainsGive)
{
    struct RUN {
        u32 words;
        u32 delay_us;
        std::vector<u32> active;
    };
    // The word count shrinks and grows, the delay goes from 5 to 7 and the active devices change,
    // so a kept list is met by runs both shorter and longer than the one before.
    const std::vector<RUN> runs = {{3, 5, {0, 2}}, {3, 5, {0, 2}}, {2, 5, {0, 2}}, {4, 5, {0, 2}},
                                   {4, 7, {0, 2}}, {4, 7, {0, 1, 2}}, {1, 7, {1}},   {2, 7, {1}}};
    // The board after each run, with one chain or a new chain for every run; each word's
    // bits differ from every other's.
    const auto play = [&](bool logged, bool fresh) {
        std::vector<BOARD_TRACE> after;
        SCAN_RIG rig(/*data_bits=*/16);
        EXPECT_TRUE(rig.load_symbol(DATA_SYMBOL));
        // Each run relocks its first active device's handle.
        for (SCX_OPEN* open : rig.opens)
            EXPECT_EQ(scx_lock(open, 1000, 0), SCX_OK);
        rig.board.log().clear();
        rig.board.log().set_enabled(logged);
        // Grows by 0x0101 for each array and is not reset between runs, so the 23 words of 3
        // arrays end at 0x5555 without a repeat.
        u32 value = 0x1111;
        for (const RUN& run : runs) {
            rig.activate(run.active);
            PGM_BIT_ARRAY d0(16), d1(16), d2(16);
            // Handed over once per run; the arrays behind the pointers are refilled in place for
            // each word, so they have to outlive the adding of words.
            const std::vector<const PGM_BIT_ARRAY*> drs = {&d0, &d1, &d2};
            auto handles = rig.active_opens();
            if (fresh) {
                rig.jc = std::make_unique<DORV_JTAG_CHAIN>(rig.chain.elements());
                rig.jc->set_mask(rig.records.data());
            }
            EXPECT_TRUE(rig.jc->start_relocked_words(drs, handles.data()));
            u32 last = 0;
            for (u32 w = 0; w < run.words; ++w) {
                last = value;
                for (PGM_BIT_ARRAY* d : {&d0, &d1, &d2}) {
                    d->bits()[0] = static_cast<u8>(value);
                    d->bits()[1] = static_cast<u8>(value >> 8);
                    value += 0x0101;
                }
                rig.jc->add_relocked_word(1000, 0, run.delay_us);
            }
            // Starts false, so the true expected below has to come from the run.
            bool held = false;
            EXPECT_TRUE(rig.jc->run_relocked_words(handles.front(), held));
            EXPECT_TRUE(held);
            // The last word's bits are in the active devices' registers.
            for (u32 p : run.active) {
                // last is the value given to d0 in the final word. After the first run of three
                // words it is 0x1717, so position 2 must hold 0x1919.
                const u32 expected = last + p * 0x0101;
                EXPECT_EQ(rig.models[p]->register_bits(DATA_CODE),
                          (std::vector<u8>{static_cast<u8>(expected), static_cast<u8>(expected >> 8)}));
            }
            after.push_back(trace_of(rig));
        }
        // Gives back the locks taken at the start before the rig closes the handles.
        for (SCX_OPEN* open : rig.opens)
            scx_unlock(open);
        return after;
    };
    for (const bool logged : {false, true}) {
        SCOPED_TRACE(logged ? "logged" : "quiet");
        const auto kept = play(logged, false);
        const auto fresh = play(logged, true);
        ASSERT_EQ(kept.size(), fresh.size());
        for (size_t i = 0; i < kept.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(kept[i] == fresh[i]);
        }
        EXPECT_EQ(kept.back().calls.empty(), !logged);
    }
}
