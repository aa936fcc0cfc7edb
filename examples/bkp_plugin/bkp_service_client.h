#pragma once
// The plug-in's side of the provisioning service's protocol (provisioning_protocol.md):
// one request line, one answer line, over plain TCP.
#include <string>

class BKP_SERVICE_CLIENT {
public:
    // Gives up on an answer after this long.
    static constexpr int ANSWER_TIMEOUT_MS = 2000;

    BKP_SERVICE_CLIENT(std::string ip, std::string port) : m_ip(std::move(ip)), m_port(std::move(port)) {}

    // Sends request (without its line end) and gives the answer line (without it);
    // false with the reason in error().
    bool exchange(const std::string& request, std::string& answer);
    const std::string& error() const { return m_error; }

private:
    std::string m_ip;
    std::string m_port;
    std::string m_error;
};
