#pragma once
// A small provisioning service for tests, the demo and the bench: TCP on 127.0.0.1, on a
// free port, speaking provisioning_protocol.md. It knows a set of configurations and
// derives each device's key material from the configuration and the device's UID.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class BKP_PROVISIONING_SERVICE {
public:
    enum class FAULT {
        NONE,
        NO_ANSWER,  // reads the request, never answers (until stopped)
        CUT_SHORT,  // answers half a line, then closes
    };

    BKP_PROVISIONING_SERVICE() = default;
    ~BKP_PROVISIONING_SERVICE() { stop(); }
    BKP_PROVISIONING_SERVICE(const BKP_PROVISIONING_SERVICE&) = delete;
    BKP_PROVISIONING_SERVICE& operator=(const BKP_PROVISIONING_SERVICE&) = delete;

    // A configuration whose keys are key_words words long (1..64).
    void add_configuration(const std::string& cfg_id, std::uint32_t key_words);
    // Listens on a free port of 127.0.0.1; false when it cannot.
    bool start();
    void stop();
    // The port it listens on (0 before start).
    std::uint16_t port() const { return m_port; }
    std::string port_text() const { return std::to_string(m_port); }
    void set_fault(FAULT fault) { m_fault = fault; }

    // The key material the service hands out for a configuration and device; empty for
    // an unknown configuration.
    std::vector<std::uint32_t> key_for(const std::string& cfg_id, std::uint64_t uid) const;
    // Requests served, as their first line.
    std::vector<std::string> requests() const;
    // Keys handed out.
    unsigned keys_served() const { return m_keys_served; }

private:
    void serve();
    void answer(int fd);
    std::string reply_to(const std::string& request);

    struct CONFIGURATION {
        std::string id;
        std::uint32_t key_words;
    };
    mutable std::mutex m_mutex;
    std::vector<CONFIGURATION> m_configurations;
    std::vector<std::string> m_requests;
    std::atomic<FAULT> m_fault{FAULT::NONE};
    std::atomic<bool> m_stop{false};
    std::atomic<unsigned> m_keys_served{0};
    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::thread m_thread;
};
