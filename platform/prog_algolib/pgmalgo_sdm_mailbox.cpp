/*
 * Carries commands to the SDM and its answers back as 32-bit words over JTAG data scans, once
 * open() has selected the mailbox instruction. add() queues commands, send() shifts the whole
 * queue out in one scan, and receive() polls until a response header appears; call() does all
 * three for one command and checks the answer. Failures return false with a text in m_error, and
 * those of the JTAG client also set m_client_failed. The device handle and its lock are held from
 * open() to close(), which the destructor also calls.
 */
#include "prog_algolib/pgmalgo_sdm_mailbox.h"

#include "prog_jtagapi/japi.h"

#include <cstring>
#include <string>

namespace {
// First wait between two polls, and the lower bound for the longest wait a caller may set.
constexpr u32 POLL_INTERVAL_US = 200;
}  // namespace

PGMALGO_SDM_MAILBOX::PGMALGO_SDM_MAILBOX(SCX_CHAIN* chain, u32 position, std::atomic<bool>* stop)
    : m_chain(chain), m_position(position), m_stop(stop)
{
}

PGMALGO_SDM_MAILBOX::~PGMALGO_SDM_MAILBOX() { close(); }

// Turns a client error code into a bool, so each JTAG call can be wrapped in place. The client's
// own error text is appended when it has one.
bool PGMALGO_SDM_MAILBOX::client(SCX_ERROR error, const char* what)
{
    if (error == 0)
        return true;
    m_client_failed = true;
    m_error = std::string(what) + " failed with JTAG client error " + std::to_string(error);
    const char* info = scx_get_error_info();
    if (info != nullptr && *info != '\0')
        m_error += std::string(" (") + info + ")";
    return false;
}

bool PGMALGO_SDM_MAILBOX::open()
{
    if (m_open != nullptr)
        return true;
    const SCX_CLAIM claim{SCX_CLAIM_INSTRUCTION, INSTRUCTION};
    SCX_ERROR error = 0;
    m_open = JAPI_open_scx_device(m_chain, m_position, &claim, 1, "DORV SDM", m_lock, 1, &error);
    if (m_open == nullptr) {
        // client() treats 0 as success, so 1 stands in when the open failed without giving a code.
        client(error != 0 ? error : 1, "Opening the device");
        return false;
    }
    u32 captured = 0;
    return client(scx_access_ir(m_open, INSTRUCTION, &captured, 0), "Selecting the mailbox");
}

// Releases the lock before closing the device. Clearing the handle makes a second call, such as
// the destructor's, do nothing.
void PGMALGO_SDM_MAILBOX::close()
{
    if (m_open == nullptr)
        return;
    m_lock.release();
    scx_close_device(m_open);
    m_open = nullptr;
}

void PGMALGO_SDM_MAILBOX::add(u32 command, const std::vector<u32>& payload)
{
    add(command, payload.data(), payload.size());
}

// A batch starts with one SYNC word, however many commands follow. The header holds the command in
// its low 12 bits and the payload's word count above them: command 5 with 2 words is 0x2005.
void PGMALGO_SDM_MAILBOX::add(u32 command, const u32* payload, std::size_t n)
{
    if (m_out.empty())
        m_out.push_back(SYNC);
    m_last_command = command & 0xFFF;
    m_out.push_back((command & 0xFFF) | static_cast<u32>(n) << 12);
    m_out.insert(m_out.end(), payload, payload + n);
}

bool PGMALGO_SDM_MAILBOX::send()
{
    if (m_out.empty())
        return true;
    if (m_open == nullptr) {
        m_error = "The mailbox is not open";
        m_out.clear();
        return false;
    }
    // Words go out low byte first, whatever the byte order of the host.
    m_bytes.resize(m_out.size() * 4);
    for (std::size_t i = 0; i < m_out.size(); ++i)
        for (u32 b = 0; b < 4; ++b)
            m_bytes[i * 4 + b] = static_cast<u8>(m_out[i] >> (8 * b));
    const u32 bits = static_cast<u32>(m_out.size() * 32);
    // The queue is emptied before the scan's result is known, so a failed send is not repeated by
    // the next one.
    m_out.clear();
    return client(scx_access_dr(m_open, bits, 0, 0, bits, m_bytes.data(), 0, 0, nullptr), "Sending to the mailbox");
}

// Reads one response, scanning the header and expected_words together so that a short answer needs
// a single scan. A low expected_words costs a second scan; a high one makes each poll longer.
bool PGMALGO_SDM_MAILBOX::receive(RESPONSE& response, u32 expected_words, u32 timeout_ms, u32 max_interval_us)
{
    if (m_open == nullptr) {
        m_error = "The mailbox is not open";
        return false;
    }
    response = {};
    m_unanswered = false;
    u64 waited_us = 0;
    u32 interval = POLL_INTERVAL_US;
    for (;;) {
        const u32 words = 1 + expected_words;
        m_in.assign(words * 4, 0);
        if (!client(scx_access_dr(m_open, words * 32, 0, 0, 0, nullptr, 0, words * 32, m_in.data()), "Reading the mailbox"))
            return false;
        u32 header = 0;
        std::memcpy(&header, m_in.data(), 4);
        // A zero header means no answer yet. Otherwise the length is in bits 0 to 11, the command
        // in 12 to 23 and the status above: 0x0C005002 is status 0x0C for command 5 with 2 words.
        if (header != 0) {
            const u32 length = header & 0xFFF;
            response.command = (header >> 12) & 0xFFF;
            response.status = header >> 24;
            response.words.resize(length);
            const u32 have = std::min(length, expected_words);
            if (have > 0)
                std::memcpy(response.words.data(), m_in.data() + 4, have * 4);
            // The rest is read by a second scan that carries on where the first ended, without a
            // new header.
            if (length > have) {
                const u32 rest = length - have;
                m_in.assign(rest * 4, 0);
                if (!client(scx_access_dr(m_open, rest * 32, 0, 0, 0, nullptr, 0, rest * 32, m_in.data()),
                            "Reading the mailbox"))
                    return false;
                std::memcpy(response.words.data() + have, m_in.data(), rest * 4);
            }
            return true;
        }
        // Checked after a read, so even a timeout of 0 polls once. Only the delays are counted,
        // not the time the scans take.
        if (waited_us >= u64{timeout_ms} * 1000) {
            m_error = "The SDM did not answer";
            m_unanswered = true;
            m_unanswered_command = m_last_command;
            m_unanswered_us = waited_us;
            return false;
        }
        // Sparingly: the wait grows while nothing comes.
        if (!client(scx_delay(m_open, interval), "Waiting for the SDM"))
            return false;
        waited_us += interval;
        // Doubles up to the caller's limit: with 1000 the waits are 200, 400, 800, 1000, 1000
        // microseconds.
        interval = std::min(interval * 2, std::max(max_interval_us, POLL_INTERVAL_US));
    }
}

// Needs an empty queue and no answer outstanding, because it reads a single response and takes
// another command's as an error. The command must fit in 12 bits to match the one returned. A
// nonzero status also gives false, with response still filled for the caller to inspect.
bool PGMALGO_SDM_MAILBOX::call(u32 command, const std::vector<u32>& payload, RESPONSE& response, u32 expected_words,
                               u32 timeout_ms, u32 max_interval_us)
{
    add(command, payload);
    if (!send() || !receive(response, expected_words, timeout_ms, max_interval_us))
        return false;
    if (response.command != command) {
        m_error = "The SDM answered command " + std::to_string(response.command) + " with status " +
                  status_text(response.status) + " where command " + std::to_string(command) + " was expected";
        return false;
    }
    if (response.status != 0) {
        m_error = "The SDM refused command " + std::to_string(command) + ": " + status_text(response.status);
        return false;
    }
    return true;
}

// Appends after what out already holds, low byte first. The new words start as zero because the
// bytes are ORed in, which also zero-pads the last one: 11 22 33 44 55 adds 0x44332211 and
// 0x00000055.
void PGMALGO_SDM_MAILBOX::pack(const u8* bytes, std::size_t n, std::vector<u32>& out)
{
    const std::size_t first = out.size();
    out.resize(first + (n + 3) / 4, 0);
    for (std::size_t k = 0; k < n; ++k)
        out[first + k / 4] |= u32{bytes[k]} << (8 * (k % 4));
}

std::string PGMALGO_SDM_MAILBOX::status_text(u32 status)
{
    switch (status) {
    case 0x00: return "success";
    case 0x01: return "unknown command";
    case 0x02: return "command cut off";
    case 0x03: return "bad argument";
    case 0x04: return "no firmware loaded";
    case 0x05: return "not open";
    case 0x06: return "no flash at the chip select";
    case 0x07: return "flash error";
    case 0x08: return "queue full";
    case 0x09: return "the fuse row cannot take these bits (already blown or not writable)";
    case 0x0A: return "the fuse row failed to blow";
    case 0x0B: return "the key is already programmed";
    case 0x0C: return "the device holds no such data";
    case 0x0D: return "the device refused the certificate";
    case 0x0E: return "the PUF is not enrolled";
    case 0x0F: return "the PUF helper data is not this device's";
    default: return "error code 0x" + [&] {
        char text[16];
        std::snprintf(text, sizeof text, "%02X", status);
        return std::string(text);
    }();
    }
}
