/*
 * Turns adapter-data text into mappings, one statement per line, in a single pass. An "adapter"
 * line opens a mapping, the statements after it fill that mapping, and "end" closes it; the open
 * pointer carries this state from line to line. Work goes into a local list that reaches the
 * caller only when the whole text has passed, and the first bad line stops the read with its
 * number and reason.
 */
#include "prog_fileio/pgmio_adapter_data_reader.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>

namespace {

// Splits on any run of white space, so indentation and a trailing carriage return don't matter and
// no returned word is empty.
std::vector<std::string> split_words(const std::string& line)
{
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// A whole unsigned number (decimal or 0x hex) not above `limit`.
std::optional<u32> number(const std::string& text, u64 limit)
{
    // strtoull would accept a sign and wrap "-1" to the largest value, so signs are refused first.
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return std::nullopt;
    // strtoull sets errno on overflow but doesn't clear it on success; a stale value would reject
    // a good number.
    errno = 0;
    char* end = nullptr;
    // Base 0 lets the prefix choose the base: 0x1F is 31, and a leading zero means octal, so 010
    // is 8.
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v > limit)
        return std::nullopt;
    return static_cast<u32>(v);
}

constexpr u64 U32_MAX_VALUE = 0xFFFFFFFFull;
// The error messages below spell this bound as 2048 and have to follow any change to MAX_PINS.
constexpr u64 LAST_PIN = PGMIO_ADAPTER_MAPPING::MAX_PINS - 1;

}  // namespace

bool PGMIO_ADAPTER_DATA_READER::read(std::string_view text, std::vector<PGMIO_ADAPTER_MAPPING>& out,
                                     std::string& reason)
{
    // Clearing first means every failing return leaves out empty.
    out.clear();
    std::vector<PGMIO_ADAPTER_MAPPING> mappings;
    std::set<u32> ids;
    // Points into mappings, whose growth can move its elements. That is harmless because a mapping
    // is added only while open is null, and open is set again right after.
    PGMIO_ADAPTER_MAPPING* open = nullptr;
    u32 line_number = 0;
    // Returns false so that a caller can report and leave in one statement.
    auto fail = [&](const std::string& why) {
        reason = fmt::format("line {}: {}", line_number, why);
        return false;
    };

    std::istringstream in{std::string(text)};
    for (std::string line; std::getline(in, line);) {
        ++line_number;
        // A # anywhere starts a comment, so no name can contain one.
        if (auto hash = line.find('#'); hash != std::string::npos)
            line.erase(hash);
        const std::vector<std::string> w = split_words(line);
        if (w.empty())
            continue;
        const std::string& key = w[0];

        if (key == "adapter") {
            if (open != nullptr)
                return fail("\"adapter\" before the \"end\" of the previous adapter");
            if (w.size() < 2 || w.size() > 3)
                return fail("\"adapter\" takes an id and an optional name");
            const auto id = number(w[1], U32_MAX_VALUE);
            if (!id)
                return fail(fmt::format("adapter id \"{}\" is not a number", w[1]));
            if (!ids.insert(*id).second)
                return fail(fmt::format("adapter id {} is given twice", *id));
            mappings.emplace_back();
            open = &mappings.back();
            open->m_id = *id;
            open->m_name = w.size() == 3 ? w[2] : std::string();
            continue;
        }
        // Every statement handled below writes through open, so this test must stay ahead of them.
        if (open == nullptr)
            return fail(fmt::format("\"{}\" outside an adapter", key));
        if (key == "end") {
            if (w.size() != 1)
                return fail("\"end\" takes nothing");
            open = nullptr;
            continue;
        }
        // A repeated "kind" or "groups" is accepted and the last one counts. The limit of 255
        // keeps the cast to u8 lossless.
        if (key == "kind" || key == "groups") {
            const auto v = w.size() == 2 ? number(w[1], 255) : std::nullopt;
            if (!v)
                return fail(fmt::format("\"{}\" takes one number from 0 to 255", key));
            (key == "kind" ? open->m_kind : open->m_groups) = static_cast<u8>(*v);
            continue;
        }
        if (key == "pin") {
            // The word count is tested before any word is indexed; a wrong count leaves both
            // values empty and ends in the same message.
            const auto pin = w.size() == 4 ? number(w[2], LAST_PIN) : std::nullopt;
            const auto channel = w.size() == 4 ? number(w[3], 255) : std::nullopt;
            if (!pin || !channel)
                return fail("\"pin\" takes a name, a socket pin below 2048 and a channel from 0 to 255");
            if (open->m_channels.count(w[1]) != 0)
                return fail(fmt::format("pin \"{}\" is given twice", w[1]));
            // The same name goes into both containers: the list keeps socket pins in file order,
            // the map gives the channel by name.
            open->m_channel_pins.push_back({w[1], static_cast<i32>(*pin)});
            open->m_channels[w[1]] = static_cast<i32>(*channel);
            continue;
        }
        if (key == "device") {
            const auto code = w.size() >= 2 && w.size() <= 3 ? number(w[1], U32_MAX_VALUE) : std::nullopt;
            const auto code2 = w.size() == 3 ? number(w[2], U32_MAX_VALUE) : std::nullopt;
            // Without the second test, a malformed second code would look like an absent one and
            // the device would be entered as matching any second code.
            if (!code || (w.size() == 3 && !code2))
                return fail("\"device\" takes a device code and an optional second code");
            if (code2)
                open->m_devices.insert({*code, *code2});
            else
                open->m_any_second_code.insert(*code);
            continue;
        }
        if (key == "die") {
            const auto code = w.size() == 2 ? number(w[1], U32_MAX_VALUE) : std::nullopt;
            if (!code)
                return fail("\"die\" takes one die-type code");
            open->m_die_types.insert(*code);
            continue;
        }
        if (key == "p2c") {
            const auto code = w.size() >= 3 ? number(w[1], U32_MAX_VALUE) : std::nullopt;
            if (!code)
                return fail("\"p2c\" takes a device code and NAME=PIN entries");
            if (open->m_p2c.count(*code) != 0)
                return fail(fmt::format("p2c list of device code {} is given twice", *code));
            // Indexing creates the list, so the duplicate test has to come before it.
            auto& list = open->m_p2c[*code];
            for (size_t i = 2; i < w.size(); ++i) {
                const auto eq = w[i].find('=');
                // Requiring eq > 0 refuses an empty name; an empty pin is refused by number().
                // "VCC=7" becomes VCC on pin 7.
                const auto pin = eq != std::string::npos && eq > 0 ? number(w[i].substr(eq + 1), LAST_PIN) : std::nullopt;
                if (!pin)
                    return fail(fmt::format("\"{}\" is not NAME=PIN with a pin below 2048", w[i]));
                list.push_back({w[i].substr(0, eq), static_cast<i32>(*pin)});
            }
            continue;
        }
        if (key == "sdin" || key == "rdin" || key == "sco" || key == "rdo_sdo") {
            // The four statements share one syntax and differ only in the list they fill, so
            // duplicates are judged per statement and device code.
            auto& lists = key == "sdin" ? open->m_sdin
                        : key == "rdin" ? open->m_rdin
                        : key == "sco"  ? open->m_sco
                                        : open->m_rdo_sdo;
            const auto code = w.size() >= 3 ? number(w[1], U32_MAX_VALUE) : std::nullopt;
            if (!code)
                return fail(fmt::format("\"{}\" takes a device code and PIN:MASK entries", key));
            if (lists.count(*code) != 0)
                return fail(fmt::format("{} list of device code {} is given twice", key, *code));
            auto& list = lists[*code];
            for (size_t i = 2; i < w.size(); ++i) {
                const auto colon = w[i].find(':');
                // For "48:16" this gives pin 48 and mask 16. With nothing before the colon,
                // number() gets an empty text and refuses it.
                const auto pin = colon != std::string::npos ? number(w[i].substr(0, colon), LAST_PIN) : std::nullopt;
                const auto mask = colon != std::string::npos ? number(w[i].substr(colon + 1), U32_MAX_VALUE) : std::nullopt;
                if (!pin || !mask)
                    return fail(fmt::format("\"{}\" is not PIN:MASK with a pin below 2048", w[i]));
                list.push_back({static_cast<i32>(*pin), *mask});
            }
            continue;
        }
        // Unknown words are errors, so a new statement needs its own branch above this line.
        return fail(fmt::format("unknown statement \"{}\"", key));
    }
    if (open != nullptr) {
        ++line_number;
        return fail(fmt::format("adapter {} has no \"end\"", open->m_id));
    }
    out = std::move(mappings);
    return true;
}
