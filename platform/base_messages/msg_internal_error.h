#pragma once
// Report of a broken invariant. It does not return: by default it prints one line
// and aborts; a test installs a handler that throws to observe the expression.
#include <stdexcept>
#include <string>

class MSG_INTERNAL_ERROR {
public:
    using HANDLER = void (*)(const char* expr, const char* tag, const char* file, int line);

    [[noreturn]] static void report(const char* expr, const char* tag, const char* file, int line);

    // Installs a handler and returns the previous one (null = the default). A handler
    // that returns falls through to the default abort.
    static HANDLER set_handler(HANDLER handler);
};

// What the test handler throws.
struct MSG_INTERNAL_ERROR_EXCEPTION : std::runtime_error {
    MSG_INTERNAL_ERROR_EXCEPTION(std::string expr_, std::string tag_, std::string file_, int line_)
        : std::runtime_error("internal error: " + expr_), expr(std::move(expr_)), tag(std::move(tag_)),
          file(std::move(file_)), line(line_)
    {
    }
    std::string expr;
    std::string tag;
    std::string file;
    int line;
};

// A handler that throws MSG_INTERNAL_ERROR_EXCEPTION, for tests.
void msg_internal_error_throwing_handler(const char* expr, const char* tag, const char* file, int line);
