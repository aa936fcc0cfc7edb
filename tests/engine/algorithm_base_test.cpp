// What every family inherits from the algorithm base: the steps a family must
// supply, the records kept in step with a changing chain, the settings switch and the
// keyed text round trip.
#include "framework_test_support.h"

#include "base_files/fio_file_system.h"
#include "base_general/gen_directories.h"

#include <cctype>
#include <filesystem>
#include <functional>

using namespace framework_test;

namespace {

// Runs f and turns an internal error into "file: expression" text, so a test can compare both
// parts at once. If nothing is thrown the fixed text at the end makes the comparison fail
// readably, and an exception of another type passes through and fails the test.
template <typename F>
std::string internal_error_of(F&& f)
{
    try {
        f();
    } catch (const MSG_INTERNAL_ERROR_EXCEPTION& e) {
        return e.file + ": " + e.expr;
    }
    return "no internal error";
}

}  // namespace

TEST(AlgorithmBase, StepsWithoutAFamilyAreBrokenInvariants)
{
    MESSAGE_RECORDER recorder;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    // With no owner and an empty chain, a step that did anything before raising its error would
    // have nothing to work on.
    DORV_ALGORITHM base(nullptr, &chain, nullptr, "TEST", "d", "1.0", 0);
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"init", [&] { base.init(); }},
        {"read_silicon_id", [&] { base.read_silicon_id(); }},
        {"read_idcode", [&] { base.read_idcode(); }},
        {"erase", [&] { base.erase(); }},
        {"program", [&] { base.program(); }},
        {"blank_check", [&] { base.blank_check(); }},
        {"verify", [&] { base.verify(); }},
        {"exam", [&] { base.exam(); }},
        {"secure", [&] { base.secure(); }},
        {"status_check", [&] { base.status_check(); }},
        {"end", [&] { base.end(); }},
        {"get_cfi_name_of_device", [&] { base.get_cfi_name_of_device(0); }},
        {"set_active_device", [&] { base.set_active_device(0, 1); }},
        {"reset_active_device", [&] { base.reset_active_device(); }},
    };
    for (const auto& [name, step] : steps)
        EXPECT_EQ(internal_error_of(step), "dorv_algorithm: virtual function not defined") << name;

    DORV_JTAG_CHAIN jc(chain);
    // The JTAG base overrides set_active_device(), which shows in the file part of the text:
    // dorv_jtag_algorithm here, dorv_algorithm in the table above. The tap position lookup still
    // reports from dorv_algorithm, and 4 is illegal because the chain is empty.
    DORV_JTAG_ALGORITHM jtag(nullptr, &jc, nullptr, "TEST", "d", "1.0", 0);
    EXPECT_EQ(internal_error_of([&] { jtag.set_active_device(0, 1); }),
              "dorv_jtag_algorithm: virtual function not defined");
    EXPECT_EQ(internal_error_of([&] { jtag.get_index_of_tap_position(4); }), "dorv_algorithm: Illegal tap position");
    // These errors reach the caller as exceptions only; nothing is posted as a message.
    EXPECT_TRUE(recorder.records().empty());
}

TEST(AlgorithmBase, ConstructionKeepsWhatTheFamilyGives)
{
    TEST_CHAIN chain;
    for (int i = 0; i < 3; ++i)
        chain.add(PGM_DEVICE_INDEX::lookup_device("GEN-X8"), 1);
    DORV_PROGRAMMER programmer;
    DORV_ALGORITHM algorithm(&programmer, chain.get(), nullptr, "CPLD", "JTAG ISP CPLD", "2.0", 1);
    EXPECT_EQ(algorithm.owner(), &programmer);
    EXPECT_STREQ(algorithm.name(), "CPLD");
    EXPECT_STREQ(algorithm.description(), "JTAG ISP CPLD");
    EXPECT_STREQ(algorithm.version(), "2.0");
    // Compares addresses: the algorithm works on the caller's own chain and not on a copy, so
    // later changes to the chain are visible to it.
    EXPECT_EQ(&algorithm.device_chain(), chain.get());
    EXPECT_TRUE(algorithm.family_mask()->empty());
    for (u32 p = 0; p < 3; ++p)
        EXPECT_FALSE(algorithm.op_mask_at(p).active());
    // Families add up in the mask. The second call must not drop the first family, and one that
    // was not set stays off.
    algorithm.set_family_mask(DEV_FAMILY_ASHCOMBE);
    algorithm.set_family_mask(DEV_FAMILY_MOSSGRAVE);
    EXPECT_TRUE(algorithm.family_mask()->test(DEV_FAMILY_ASHCOMBE));
    EXPECT_TRUE(algorithm.family_mask()->test(DEV_FAMILY_MOSSGRAVE));
    EXPECT_FALSE(algorithm.family_mask()->test(DEV_FAMILY_ASC));
}

TEST(AlgorithmBase, OperationRecordsFollowAChangedChain)
{
    // The position counts from 0 for an insertion and from 1 for a removal. Inserting at 1 turns
    // {1, 2, 3} into {1, 0, 2, 3}, with an empty record for the new device; removing device 2
    // turns {1, 2, 3, 4} into {1, 3, 4}. A refused call leaves the records as they were.
    struct CASE {
        const char* what;
        u32 old_length;
        u32 new_length;
        u32 position;
        bool removed;
        bool result;
        std::vector<u8> expected;  // first byte of each record afterwards; old record i is marked i + 1
    };
    const std::vector<CASE> cases = {
        {"insert at 1 of a chain now 4 long", 3, 4, 1, false, true, {1, 0, 2, 3}},
        {"insert at 0", 3, 4, 0, false, true, {0, 1, 2, 3}},
        {"insert at the end is refused", 3, 4, 3, false, false, {1, 2, 3}},
        {"device 2 (1-based) removed", 4, 3, 2, true, true, {1, 3, 4}},
        {"removal past the new length is refused", 4, 3, 4, true, false, {1, 2, 3, 4}},
        {"device 3 of 4 removed", 4, 3, 3, true, true, {1, 2, 4}},
        {"position 0 removal refused", 4, 3, 0, true, false, {1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TEST_CHAIN chain;
        for (u32 i = 0; i < c.old_length; ++i)
            chain.add(PGM_DEVICE_INDEX::lookup_device("GEN-X8"), 1);
        // Built while the chain still has its old length, so that there is one record per old
        // device. The chain is resized only afterwards, because shift_op_mask() expects a chain
        // that has already changed.
        DORV_ALGORITHM algorithm(nullptr, chain.get(), nullptr, "TEST", "d", "1.0", 0);
        // Marks start at 1, which leaves 0 to identify a newly inserted record.
        for (u32 i = 0; i < c.old_length; ++i)
            algorithm.op_mask_data()[i].first = static_cast<u8>(i + 1);
        chain.elements().resize(c.new_length, chain.elements().front());

        EXPECT_EQ(algorithm.shift_op_mask(c.position, c.removed), c.result);
        std::vector<u8> firsts;
        // Runs over the expected list and not the chain, since after a refused removal there are
        // still four records for a chain of three.
        for (u32 i = 0; i < c.expected.size(); ++i)
            firsts.push_back(algorithm.op_mask_at(i).first);
        EXPECT_EQ(firsts, c.expected);
    }
}

TEST(AlgorithmBase, ZerosProgrammingFollowsTheSetting)
{
    CFG_SCOPED_RESET settings;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    DORV_ALGORITHM algorithm(nullptr, &chain, nullptr, "TEST", "d", "1.0", 0);
    EXPECT_FALSE(algorithm.enable_zeros_programming());
    // Changed after the algorithm was built, so the test also shows that the setting is read at
    // the time of the call and not stored at construction.
    cfg_set_value("pgm_enable_zeros_programming", "on");
    EXPECT_TRUE(algorithm.enable_zeros_programming());
}

TEST(AlgorithmBase, KeyedTextRoundTripLeavesNoFile)
{
    // A profile directory of the test's own, so the later check for a leftover file looks at a
    // place where only this test has worked.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "dorv_framework_profile";
    std::filesystem::create_directories(dir);
    gen_set_user_profile_directory(dir.string());

    std::vector<PGM_CHAIN_ELEMENT*> chain;
    DORV_ALGORITHM algorithm(nullptr, &chain, nullptr, "TEST", "d", "1.0", 0);
    const std::string first = algorithm.encrypt_text("secret text");
    const std::string again = algorithm.encrypt_text("secret text");
    // As long as "secret text", 11 characters each, so the two results must differ because of the
    // content and not the length.
    const std::string other = algorithm.encrypt_text("other text!");

    // One or two lower-case hex digits per byte of the text and its line end.
    EXPECT_GE(first.size(), std::string("secret text\n").size());
    // With its line end the text has 12 bytes, so the result is between 12 and 24 digits long. The
    // length is not fixed because a byte may take one digit or two.
    EXPECT_LE(first.size(), 2 * std::string("secret text\n").size());
    for (char ch : first)
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(ch)) && !std::isupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    EXPECT_FALSE(std::filesystem::exists(dir / "temppir"));

    // The setting stops naming the directory before the directory is deleted, so it is not left
    // pointing at a path that no longer exists.
    gen_set_user_profile_directory("");
    std::filesystem::remove_all(dir);
}
