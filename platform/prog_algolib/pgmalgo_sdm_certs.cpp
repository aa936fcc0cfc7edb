// Certificates and device information through the SDM's mailbox: the UID and challenge
// a debug certificate is made for, and the certificate sent back; compact certificates
// written and read; the device's information packets; its attestation certificates and
// the URL list of the certificate service.
#include "prog_algolib/pgmalgo_sdm_algorithm.h"

#include "base_messages/msg_debug.h"

namespace {
// The packet numbers are sent as the request's argument and also serve as the keys under which
// cert_operation() stores the answers.
constexpr u32 PACKET_UID = 11;
constexpr u32 PACKET_CHALLENGE = 12;
// Status codes the operations below test by value to give a more exact failure text; they must
// agree with the cases in the mailbox's status_text().
constexpr u32 STATUS_NO_DATA = 0x0C;
constexpr u32 STATUS_REFUSED = 0x0D;
constexpr u32 DECOMMISSION_TYPE = 10;
// A response carries at most this many words.
constexpr u32 RESPONSE_WORDS = 0xFFF;
}  // namespace

// Inverse of the mailbox's pack() for a payload led by its byte count, low byte first. The words
// {5, 0x44332211, 0x55} give 11 22 33 44 55, and the padding of the last word is dropped. The
// count comes from the device, so it is checked before anything is resized or read: with two data
// words, at most 8 passes.
bool PGMALGO_SDM_ALGORITHM::unpack_bytes(const std::vector<u32>& words, std::vector<u8>& bytes)
{
    if (words.empty() || words[0] > (words.size() - 1) * 4)
        return false;
    bytes.resize(words[0]);
    for (u32 k = 0; k < words[0]; ++k)
        bytes[k] = static_cast<u8>(words[1 + k / 4] >> (8 * (k % 4)));
    return true;
}

// PROGRAM sends the element's certificate; any other action reads what a certificate must be made
// for. The mailbox must already be open, since send() refuses otherwise.
bool PGMALGO_SDM_ALGORITHM::cert_operation()
{
    PGMALGO_ELEMENT& e = *element();
    PGMALGO_SDM_MAILBOX::RESPONSE response;
    progress(0);
    if (action() == "PROGRAM") {
        if (e.get_bv() == nullptr || e.get_bv_size() == 0)
            return fail("no certificate to send");
        // The exact byte count goes first because pack() pads to whole words: 5 bytes become the
        // count 5 and two data words.
        std::vector<u32> payload{static_cast<u32>(e.get_bv_size())};
        PGMALGO_SDM_MAILBOX::pack(e.get_bv(), e.get_bv_size(), payload);
        // call() returns false for a refusal too but leaves the status in response, which is how a
        // refusal is told from a transport error. When no answer came the status is still 0, so
        // the mailbox's own text is used.
        if (!m_mailbox->call(PGMALGO_SDM_MAILBOX::CERT_WRITE, payload, response))
            return response.status == STATUS_REFUSED
                       ? fail("the SDM refused the certificate: it is not for this device's UID and current challenge")
                       : fail(m_mailbox->error());
    } else {
        // The device's UID and current challenge, each with its packet header word.
        for (u32 packet : {PACKET_UID, PACKET_CHALLENGE}) {
            if (!m_mailbox->call(PGMALGO_SDM_MAILBOX::TRACE_LOG_READ, {packet}, response, 16))
                return fail(m_mailbox->error());
            e.trace_log_packets()[packet] = response.words;
        }
    }
    progress(100);
    return true;
}

bool PGMALGO_SDM_ALGORITHM::compact_cert_operation()
{
    PGMALGO_ELEMENT& e = *element();
    PGMALGO_SDM_MAILBOX::RESPONSE response;
    progress(0);
    if (action() == "PROGRAM") {
        const std::vector<u8>& cert = e.get_key_bv();
        if (cert.empty())
            return fail("no compact certificate to send");
        // Two words precede the data: 1 for volatile or 0 otherwise, then the certificate's length
        // in bytes. pack() appends after them.
        std::vector<u32> payload{e.get_volatile() ? 1u : 0u, static_cast<u32>(cert.size())};
        PGMALGO_SDM_MAILBOX::pack(cert.data(), cert.size(), payload);
        if (!m_mailbox->call(PGMALGO_SDM_MAILBOX::CCERT_WRITE, payload, response))
            return response.status == STATUS_REFUSED ? fail("the SDM refused the compact certificate")
                                                     : fail(m_mailbox->error());
    } else {
        // The decommission operation reads a fixed certificate type; otherwise the element names
        // the type.
        const u32 type = m_type == PGMALGO_COMPACT_CERT_DECOMMISSION ? DECOMMISSION_TYPE : e.get_ccert_type();
        if (m_type == PGMALGO_COMPACT_CERT_DECOMMISSION)
            msg_local_debug("PGMALGO", 2, "decommission fuse: bank %u, row %u, %u row(s)", e.fuse_details().basic_bank,
                            e.fuse_details().basic_row, e.fuse_details().basic_row_count);
        if (!m_mailbox->call(PGMALGO_SDM_MAILBOX::CCERT_READ, {type}, response, 64))
            return response.status == STATUS_NO_DATA
                       ? fail("the device holds no compact certificate of type " + std::to_string(type))
                       : fail(m_mailbox->error());
        // Stored by certificate type in the same map that cert_operation() fills by packet number,
        // replacing an earlier entry with that key.
        e.trace_log_packets()[type] = response.words;
    }
    progress(100);
    return true;
}

// Asks for the number of packets, then fetches them one by one by index, so the element's list
// keeps the device's order. A stop or an error midway leaves the packets read so far in the list.
bool PGMALGO_SDM_ALGORITHM::device_info_operation()
{
    PGMALGO_ELEMENT& e = *element();
    PGMALGO_SDM_MAILBOX::RESPONSE response;
    progress(0);
    if (!m_mailbox->call(PGMALGO_SDM_MAILBOX::DEVINFO_COUNT, {}, response, 1) || response.words.empty())
        return fail(m_mailbox->error());
    const u32 count = response.words[0];
    e.device_info_packets().clear();
    for (u32 i = 0; i < count; ++i) {
        if (stop_requested())
            return false;
        if (!m_mailbox->call(PGMALGO_SDM_MAILBOX::DEVINFO_READ, {i}, response, 16))
            return fail(m_mailbox->error());
        e.device_info_packets().push_back(response.words);
        // The division is reached only when count is at least 1. Three packets report 33, 66 and
        // 100.
        progress((i + 1) * 100 / count);
    }
    progress(100);
    return true;
}

bool PGMALGO_SDM_ALGORITHM::attestation_operation()
{
    PGMALGO_ELEMENT& e = *element();
    PGMALGO_ATTESTATION_INFO& info = e.attestation_info();
    // Clears the certificates and URLs of an earlier run, so the flow has to be set after this.
    info = {};
    info.flow = e.get_attestation_flow();
    const std::string what = action();
    PGMALGO_SDM_MAILBOX::RESPONSE response;
    progress(0);
    if (what == "CREATE_RELOAD") {
        if (!m_mailbox->call(PGMALGO_SDM_MAILBOX::ATTEST_RELOAD, {e.get_cert_types()}, response))
            return fail(m_mailbox->error());
    } else if (what == "EXAMINE") {
        if (!m_mailbox->call(PGMALGO_SDM_MAILBOX::ATTEST_LIST, {}, response, 16))
            return fail(m_mailbox->error());
        // The types asked for (all the device holds when none are named) that it holds.
        const u32 wanted = e.get_cert_types();
        // A copy is needed because the reads in the loop reuse response, and receive() empties it
        // each time.
        const std::vector<u32> held = response.words;
        for (u32 type : held) {
            // Types are compared as bit masks: all bits of a held type must be among those wanted.
            // With wanted 6, types 2 and 4 are read while 1 and 8 are skipped; 0 lets every type
            // through.
            if (wanted != 0 && (type & wanted) != type)
                continue;
            // Asking for the longest possible response brings the certificate in with its header
            // in one scan, so receive() needs no second one.
            if (!m_mailbox->call(PGMALGO_SDM_MAILBOX::ATTEST_READ, {type}, response, RESPONSE_WORDS))
                return fail(m_mailbox->error());
            PGMALGO_CERTIFICATE cert;
            cert.type = type;
            if (!unpack_bytes(response.words, cert.data))
                return fail("the certificate of type " + std::to_string(type) + " came back malformed");
            info.certs.push_back(std::move(cert));
        }
        if (info.certs.empty())
            return fail("the device holds none of the attestation certificates asked for");
    } else if (what == "GENERATE_KPCS_URL") {
        std::vector<u8> text;
        if (!m_mailbox->call(PGMALGO_SDM_MAILBOX::ATTEST_URLS, {}, response, 64))
            return fail(m_mailbox->error());
        if (!unpack_bytes(response.words, text))
            return fail("the URL list came back malformed");
        std::string line;
        // Splits at newlines and drops empty lines: "a\n\nb" gives "a" and "b". The check after
        // the loop keeps a last line that has no newline.
        for (u8 c : text) {
            if (c == '\n') {
                if (!line.empty())
                    info.urls.push_back(line);
                line.clear();
            } else {
                line += static_cast<char>(c);
            }
        }
        if (!line.empty())
            info.urls.push_back(line);
    } else {
        return fail("unsupported attestation flow " + what);
    }
    progress(100);
    return true;
}
