/*
 * Turns the message table into rows that can be called with sample arguments, then checks each
 * factory against its own row. The expected text is worked out here from the row's literal,
 * independently of the library's formatter, and compared with what a recorder catches after
 * dorv_post(). Other tests cover unique ids, suppression through the default message index, and
 * the registration of ids and kinds at startup. Selected messages are also compared with full
 * texts written out by hand.
 */
#include "engine/dorv_messages.h"

#include "base_messages/msg_id_registrar.h"
#include "base_messages/msg_index.h"
#include "engine/dorv_startup.h"
#include "support/message_recorder.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
// The library's regex automaton trips a false "may be used uninitialized" at -O1.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <set>
#include <utility>

namespace {

// One catalogue row, with its factory called on sample arguments: the k-th
// parameter gets 1000 + k when it is a number and "S<k>" when it is a string.
struct CATALOGUE_ROW {
    u32 id;
    std::string name;
    char kind;
    std::string literal;
    // Creating the message is deferred, so each test gets a fresh one and can change the
    // suppression state first.
    std::function<MSG_BASE*()> make;
};

template <typename T>
T sample_argument(std::size_t k)
{
    // The array is static, so the pointers handed to a factory stay valid after this function
    // returns. Its six entries limit string parameters to the first six places; k counts from 1.
    static const char* const strings[] = {"S1", "S2", "S3", "S4", "S5", "S6"};
    if constexpr (std::is_same_v<T, u32>)
        return static_cast<u32>(1000 + k);
    else
        return strings[k - 1];
}

// Expands the parameter types and their indices together. A factory taking (u32, const char*) is
// called with sample_argument<u32>(1) and sample_argument<const char*>(2), that is 1001 and "S2".
template <typename R, typename... P, std::size_t... I>
MSG_BASE* call_with_samples(R* (*factory)(P...), std::index_sequence<I...>)
{
    return factory(sample_argument<P>(I + 1)...);
}

// Deduces the parameter types from the function pointer and hides them behind one std::function
// type, so factories with different signatures fit into the same vector.
template <typename R, typename... P>
std::function<MSG_BASE*()> sampler(R* (*factory)(P...))
{
    return [factory] { return call_with_samples(factory, std::index_sequence_for<P...>{}); };
}

const std::vector<CATALOGUE_ROW>& catalogue()
{
    // The rows are built once, on first use. ROW stringifies the name and kind columns, keeps the
    // first letter of the kind, and takes the factory's address through the same name, so the name
    // and the factory cannot drift apart.
    static const std::vector<CATALOGUE_ROW> rows = {
#define ROW(id, name, kind, params, args, literal) {id, #name, #kind[0], literal, sampler(&name)},
        DORV_MESSAGE_TABLE(ROW)
#undef ROW
    };
    return rows;
}

// The text a user should see for the sample arguments: "%k!d!" -> 1000 + k,
// "%k!s!" -> "S<k>", and the "/NAME" tail dropped.
std::string expected_text(const std::string& literal)
{
    // Cuts at the last slash, so a slash earlier in the text survives.
    std::string text = literal.substr(0, literal.rfind('/'));
    std::string out;
    std::regex placeholder(R"(%(\d+)!([ds])!)");
    auto begin = std::sregex_iterator(text.begin(), text.end(), placeholder);
    std::size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        // Copies the literal text between the end of the previous placeholder and the start of
        // this one. "Device %1!d! has code 0x%2!s!" becomes "Device 1001 has code 0xS2".
        out += text.substr(last, static_cast<std::size_t>(it->position()) - last);
        int k = std::stoi((*it)[1]);
        out += (*it)[2] == "d" ? std::to_string(1000 + k) : "S" + std::to_string(k);
        last = static_cast<std::size_t>(it->position() + it->length());
    }
    // Adds what follows the last placeholder, or the whole text if there was none.
    return out + text.substr(last);
}

MSG_POST_TYPE kind_of(char letter)
{
    // The letters are those that start the message names. 'O' takes the default branch and becomes
    // a prompt.
    switch (letter) {
    case 'E': return MSG_POST_ERROR;
    case 'I': return MSG_POST_INFO;
    case 'W': return MSG_POST_WARNING;
    default: return MSG_POST_PROMPT;
    }
}

}  // namespace

TEST(MessageCatalogue, EveryFactoryPostsItsTextIdAndKind)
{
    for (const auto& row : catalogue()) {
        SCOPED_TRACE(row.name);
        // A new recorder for each row means that the first record belongs to this row's message.
        MESSAGE_RECORDER rec;
        MSG_BASE* m = row.make();
        ASSERT_NE(m, nullptr);
        EXPECT_FALSE(m->is_null());
        // The message is examined before it is posted and not touched afterwards; later checks use
        // the recorder's copy.
        EXPECT_EQ(m->get_id(), row.id);
        dorv_post(m);
        ASSERT_EQ(rec.records().size(), 1u);
        const MSG_RECORD r = rec.records()[0];
        EXPECT_EQ(r.id, row.id);
        EXPECT_EQ(r.type, kind_of(row.kind));
        EXPECT_EQ(r.name, row.name);
        // The name repeats the kind in its first letter, as in IDORV_DISPLAY_IDCODE for an
        // information message, so the name and the kind column must agree.
        EXPECT_EQ(r.name[0], row.kind);
        EXPECT_EQ(r.name.substr(1, 5), "DORV_");
        EXPECT_EQ(r.text, expected_text(row.literal));
        // Placeholders are written with exclamation marks, so one left in the text means that an
        // argument was not filled in.
        EXPECT_EQ(r.text.find('!'), std::string::npos) << "unexpanded placeholder";
    }
}

TEST(MessageCatalogue, HoldsTheOwnBlockAndTheSharedIds)
{
    std::set<u32> ids;
    u32 own = 0;
    for (const auto& row : catalogue()) {
        EXPECT_TRUE(ids.insert(row.id).second) << "duplicate id " << row.id;
        // Both ends belong to the block, which makes 81 possible ids. Four are unused, and 81 - 4
        // gives the 77 expected below; the other 31 of the 108 rows use ids outside the block.
        if (row.id >= 209000 && row.id <= 209080)
            ++own;
    }
    EXPECT_EQ(catalogue().size(), 108u);
    EXPECT_EQ(own, 77u);
    for (u32 unused : {209003u, 209049u, 209059u, 209063u})
        EXPECT_EQ(ids.count(unused), 0u) << unused;
}

TEST(MessageCatalogue, SuppressedInformationAndWarningIdsPostNothing)
{
    for (const auto& row : catalogue()) {
        SCOPED_TRACE(row.name);
        MESSAGE_RECORDER rec;
        MSG_INDEX::get_default_index().set_suppressed(row.id);
        MSG_BASE* m = row.make();
        const bool suppressible = row.kind == 'I' || row.kind == 'W';
        // Errors and prompts ignore suppression. A suppressed message is still a valid object that
        // knows its type, so callers can post it without checking first.
        EXPECT_EQ(m->is_null(), suppressible);
        EXPECT_EQ(m->get_type(), kind_of(row.kind));
        dorv_post(m);
        EXPECT_EQ(rec.records().size(), suppressible ? 0u : 1u);
    }
}

TEST(MessageCatalogue, RegistersEveryIdButThePromptAndFourUnusedOnes)
{
    ASSERT_TRUE(dorv_startup_complete());
    const DORV_MESSAGE_REGISTRATION reg = dorv_message_registration();
    // 108 catalogue rows, less the one prompt, plus the four extra ids added below make 111.
    EXPECT_EQ(reg.count, 111u);

    std::map<u32, MSG_POST_TYPE> expected;
    for (const auto& row : catalogue())
        if (row.kind != 'O')
            expected[row.id] = kind_of(row.kind);
    // These four ids are registered although no catalogue row has them, so they are added by hand.
    // Two of them, 209003 and 209049, are among the ids that an earlier test requires to be absent
    // from the catalogue.
    expected[209003] = MSG_POST_ERROR;
    expected[209049] = MSG_POST_ERROR;
    expected[11650] = MSG_POST_WARNING;
    expected[20527] = MSG_POST_ERROR;

    std::map<u32, MSG_POST_TYPE> registered;
    // The two arrays run in parallel. A map would hide a repeated id, but then it would hold fewer
    // than 111 entries and differ from the expected one.
    for (u32 i = 0; i < reg.count; ++i)
        registered[reg.ids[i]] = reg.kinds[i];
    EXPECT_EQ(registered, expected);

    // And the registrar made at load holds them in the message library.
    for (const auto& [id, kind] : expected)
        EXPECT_EQ(MSG_ID_REGISTRAR::registered_kind(id), kind) << id;
    // This is the id of the prompt, the one catalogue row that is left out of the registration.
    EXPECT_FALSE(MSG_ID_REGISTRAR::registered_kind(209076).has_value());
}

TEST(MessageCatalogue, IdcodeDisplayFillsTheIdAfterHexPrefix)
{
    MESSAGE_RECORDER rec;
    dorv_post(IDORV_DISPLAY_IDCODE(3, "1A2B3FFF"));
    ASSERT_EQ(rec.records().size(), 1u);
    EXPECT_EQ(rec.records()[0].text, "Device 3 contains JTAG ID code 0x1A2B3FFF");
    EXPECT_EQ(rec.records()[0].id, 209017u);
    EXPECT_EQ(rec.records()[0].type, MSG_POST_INFO);

    // Suppression also takes effect after a message with this id has been posted: the second post
    // leaves the count at 1.
    MSG_INDEX::get_default_index().set_suppressed(209017);
    dorv_post(IDORV_DISPLAY_IDCODE(3, "1A2B3FFF"));
    EXPECT_EQ(rec.records().size(), 1u);
}

TEST(MessageCatalogue, ArgumentsFillPlaceholdersByNumber)
{
    struct CASE {
        MSG_BASE* message;
        u32 id;
        MSG_POST_TYPE type;
        const char* text;
    };
    // Arguments go where their number says, not where they come in the text: the device number 2
    // is passed first but appears after the expected ID code. A number can also be used twice, as
    // with 64Mb in the flash size warning. The error code is passed as an unsigned 4294967295 and
    // printed as -1, so numbers are formatted as signed.
    const CASE cases[] = {
        {EDORV_DEVICE_IDCODE_ERROR(2, "1A2B3FFF", "1A2B4FFF"), 209015, MSG_POST_ERROR,
         "Can't configure device. Expected JTAG ID code 0x1A2B3FFF for device 2, but found JTAG ID code 0x1A2B4FFF. "
         "Make sure the location of the target device on the circuit board matches the device's location in the "
         "device chain in the Chain Description File (.cdf)."},
        {WDORV_DORV_SPI_SPECIAL_SUPPORT(128, 64, 1), 209074, MSG_POST_WARNING,
         "The attached JTAG Indirect Configuration File (.jic) or Programming Object File (.pof), 128Mb, is larger "
         "than the Serial Flash device, 64Mb at device 1 -- Only the first 64Mb JTAG Indirect Configuration File or "
         "Programming Object File data will be programmed to the device"},
        {EDORV_UNSUPPORTED_COMPATIBILTY_MODE("ZELM II", "VANQ1"), 209054, MSG_POST_ERROR,
         "Can't program VANQ1 device with ZELM II Programmer Object File in current version of the Morvane software"},
        {WDORV_WARN_POF_SIZE_IS_SMALLER_THAN_CFI_FLASH_SIZE(64, 128, 2), 209078, MSG_POST_WARNING,
         "The Programmer Object File assigned to device 2 (CFI_128Mb) is for a smaller capacity device (CFI_64Mb)."},
        {ODORV_SFL_CANT_PROGRAM_UNKNOWN_DEVICE_CHAIN(), 209076, MSG_POST_PROMPT,
         "Operation on ASP configuration devices fails because the JTAG chain contains unknown device."},
        {EDORV_UNEXPECTED_ERROR(static_cast<u32>(-1)), 209053, MSG_POST_ERROR,
         "Unexpected error in JTAG server -- error code -1"},
        {IDORV_OPERATION_CANCELLED(), 209028, MSG_POST_INFO, "Operation canceled"},
        {EDORV_DORV_SRAM_DEVICE_TOO_LARGE("ZELM10", 1), 209073, MSG_POST_ERROR,
         "The firmware of the connected EthernetVextor download cable does not support configuration of the ZELM10 "
         "device at position 1.  Upgrade the EthernetVextor firmware to the latest available version to configure "
         "this device."},
        {EDORV_DEVICE_CONDONE_ERROR(4), 209014, MSG_POST_ERROR,
         "CONF_DONE pin failed to go high in device 4. Make sure all communication cables are securely connected, "
         "select a different device, check the power on the target system, or make sure all nCE pins are connected "
         "to GND. The Kelvo FPGA Knowledge Database contains many articles with specific details on how to resolve "
         "this error. Visit the Knowledge Database at https://knowledge.kelvo.example/kdb and search for this "
         "specific error message number. "},
        {EDORV_INVALID_INPUT_FILE(".ccert", "/tmp/a.ccert", "The file is corrupted."), 22502, MSG_POST_ERROR,
         "Invalid .ccert input file '/tmp/a.ccert'. The file is corrupted."},
    };
    MESSAGE_RECORDER rec;
    for (const auto& c : cases)
        dorv_post(c.message);
    const auto records = rec.records();
    // The counts must match before the loop uses one index for both lists. Messages are recorded
    // in the order they were posted.
    ASSERT_EQ(records.size(), std::size(cases));
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(cases[i].id);
        EXPECT_EQ(records[i].id, cases[i].id);
        EXPECT_EQ(records[i].type, cases[i].type);
        EXPECT_EQ(records[i].text, cases[i].text);
    }
}

TEST(MessageCatalogue, NullStringArgumentDoesNotCrash)
{
    MESSAGE_RECORDER rec;
    dorv_post(EDORV_HARDWARE_UNAVAILABLE(nullptr));
    ASSERT_EQ(rec.records().size(), 1u);
    EXPECT_EQ(rec.records()[0].id, 209030u);
    // Searching backwards from position 0 is a test for a prefix. Only the text ahead of the
    // argument is compared, so what is printed for the null string is left open.
    EXPECT_EQ(rec.records()[0].text.rfind("Can't access programming hardware ", 0), 0u);
}

TEST(MessageCatalogue, IdConstantsMatchTheFactories)
{
    // These constants let code refer to an id without creating a message, so they must agree with
    // the ids that the factories use.
    EXPECT_EQ(dorv_msg_id::EDORV_CHAIN_IN_USE, 209035u);
    EXPECT_EQ(dorv_msg_id::EDORV_INVALID_INPUT_FILE, 22502u);
    dorv_post(nullptr);  // ignored
}
