// What the demo host prints besides the engine's work: messages, progress and a summary.
#include "examples/demo_output.h"

#include "examples/demo_hardware.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <optional>
#include <string_view>

#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr unsigned DEFAULT_COLUMNS = 80;  // when a terminal does not tell its width
constexpr std::string_view CONTINUATION_INDENT = "  ";

bool g_quiet = false;
// A bar is drawn and its line not yet ended. Atomic: the signal thread reads it.
std::atomic<bool> g_bar_open{false};
unsigned g_last_percent = ~0u;
unsigned g_last_columns = 0;
std::optional<unsigned> g_piped_percent;  // the last figure printed as a line

bool is_terminal(int fd)
{
    return ::isatty(fd) != 0;
}

unsigned columns_of(int fd)
{
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return DEFAULT_COLUMNS;
}

void end_bar_line()
{
    if (g_bar_open.exchange(false)) {
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
}

// The text broken into lines of at most width columns (at spaces where it can),
// continuation lines indented. The last column stays free: a character written there
// makes some terminals wrap at once.
std::string wrap(std::string_view text, unsigned columns)
{
    const size_t width = columns > 1 ? columns - 1 : 1;
    std::string out;
    bool first = true;
    while (true) {
        const std::string_view indent = first ? std::string_view() : CONTINUATION_INDENT;
        const size_t room = width > indent.size() + 1 ? width - indent.size() : width;
        out += indent;
        if (text.size() <= room) {
            out += text;
            return out;
        }
        size_t cut = text.rfind(' ', room);
        if (cut == std::string_view::npos || cut == 0)
            cut = room;
        out += text.substr(0, cut);
        out += '\n';
        text.remove_prefix(cut);
        while (!text.empty() && text.front() == ' ')
            text.remove_prefix(1);
        if (text.empty())
            return out;
        first = false;
    }
}

void print_line(std::FILE* stream, int fd, const std::string& text)
{
    end_bar_line();
    if (stream == stderr)
        std::fflush(stdout);  // keep the order of the two streams on one terminal
    // Each line of a multi-line text wrapped on its own.
    std::string_view rest = text;
    while (true) {
        const size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        const std::string shown = is_terminal(fd) ? wrap(line, columns_of(fd)) : std::string(line);
        std::fputs(shown.c_str(), stream);
        std::fputc('\n', stream);
        if (nl == std::string_view::npos)
            break;
        rest.remove_prefix(nl + 1);
    }
    std::fflush(stream);
}

}  // namespace

void demo_output_set_quiet(bool quiet)
{
    g_quiet = quiet;
}

void demo_on_percent(unsigned int percent)
{
    if (g_quiet)
        return;
    if (!is_terminal(STDOUT_FILENO)) {
        // A log, not a bar: one line per tenth at most; a lower figure starts a new step.
        if (g_piped_percent && percent / 10 == *g_piped_percent / 10 && percent >= *g_piped_percent)
            return;
        g_piped_percent = percent;
        std::printf("progress %u%%\n", percent);
        std::fflush(stdout);
        return;
    }
    const unsigned columns = columns_of(STDOUT_FILENO);
    if (g_bar_open && percent == g_last_percent && columns == g_last_columns)
        return;
    g_last_percent = percent;
    g_last_columns = columns;
    // "[###...] 100%" in columns - 1 characters; on a very narrow terminal the figure alone.
    const std::string figure = fmt::format("{:3}%", percent > 100 ? 100 : percent);
    constexpr unsigned FRAME = 3;  // "[", "] "
    std::string bar;
    if (columns > figure.size() + FRAME + 2) {
        const unsigned width = columns - 1 - static_cast<unsigned>(figure.size()) - FRAME;
        const unsigned filled = (percent > 100 ? 100 : percent) * width / 100;
        bar = "[" + std::string(filled, '#') + std::string(width - filled, '.') + "] ";
    }
    // Clear to the end of the line: the terminal may have grown narrower since the last draw.
    std::fputs(("\r" + bar + figure + "\x1b[K").c_str(), stdout);
    g_bar_open = true;
    if (percent >= 100)
        end_bar_line();
    std::fflush(stdout);
}

void demo_on_message(const MSG_RECORD& record)
{
    const bool to_stderr = record.type == MSG_POST_ERROR || record.type == MSG_POST_WARNING;
    print_line(to_stderr ? stderr : stdout, to_stderr ? STDERR_FILENO : STDOUT_FILENO, msg_format_record(record));
}

void demo_line(const std::string& text)
{
    print_line(stdout, STDOUT_FILENO, text);
}

void demo_say(const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    demo_line(text);
}

void demo_error(const std::string& text)
{
    print_line(stderr, STDERR_FILENO, text);
}

void demo_end_progress_line_raw()
{
    if (g_bar_open.exchange(false)) {
        const char nl = '\n';
        [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, &nl, 1);
    }
}

void demo_print_summary(const char* scenario, DEMO_HARDWARE& hardware, bool ok)
{
    hardware.finish();
    demo_line(fmt::format("== {}: {} | {}", scenario, ok ? "succeeded" : "FAILED", hardware.summary()));
}
