#pragma once
// Runs the demo host binary as a user would: in a pseudo-terminal of a given width or
// with its output in pipes, with its temporary directory pointed at a folder of the
// test's own, so what the demo leaves behind can be seen.
#include <filesystem>
#include <string>
#include <vector>

// A fresh folder under the system's temporary directory, removed with everything in it.
class DEMO_TMPDIR {
public:
    DEMO_TMPDIR();
    ~DEMO_TMPDIR();
    DEMO_TMPDIR(const DEMO_TMPDIR&) = delete;
    DEMO_TMPDIR& operator=(const DEMO_TMPDIR&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // The names of what is in the folder.
    std::vector<std::string> entries() const;

private:
    std::filesystem::path m_path;
};

struct DEMO_RESULT {
    int status = -1;  // as waitpid gives it
    std::string out;  // a terminal run: everything the terminal received
    std::string err;  // a pipe run only
};

// The demo in a pseudo-terminal of columns x 24, TMPDIR set to tmpdir; output read to the end.
DEMO_RESULT run_demo_in_terminal(const std::vector<std::string>& args, unsigned columns,
                                 const std::filesystem::path& tmpdir);
// The demo with standard output and error in two pipes.
DEMO_RESULT run_demo_in_pipes(const std::vector<std::string>& args, const std::filesystem::path& tmpdir);
// The same, and the signal sent once standard output holds the marker.
DEMO_RESULT run_demo_in_pipes_and_signal(const std::vector<std::string>& args, const std::string& marker,
                                         int signal, const std::filesystem::path& tmpdir);
// The demo in a pseudo-terminal whose output is held stopped (as after Ctrl-S) from the
// start; once the run has made its temporary folder the signal is sent, the output let go,
// and the demo awaited. Empty status (-1) when the run never made a folder.
DEMO_RESULT run_demo_and_signal(int signal, const std::filesystem::path& tmpdir);
