#pragma once
// Message objects: a literal "text/ID_NAME" with numbered placeholders ("%1!d!",
// "%2!s!") filled in order of their numbers, an id, and a kind. Posting hands the
// expanded text to the message sink the host installed (see msg_sink.h).
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

#include <string>
#include <type_traits>
#include <vector>

enum MSG_POST_TYPE : u32 {
    MSG_POST_ERROR = 0,
    MSG_POST_INFO = 1,
    MSG_POST_WARNING = 2,
    MSG_POST_PROMPT = 3,  // never registered; only MSG_O carries it
};

struct MSG_REPORT;  // the host's report target; the engine always passes null

// One argument of a message: a number for "!d!"/"!x!"/"!u!", a string for "!s!".
struct MSG_ARG {
    bool is_string = false;
    i64 number = 0;
    std::string string;
};

class DORV_API MSG_BASE {
public:
    explicit MSG_BASE(MSG_REPORT* report = nullptr) : m_report(report) {}
    virtual ~MSG_BASE() = default;
    MSG_BASE(const MSG_BASE&) = delete;
    MSG_BASE& operator=(const MSG_BASE&) = delete;

    // Splits the literal at its last '/' into text and id name, then expands the
    // placeholders of the text; argument k fills "%k!?!".
    template <typename... Args>
    void fill_args(const char* literal, const Args&... args)
    {
        std::vector<MSG_ARG> list;
        list.reserve(sizeof...(args));
        (list.push_back(make_arg(args)), ...);
        fill_args_list(literal, list);
    }
    void fill_args_list(const char* literal, const std::vector<MSG_ARG>& args);

    void set_id(u32 id) { m_id = id; }
    u32 get_id() const { return m_id; }
    const std::string& get_text() const { return m_text; }
    const std::string& get_name() const { return m_name; }
    virtual MSG_POST_TYPE get_type() const = 0;
    virtual bool is_null() const { return false; }

    // Hands the message to the sink; null messages post nothing.
    virtual void post();

private:
    template <typename T>
    static MSG_ARG make_arg(const T& v)
    {
        MSG_ARG a;
        if constexpr (std::is_convertible_v<const T&, std::string>) {
            a.is_string = true;
            const char* probe = nullptr;
            if constexpr (std::is_pointer_v<T>) probe = v;
            a.string = (std::is_pointer_v<T> && probe == nullptr) ? std::string("(null)") : std::string(v);
        } else {
            static_assert(std::is_integral_v<T> || std::is_enum_v<T>, "message arguments are numbers or strings");
            a.number = static_cast<i64>(v);
        }
        return a;
    }

    MSG_REPORT* m_report = nullptr;
    u32 m_id = 0;
    std::string m_text;
    std::string m_name;
};

class MSG_POST : public MSG_BASE {
public:
    using MSG_BASE::MSG_BASE;
};

class MSG_PROMPT : public MSG_BASE {
public:
    using MSG_BASE::MSG_BASE;
};

class MSG_E : public MSG_POST {
public:
    using MSG_POST::MSG_POST;
    MSG_POST_TYPE get_type() const override { return MSG_POST_ERROR; }
};

class MSG_I : public MSG_POST {
public:
    using MSG_POST::MSG_POST;
    MSG_POST_TYPE get_type() const override { return MSG_POST_INFO; }
};

class MSG_W : public MSG_POST {
public:
    using MSG_POST::MSG_POST;
    MSG_POST_TYPE get_type() const override { return MSG_POST_WARNING; }
};

class MSG_O : public MSG_PROMPT {
public:
    using MSG_PROMPT::MSG_PROMPT;
    MSG_POST_TYPE get_type() const override { return MSG_POST_PROMPT; }
};

// Stand-ins for suppressed information and warning messages: no text, no id, no post.
class MSG_I_NULL : public MSG_I {
public:
    using MSG_I::MSG_I;
    bool is_null() const override { return true; }
    void post() override {}
};

class MSG_W_NULL : public MSG_W {
public:
    using MSG_W::MSG_W;
    bool is_null() const override { return true; }
    void post() override {}
};
