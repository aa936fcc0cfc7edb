#pragma once
// The one folder of the demo's temporary files. It is removed when the object goes
// out of scope and, through a thread that waits for SIGINT, SIGTERM and SIGHUP, when
// one of those ends the process: that thread removes the folder and then lets the
// signal end the process as it would have. One per process: signals are process-wide.
#include <filesystem>
#include <mutex>
#include <string>

class DEMO_TEMP_FOLDER {
public:
    // Blocks the signals in the calling thread (and so in every thread started after),
    // starts the waiting thread and makes the folder under the system's temporary directory.
    DEMO_TEMP_FOLDER();
    ~DEMO_TEMP_FOLDER();
    DEMO_TEMP_FOLDER(const DEMO_TEMP_FOLDER&) = delete;
    DEMO_TEMP_FOLDER& operator=(const DEMO_TEMP_FOLDER&) = delete;

    // False, with the reason, when the folder could not be made.
    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }
    const std::filesystem::path& path() const { return m_path; }

    // Held while writing into the folder, so a signal never removes it halfway
    // through a write and leaves a file behind.
    std::unique_lock<std::mutex> hold();

private:
    std::filesystem::path m_path;
    std::string m_error;
};
