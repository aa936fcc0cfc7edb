// Our provisioning plug-in: it asks the device's secure device manager for its identity
// and PUF enrolment, fetches the key material of the configuration for that device from
// the provisioning service, has the SDM wrap it to its PUF, and hands the wrapped key to
// the programmer. Loaded at run time through the interface header alone.
#include "bkp_sdm_packets.h"
#include "bkp_service_client.h"
#include "dorv/morvane_context.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using u32 = std::uint32_t;

// The settings of a secured connection; this build has none, so any of them set is refused.
constexpr const char* SECURED_SETTINGS[] = {"bkp_tls_ca_cert",       "bkp_tls_prog_cert", "bkp_tls_prog_key",
                                             "bkp_tls_prog_key_pass", "bkp_proxy_address", "bkp_proxy_user",
                                             "bkp_proxy_password"};

// Pads with zeros on the left but never cuts: hex(0x2A, 8) gives 0000002A, and hex(0x1F, 1) still
// gives 1F. The widest use, 16 digits, fits the buffer with its terminator.
std::string hex(unsigned long long value, int digits)
{
    char text[24];
    std::snprintf(text, sizeof text, "%0*llX", digits, value);
    return text;
}

// Made afresh for one call of the plug-in. read_settings must succeed before anything talks to the
// service, because it fills the configuration name and the address that the requests use. Each
// helper that fails has already logged the reason, so the callers just return.
class PROVISIONING {
public:
    explicit PROVISIONING(MorvaneContext& context) : m_context(context) {}

    // The order is fixed by what each step needs: the identity gives the UID, the enrolment gives
    // the check word, both go into the key request, and the key received is the payload of the
    // wrap command. The first failure ends the run, so the programmer is handed a wrapped key only
    // after every earlier step succeeded.
    Status_t provision()
    {
        m_context.log(LOG_LEVEL_DEBUG, "provisioning starts");
        if (!check_commands() || !read_settings())
            return STATUS_FAILURE;
        u32 uid_lo = 0, uid_hi = 0;
        std::vector<u32> identity, helper, wrapped;
        if (!sdm(bkp_sdm::PUF_IDENTITY, {}, identity))
            return STATUS_FAILURE;
        // Three words are read below: the low UID word, the high UID word and the PUF type.
        if (identity.size() < 3) {
            error("the SDM's identity answer is too short");
            return STATUS_FAILURE;
        }
        uid_lo = identity[0];
        uid_hi = identity[1];
        // The high word is widened first, since shifting a 32-bit value by 32 is undefined. With
        // uid_hi 0x01234567 and uid_lo 0x89ABCDEF the text is 0123456789ABCDEF; the service
        // insists on 16 characters.
        const std::string uid = hex(static_cast<unsigned long long>(uid_hi) << 32 | uid_lo, 16);
        m_context.log(LOG_LEVEL_INFO, "device UID 0x" + uid + ", PUF type " + std::to_string(identity[2]));
        if (!sdm(bkp_sdm::PUF_ENROL, {}, helper))
            return STATUS_FAILURE;
        // The size test comes first so that the indexes are in range. The answer must repeat the
        // UID just read, and word 3 counts the helper words: with 8 of them the answer has 4 + 8 +
        // 1 = 13 words. The last word is the one sent to the service as the check.
        if (helper.size() < 5 || helper[0] != uid_lo || helper[1] != uid_hi || helper[3] + 5 != helper.size()) {
            error("the SDM's enrolment answer is malformed");
            return STATUS_FAILURE;
        }
        m_context.log(LOG_LEVEL_INFO, "PUF enrolled (" + std::to_string(helper[3]) + " helper words)");

        std::vector<u32> key;
        if (!fetch_key(uid, hex(helper.back(), 8), key))
            return STATUS_FAILURE;
        m_context.log(LOG_LEVEL_INFO, "key material of configuration " + m_cfg_id + " received (" +
                                          std::to_string(key.size()) + " words)");
        if (!sdm(bkp_sdm::PUF_WRAP, key, wrapped))
            return STATUS_FAILURE;
        for (u32& word : key)
            word = 0;  // the plain key is no longer needed
        // The marker word must be followed by at least one more word. It stays in the vector, so
        // it is sent to the programmer along with the rest.
        if (wrapped.size() < 2 || wrapped[0] != bkp_sdm::WKEY_MAGIC) {
            error("the SDM's wrapped key is malformed");
            return STATUS_FAILURE;
        }
        m_context.log(LOG_LEVEL_DEBUG, "wrapped key of " + std::to_string(wrapped.size()) + " words");
        unsigned* response = nullptr;
        unsigned long long n_response = 0;
        // Command 1 takes the wrapped key as it is, without the SDM header word that sdm() puts
        // before a command 0 packet. The response is not looked at, only released.
        const Status_t pushed = m_context.send_message(1, wrapped.data(), wrapped.size(), &response, n_response);
        std::free(response);
        if (pushed != STATUS_SUCCESS) {
            error("the programmer could not store the wrapped key");
            return STATUS_FAILURE;
        }
        m_context.log(LOG_LEVEL_INFO, "wrapped key stored (" + std::to_string(wrapped.size()) + " words)");
        return STATUS_SUCCESS;
    }

    // Asks the service only whether it knows the configuration. No device command is sent, so
    // check_commands is not needed here.
    Status_t prefetch()
    {
        if (!read_settings())
            return STATUS_FAILURE;
        BKP_SERVICE_CLIENT client(m_ip, m_port);
        std::string answer;
        if (!client.exchange("CONFIG " + m_cfg_id, answer)) {
            error(client.error());
            return STATUS_FAILURE;
        }
        std::istringstream in(answer);
        std::string ok, what, id, words;
        in >> ok >> what >> id >> words;
        // A good answer looks like "OK CONFIG cfgA 8". The name must be the one asked for; the
        // word count only has to be present and is not interpreted.
        if (ok != "OK" || what != "CONFIG" || id != m_cfg_id || words.empty()) {
            refused(answer);
            return STATUS_FAILURE;
        }
        m_context.log(LOG_LEVEL_INFO, "configuration " + m_cfg_id + " is available");
        return STATUS_SUCCESS;
    }

private:
    void error(const std::string& text) { m_context.log(LOG_LEVEL_ERROR, text); }
    void refused(const std::string& answer)
    {
        // rfind from position 0 is a prefix test. "ERR unknown request" is logged as "unknown
        // request", while an answer without the prefix is logged whole.
        error("the provisioning service refused configuration " + m_cfg_id + ": " +
              (answer.rfind("ERR ", 0) == 0 ? answer.substr(4) : answer));
    }

    bool check_commands()
    {
        const unsigned supported = m_context.get_supported_commands();
        m_context.log(LOG_LEVEL_DEBUG, "supported commands 0x" + hex(supported, 1));
        // Bit n stands for command n, and both low bits are needed: 0x7 passes, 0x1 does not.
        if ((supported & 3u) != 3u) {
            error("the programmer does not offer the device commands 0 and 1");
            return false;
        }
        return true;
    }

    bool read_settings()
    {
        // Checked before the address is even read, so a user who asked for a secured connection
        // never gets a plain one. The message names the setting but leaves out its value, which
        // may be a password.
        for (const char* name : SECURED_SETTINGS)
            if (!m_context.get_config(name).empty()) {
                error(std::string(name) + " is set, but this build has no TLS or proxy support; nothing is sent");
                return false;
            }
        m_cfg_id = m_context.get_config("bkp_cfg_id");
        m_ip = m_context.get_config("bkp_ip");
        m_port = m_context.get_config("bkp_port");
        // The name travels as one field of a request line that is split at white space and ended
        // by a newline, so a space or line break in it would change the request.
        if (m_cfg_id.empty() || m_cfg_id.size() > 64 || m_cfg_id.find_first_of(" \t\r\n") != std::string::npos) {
            error("bkp_cfg_id must be 1 to 64 characters without spaces");
            return false;
        }
        if (m_ip.empty() || m_port.empty()) {
            error("bkp_ip and bkp_port must name the provisioning service");
            return false;
        }
        m_context.log(LOG_LEVEL_DEBUG, "service " + m_ip + ":" + m_port + ", configuration " + m_cfg_id);
        return true;
    }

    // One packet to the SDM; its answer's payload. False (logged) for a failed send or
    // an error answer.
    bool sdm(u32 command, const std::vector<u32>& payload, std::vector<u32>& answer)
    {
        answer.clear();
        std::vector<u32> packet{bkp_sdm::header(command, static_cast<u32>(payload.size()))};
        packet.insert(packet.end(), payload.begin(), payload.end());
        unsigned* response = nullptr;
        unsigned long long n = 0;
        const Status_t status = m_context.send_message(0, packet.data(), packet.size(), &response, n);
        // For PUF_WRAP the packet holds a second copy of the plain key, so it is overwritten as
        // soon as it has been sent, whether or not the send succeeded.
        for (u32& word : packet)
            word = 0;
        const std::string name = "SDM command 0x" + hex(command, 3);
        // The response buffer belongs to this method after the call, and each path out of here
        // frees it once. The header word is read only after this test.
        if (status != STATUS_SUCCESS || response == nullptr || n == 0) {
            std::free(response);
            error(name + " got no answer");
            return false;
        }
        const u32 h = response[0];
        bool ok = true;
        // The answer must name the command that was sent and count the words after its header. A
        // three-word answer to PUF_IDENTITY has n = 4 and the header 0x000E0003.
        if (bkp_sdm::answer_command(h) != command || bkp_sdm::answer_length(h) != n - 1) {
            error(name + " got an answer that does not match it");
            ok = false;
        } else if (bkp_sdm::answer_status(h) != 0) {
            error(name + " failed with status 0x" + hex(bkp_sdm::answer_status(h), 2));
            ok = false;
        } else {
            // Copies the payload without the header word, before the buffer is freed.
            answer.assign(response + 1, response + n);
        }
        std::free(response);
        return ok;
    }

    // The caller may use key only when this returns true, because a word that fails to parse
    // leaves it partly filled.
    bool fetch_key(const std::string& uid, const std::string& check, std::vector<u32>& key)
    {
        m_context.log(LOG_LEVEL_DEBUG, "asking " + m_ip + ":" + m_port + " for the key material");
        BKP_SERVICE_CLIENT client(m_ip, m_port);
        std::string answer;
        if (!client.exchange("KEY " + m_cfg_id + " " + uid + " " + check, answer)) {
            error(client.error());
            return false;
        }
        std::istringstream in(answer);
        std::string ok, what;
        unsigned long n = 0;
        in >> ok >> what;
        if (ok != "OK" || what != "KEY") {
            refused(answer);
            return false;
        }
        in >> std::hex >> n;
        if (!in || n == 0 || n > bkp_sdm::MAX_KEY_WORDS) {
            error("the provisioning service's key answer is malformed");
            return false;
        }
        key.resize(n);
        for (u32& word : key) {
            std::string digits;
            in >> digits;
            char* end = nullptr;
            // The length is tested before converting, which keeps the value within 32 bits, and
            // end must reach the end of the text: "12G45678" stops at the G and is refused. If the
            // answer runs out of words, digits stays empty and fails the same test.
            const unsigned long value = digits.size() == 8 ? std::strtoul(digits.c_str(), &end, 16) : 0;
            if (digits.size() != 8 || end == nullptr || *end != '\0') {
                error("the provisioning service's key answer is malformed");
                return false;
            }
            word = static_cast<u32>(value);
        }
        std::string extra;
        // Anything after the last expected word means that the count and the words disagree, so
        // the whole answer is refused.
        if (in >> extra) {
            error("the provisioning service's key answer is malformed");
            return false;
        }
        return true;
    }

    MorvaneContext& m_context;
    std::string m_cfg_id;
    std::string m_ip;
    std::string m_port;
};

}  // namespace

// C linkage and default visibility keep the plain name in the library's symbol table, where a
// run-time lookup can find it.
extern "C" __attribute__((visibility("default"))) Status_t bkp_provision(MorvaneContext& context)
{
    return PROVISIONING(context).provision();
}

extern "C" __attribute__((visibility("default"))) Status_t bkp_prefetch(MorvaneContext& context)
{
    return PROVISIONING(context).prefetch();
}
