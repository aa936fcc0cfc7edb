#pragma once
// Posted messages as {id, kind, text} triples for comparisons, and the messages of
// one engine operation between its start and end messages (which carry a clock).
#include "support/message_recorder.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

struct POSTED {
    u32 id;
    MSG_POST_TYPE type;
    std::string text;
    bool operator==(const POSTED&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const POSTED& p)
{
    return os << "{" << p.id << ", " << static_cast<int>(p.type) << ", \"" << p.text << "\"}";
}

inline void PrintTo(const POSTED& p, std::ostream* os)
{
    *os << p;
}

inline std::vector<POSTED> posted(const MESSAGE_RECORDER& recorder)
{
    std::vector<POSTED> out;
    for (const auto& r : recorder.records())
        out.push_back(POSTED{r.id, r.type, r.text});
    return out;
}

// The ids of "Started Programmer operation at ..." and "Ended Programmer operation at ...".
inline constexpr u32 POSTED_START_TIME_ID = 209060;
inline constexpr u32 POSTED_END_TIME_ID = 209061;

// What the operation posted between its start and end messages; both must be there.
inline std::vector<POSTED> posted_between_start_and_end(const MESSAGE_RECORDER& recorder)
{
    const std::vector<POSTED> all = posted(recorder);
    EXPECT_GE(all.size(), 2u);
    if (all.size() < 2)
        return {};
    EXPECT_EQ(all.front().id, POSTED_START_TIME_ID) << all.front();
    EXPECT_EQ(all.back().id, POSTED_END_TIME_ID) << all.back();
    return std::vector<POSTED>(all.begin() + 1, all.end() - 1);
}

inline std::vector<std::string> texts_between_start_and_end(const MESSAGE_RECORDER& recorder)
{
    std::vector<std::string> texts;
    for (const auto& p : posted_between_start_and_end(recorder))
        texts.push_back(p.text);
    return texts;
}

// The texts posted, less a leading start and a trailing end message where they stand:
// unlike the above, a missing one is no failure.
inline std::vector<std::string> texts_without_start_and_end(const MESSAGE_RECORDER& recorder)
{
    std::vector<std::string> t = recorder.texts();
    if (!t.empty() && t.front().rfind("Started Programmer operation at ", 0) == 0)
        t.erase(t.begin());
    if (!t.empty() && t.back().rfind("Ended Programmer operation at ", 0) == 0)
        t.pop_back();
    return t;
}

// The texts posted, less every start and end message (their clocks vary).
inline std::vector<std::string> texts_without_time_lines(const MESSAGE_RECORDER& recorder)
{
    std::vector<std::string> t;
    for (const std::string& s : recorder.texts())
        if (s.rfind("Started Programmer operation at ", 0) != 0 && s.rfind("Ended Programmer operation at ", 0) != 0)
            t.push_back(s);
    return t;
}

// What was posted, less every start and end message.
inline std::vector<POSTED> posted_without_time_lines(const MESSAGE_RECORDER& recorder)
{
    std::vector<POSTED> out;
    for (const POSTED& p : posted(recorder))
        if (p.id != POSTED_START_TIME_ID && p.id != POSTED_END_TIME_ID)
            out.push_back(p);
    return out;
}
