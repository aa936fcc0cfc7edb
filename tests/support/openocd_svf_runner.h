#pragma once
// Runs Debian's openocd as an independent JTAG client against a board served over
// remote_bitbang on 127.0.0.1: it declares the TAPs, initialises the chain (ID codes
// and IR-capture checks) and replays one SVF file. Header-only; POSIX.
#include "base_types/base_types.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// One TAP as openocd declares it.
struct OPENOCD_TAP {
    std::string name;
    u32 ir_length;
    u32 expected_id;
};

struct OPENOCD_RUN {
    bool found = false;   // openocd is on PATH
    bool exited = false;  // it finished within the bound
    int status = 0;       // waitpid status
    std::string log;      // everything it printed
};

// Full path of an executable on PATH, "" when there is none.
inline std::string find_on_path(const char* program)
{
    const char* path = std::getenv("PATH");
    if (!path) return {};
    std::stringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::filesystem::path p = std::filesystem::path(dir) / program;
        if (::access(p.c_str(), X_OK) == 0) return p.string();
    }
    return {};
}

// Replays `svf_path`; the TAPs are listed from the one next to TDO, as openocd wants
// them. Its output goes to `log_path` and comes back in the result. The run is bounded:
// a hung client is killed (a guard, not a measurement).
inline OPENOCD_RUN openocd_replay_svf(u16 port, const std::vector<OPENOCD_TAP>& taps_from_tdo,
                                      const std::string& svf_path, const std::string& log_path)
{
    constexpr int POLLS = 2400;
    constexpr auto POLL_PERIOD = std::chrono::milliseconds(50);

    OPENOCD_RUN run;
    const std::string openocd = find_on_path("openocd");
    if (openocd.empty()) return run;
    run.found = true;
    std::vector<std::string> args = {openocd,
                                     "-c", "adapter driver remote_bitbang",
                                     "-c", "remote_bitbang host 127.0.0.1",
                                     "-c", "remote_bitbang port " + std::to_string(port),
                                     "-c", "transport select jtag"};
    for (const OPENOCD_TAP& t : taps_from_tdo) {
        char id[16];
        std::snprintf(id, sizeof id, "0x%08x", t.expected_id);
        args.insert(args.end(), {"-c", "jtag newtap " + t.name + " tap -irlen " + std::to_string(t.ir_length) +
                                           " -expected-id " + id});
    }
    args.insert(args.end(), {"-c", "init", "-c", "svf " + svf_path, "-c", "shutdown"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, openocd.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;

    for (int i = 0; i < POLLS && !run.exited; ++i) {
        run.exited = ::waitpid(pid, &run.status, WNOHANG) == pid;
        if (!run.exited) std::this_thread::sleep_for(POLL_PERIOD);
    }
    if (!run.exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &run.status, 0);
    }
    std::stringstream out;
    out << std::ifstream(log_path).rdbuf();
    run.log = out.str();
    return run;
}

// True when openocd ran to the end and exited with status 0.
inline bool openocd_succeeded(const OPENOCD_RUN& run)
{
    return run.exited && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
}
