/*
 * Carries out one operation on one SDM device of a JTAG chain by exchanging mailbox commands with
 * it. start() opens the mailbox, run() picks a handler from the engine type and refuses to work
 * before a successful start(), and stop() closes the mailbox again. The handlers take their data
 * from the chain element and leave what they read back in it. Long transfers go out in chunks,
 * with progress and a look at the stop request in between. An error is posted where it is found
 * and then travels up as a plain false.
 */
#include "prog_algolib/pgmalgo_sdm_algorithm.h"

#include "base_general/gen_stopwatch.h"
#include "base_messages/msg_base.h"
#include "base_messages/msg_debug.h"
#include "prog_fileio/pgm_device.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_partdb/gfpdb_helper.h"

#include <algorithm>
#include <cstring>

namespace {
// Catalogue texts of the engine's messages the library posts.
constexpr const char* PROCESSING_ERROR = "Programming error: %1!s!/EDORV_PROCESSING_ERROR";
constexpr const char* CONF_DONE_ERROR =
    "CONF_DONE pin failed to go high in device %1!d!. Make sure all communication cables are securely connected, "
    "select a different device, check the power on the target system, or make sure all nCE pins are connected to "
    "GND. The Kelvo FPGA Knowledge Database contains many articles with specific details on how to resolve this "
    "error. Visit the Knowledge Database at https://knowledge.kelvo.example/kdb and search for this specific error "
    "message number. /EDORV_DEVICE_CONDONE_ERROR";
constexpr const char* OPERATION_FAILED = "%1!s! failure on device number %2!d!/EDORV_OPERATION_FAILED_FOR_DEVICE";

// The arguments fill the literal's numbered placeholders in order, so their types must fit:
// OPERATION_FAILED takes a text as %1 and a device number as %2.
template <typename... ARGS>
void post_error(u32 id, const char* literal, const ARGS&... args)
{
    MSG_E message;
    message.fill_args(literal, args...);
    message.set_id(id);
    message.post();
}

// The first limits the wait after a bitstream. The second limits the wait for one read's answer
// and is the fixed part of the longer, size-dependent flash and card waits.
constexpr u32 CONFIG_TIMEOUT_MS = 10000;
constexpr u32 FLASH_TIMEOUT_MS = 10000;

// A code outside the list is shown in decimal: 0x10C becomes "configuration error code 268".
std::string config_error_text(u32 code)
{
    switch (code) {
    case 0x101: return "the bitstream header is not valid";
    case 0x102: return "a bitstream section failed its CRC check";
    case 0x103: return "the bitstream is for another device";
    case 0x104: return "the bitstream's sub-device ID does not match the device";
    case 0x105: return "the bitstream's sections are out of order";
    case 0x106: return "the bitstream's fabric section does not fit the device";
    case 0x107: return "the bitstream is incomplete";
    case 0x108: return "the device rejected the bitstream";
    case 0x109: return "the device is not configured";
    case 0x10A: return "the partial bitstream is for another base design";
    case 0x10B: return "the partial bitstream's region lies outside the fabric";
    default: return "configuration error code " + std::to_string(code);
    }
}
}  // namespace

// The mailbox gets the same chain, position and stop flag as the base class, and lives as long as
// this object.
PGMALGO_SDM_ALGORITHM::PGMALGO_SDM_ALGORITHM(std::string key, u32 type, std::vector<PGMALGO_ELEMENT*>* elements,
                                             u32 index, SCX_CHAIN* chain, PROGRESS_FN progress,
                                             std::atomic<bool>* stop)
    : PGMALGO(std::move(key), type, elements, index, chain, progress, stop),
      m_mailbox(std::make_unique<PGMALGO_SDM_MAILBOX>(chain, index, stop))
{
}

// Closes the mailbox even when the owner drops the object without calling stop().
PGMALGO_SDM_ALGORITHM::~PGMALGO_SDM_ALGORITHM() { stop(0); }

// Posts the error and returns false in every case, so callers can write "return fail(...)" or
// "send() || fail(...)". For types other than a configuration it first asks whether the device is
// still in the chain, and if it is not, that replaces the given reason. A configuration is left
// out because it may change the chain itself.
bool PGMALGO_SDM_ALGORITHM::fail(const std::string& what)
{
    // A device that left the chain explains any failure after it.
    const std::string reason = m_type != PGMALGO_CONFIGURATION && device_left_chain()
                                   ? std::string("the SDM device left the JTAG chain")
                                   : what;
    // Messages count devices from 1, so index 0 is reported as device 1.
    std::string text = reason + " (device " + std::to_string(m_index + 1) + ")";
    // A mailbox that never answered: which device, which command, how long it was waited for.
    if (reason == what && m_mailbox != nullptr && m_mailbox->unanswered() && what == m_mailbox->error()) {
        const PGMALGO_ELEMENT* e = element();
        text += ": the SDM of " + (e != nullptr && !e->get_dev_name().empty() ? e->get_dev_name() : std::string("the device")) +
                " at position " + std::to_string(m_index + 1) + ": command " +
                std::to_string(m_mailbox->unanswered_command()) + " still busy after " +
                gen_waited_text(m_mailbox->unanswered_us());
    }
    post_error(209004, PROCESSING_ERROR, text.c_str());
    return false;
}

// Must succeed before run(). The check for an element matters to the handlers, which dereference
// element() without testing it again.
bool PGMALGO_SDM_ALGORITHM::start()
{
    if (element() == nullptr)
        return fail("no device");
    if (!m_mailbox->open())
        return fail(m_mailbox->error());
    m_started = true;
    return true;
}

// m_started is cleared too, so a later run() needs a new start().
void PGMALGO_SDM_ALGORITHM::stop(int)
{
    m_mailbox->close();
    m_started = false;
}

// Returns false without a message when start() has not succeeded. Types that share a handler, such
// as the volatile and the fuse key, are told apart again inside it through m_type.
bool PGMALGO_SDM_ALGORITHM::run()
{
    if (!m_started)
        return false;
    switch (m_type) {
    case PGMALGO_CONFIGURATION: return configure();
    case PGMALGO_SDM_QSPI: return flash_operation();
    case PGMALGO_SDM_SDMMC: return card_operation();
    case PGMALGO_FUSE: return fuse_operation();
    case PGMALGO_VOLATILE_KEY:
    case PGMALGO_KEY: return key_operation();
    case PGMALGO_FUSE_VOLATILE: return fuse_operation();
    case PGMALGO_PARTIAL_RECONFIGURATION: return partial_reconfigure();
    case PGMALGO_SERVICE_ROOT_KEY: return service_root_key();
    case PGMALGO_OPERATION_800: return clear_device();
    case PGMALGO_OPERATION_1000: return set_trace_level();
    case PGMALGO_CERT: return cert_operation();
    case PGMALGO_COMPACT_CERT:
    case PGMALGO_COMPACT_CERT_DECOMMISSION: return compact_cert_operation();
    case PGMALGO_DEVICE_INFO: return device_info_operation();
    case PGMALGO_ATTESTATION: return attestation_operation();
    case PGMALGO_PUF:
    case PGMALGO_WRAPPED_KEY: return puf_operation();
    default: return fail("unsupported operation " + m_key);
    }
}

// ---- configuration ----

bool PGMALGO_SDM_ALGORITHM::send_stream(u32 begin_command, const char* what)
{
    // The element keeps the bitstream; it is read in place and cut into chunks, so it must stay
    // unchanged until CONFIG_END is sent.
    PGMALGO_ELEMENT& e = *element();
    const u8* data = e.get_bv();
    const u64 size = e.get_bv_size();
    if (data == nullptr || size == 0)
        return fail(std::string("no ") + what + " bitstream");
    PGMALGO_SDM_MAILBOX::RESPONSE response;
    // The SDM learns the total size in bytes before any data arrives, and a refusal here ends the
    // operation before the first chunk.
    if (!m_mailbox->call(begin_command, {static_cast<u32>(size)}, response))
        return fail(m_mailbox->error());
    progress(0);
    std::vector<u32> payload;
    for (u64 done = 0; done < size;) {
        // A stop request ends the transfer without an error message, and CONFIG_END is not sent.
        if (stop_requested())
            return false;
        const u64 n = std::min<u64>(CONFIG_CHUNK_BYTES, size - done);
        // The chunk's length in bytes goes ahead of the packed words, since a last chunk need not
        // fill whole words. assign() also drops the previous chunk from the reused buffer.
        payload.assign(1, static_cast<u32>(n));
        PGMALGO_SDM_MAILBOX::pack(data + done, n, payload);
        m_mailbox->add(PGMALGO_SDM_MAILBOX::CONFIG_DATA, payload);
        if (!m_mailbox->send())
            return fail(m_mailbox->error());
        done += n;
        // The data counts for 95 percent; the rest is left for the SDM's own work, and configure()
        // reports 100 only after that.
        progress(static_cast<u32>(done * 95 / size));
    }
    m_mailbox->add(PGMALGO_SDM_MAILBOX::CONFIG_END);
    return m_mailbox->send() || fail(m_mailbox->error());
}

// Sends the bitstream, waits until the SDM has worked through it, checks CONF_DONE and last brings
// the element list in line with the chain. The order matters, since the chain is read again only
// once the configuration has taken effect.
bool PGMALGO_SDM_ALGORITHM::configure()
{
    PGMALGO_ELEMENT& e = *element();
    if (!send_stream(PGMALGO_SDM_MAILBOX::CONFIG_BEGIN, "configuration"))
        return false;
    bool conf_done = false;
    if (!wait_configuration("configuration", &conf_done))
        return false;
    const bool sdm_only = (e.get_flags() & PGMALGO_ELEMENT_SDM_ONLY) != 0;
    // A low CONF_DONE is an error only for a full configuration: either flag, SDM only or skip the
    // check, lets the operation go on.
    if (!conf_done && !sdm_only && (e.get_flags() & PGMALGO_ELEMENT_SKIP_CONF_DONE_CHECK) == 0) {
        post_error(209014, CONF_DONE_ERROR, m_index + 1);
        return false;
    }
    progress(100);
    return mirror_chain_change();
}

// Polls CONFIG_STATUS until the SDM reports an end state. State 1 is success and sets conf_done
// from the third word, 2 is a refusal with its code in the second word, and 3 means that data is
// still missing. Any other state is waited out up to CONFIG_TIMEOUT_MS. conf_done is written only
// on success.
bool PGMALGO_SDM_ALGORITHM::wait_configuration(const char* what, bool* conf_done)
{
    // The SDM works through what it received; its state is asked sparingly.
    PGMALGO_SDM_MAILBOX::RESPONSE response;
    u64 waited_us = 0;
    u32 interval = 500;
    for (;;) {
        if (!m_mailbox->call(PGMALGO_SDM_MAILBOX::CONFIG_STATUS, {}, response, 3))
            return fail(m_mailbox->error());
        // An answer of fewer than three words counts as a refusal, so words[2] below is read only
        // when it exists.
        const u32 state = response.words.size() >= 3 ? response.words[0] : 2;
        if (state == 1) {
            *conf_done = response.words[2] != 0;
            return true;
        }
        if (state == 2)
            return fail(std::string("the SDM refused the ") + what + ": " +
                        config_error_text(response.words.size() >= 2 ? response.words[1] : 0));
        if (state == 3)
            return fail(std::string("the SDM still waits for ") + what + " data");
        // Only the delays are counted, not the time the status calls take, so the real wait can be
        // longer than the limit.
        if (waited_us >= u64{CONFIG_TIMEOUT_MS} * 1000)
            return fail(std::string("the SDM did not finish the ") + what);
        if (scx_delay(m_mailbox->handle(), interval) != 0)
            return fail("waiting for the SDM failed");
        waited_us += interval;
        // The pause doubles from 500 us: 1000, 2000 and so on to 64000, then stays at 100000. A
        // quick configuration is noticed early and a slow one is not flooded with questions.
        interval = std::min<u32>(interval * 2, 100000);
    }
}

// After a configuration the device may have switched a TAP in just before itself, or
// taken the one there out: the element list follows the chain.
bool PGMALGO_SDM_ALGORITHM::mirror_chain_change()
{
    u32 count = 0;
    // The first call passes no buffer and only asks for the count; error 47 is accepted here but
    // not in the second call, which fills the list.
    SCX_ERROR error = scx_read_device_chain(m_chain, &count, nullptr, true);
    if (error != 0 && error != 47)
        return fail("reading the chain again failed with JTAG client error " + std::to_string(error));
    std::vector<SCX_DEVICE> devices(count);
    if (count > 0 && (error = scx_read_device_chain(m_chain, &count, devices.data(), true)) != 0)
        return fail("reading the chain again failed with JTAG client error " + std::to_string(error));
    std::vector<PGMALGO_ELEMENT*>& elements = *m_elements;
    const std::size_t before = elements.size();
    if (count == before)
        return true;
    // One device more: the new TAP sits at this device's old position. With elements A, B and B at
    // index 1, the chain now reads A, new, B, so the new element goes in at index 1. The test
    // against count keeps devices[m_index] within the list.
    if (count == before + 1 && m_index < count) {
        const SCX_DEVICE& added = devices[m_index];
        const PGM_DEVICE* known = PGM_DEVICE_INDEX::lookup_device(added.id);
        // A device the index does not know still gets an element, with an empty name, so that list
        // and chain keep the same length.
        elements.insert(elements.begin() + m_index,
                        PGMALGO_ELEMENT::make_partial(added.id, added.ir_length, known ? known->get_name() : "", m_index));
    } else if (count + 1 == before && m_index > 0) {
        // One device less: the TAP just before this one is gone. Its element is freed here, so no
        // pointer to it may be used afterwards.
        delete elements[m_index - 1];
        elements.erase(elements.begin() + (m_index - 1));
    } else {
        return fail("the chain changed in a way the library does not follow");
    }
    // Elements behind the change have moved by one place, so all indexes are set again from the
    // list order.
    for (u32 i = 0; i < elements.size(); ++i)
        elements[i]->set_index(i);
    msg_local_debug("PGMALGO", 1, "chain changed from %zu to %u devices after configuration", before, count);
    return true;
}

// ---- quad-SPI flash ----

bool PGMALGO_SDM_ALGORITHM::flash_open(PGMALGO_FLASH_INFO& info)
{
    PGMALGO_SDM_MAILBOX::RESPONSE response;
    const u32 cs = element()->get_chip_select();
    if (!m_mailbox->call(PGMALGO_SDM_MAILBOX::QSPI_OPEN, {}, response) ||
        !m_mailbox->call(PGMALGO_SDM_MAILBOX::QSPI_SET_CS, {cs}, response) ||
        !m_mailbox->call(PGMALGO_SDM_MAILBOX::QSPI_READ_ID, {}, response, 1))
        return fail(m_mailbox->error());
    // Only the low 24 bits are the ID; an empty answer becomes 0.
    const u32 id = response.words.empty() ? 0 : response.words[0] & 0xFFFFFF;
    const GFPDB_FLASH_MANAGER* manager = GFPDB_HELPER::get_flash_manager(info.get_name(), true, true);
    const GFPDB_PART* part = manager != nullptr ? manager->get_part(info.get_name()) : nullptr;
    // The comparison needs a database entry; a flash name without one passes with whatever ID it
    // answers.
    if (part != nullptr && part->flash_id() != id) {
        char text[160];
        std::snprintf(text, sizeof text, "the flash at chip select %u answers ID 0x%06X, not 0x%06X of %s", cs, id,
                      part->flash_id(), info.get_name().c_str());
        return fail(text);
    }
    return true;
}

// Waits until the queued erases and writes are done, then looks at the status word, since a
// finished queue may still have ended in an error. A failure that shows up only after the last
// write is caught here.
bool PGMALGO_SDM_ALGORITHM::flash_wait_idle(u64 bytes_queued)
{
    PGMALGO_SDM_MAILBOX::RESPONSE response;
    // A 64-KB sector erase and its page programs take some seconds at most.
    const u64 timeout_ms = FLASH_TIMEOUT_MS + (bytes_queued / 65536 + 1) * 5000;
    // The limit grows with the work: 65536 queued bytes give 10000 + 2 * 5000 = 20000 ms. The
    // min() keeps it within the call's 32-bit argument.
    if (!m_mailbox->call(PGMALGO_SDM_MAILBOX::QSPI_STATUS, {}, response, 2,
                         static_cast<u32>(std::min<u64>(timeout_ms, 0xFFFFFFFFu)), 50000))
        return fail(m_mailbox->error());
    if (response.words.size() >= 2 && response.words[1] != 0)
        return fail("the flash reported " + PGMALGO_SDM_MAILBOX::status_text(response.words[1]));
    return true;
}

// Only queues the erase; the caller waits with flash_wait_idle() or lets later writes queue behind
// it. Bytes that share a sector with the range are lost too.
bool PGMALGO_SDM_ALGORITHM::flash_erase(u64 start, u64 n)
{
    // Whole 64-KB sectors around the range.
    const u64 first = start & ~u64{0xFFFF};
    // Rounds the end up: start 0x12345 with n 0x100 gives first 0x10000 and end 0x20000, one whole
    // sector.
    const u64 end = (start + n + 0xFFFF) & ~u64{0xFFFF};
    m_mailbox->add(PGMALGO_SDM_MAILBOX::QSPI_ERASE,
                   {static_cast<u32>(first), static_cast<u32>(first >> 32), static_cast<u32>(end - first)});
    return m_mailbox->send() || fail(m_mailbox->error());
}

bool PGMALGO_SDM_ALGORITHM::flash_program(const PGMALGO_FLASH_INFO& info)
{
    // Every sector a section touches is erased before any section is written, so that
    // sections sharing a sector keep each other's bytes.
    std::vector<std::pair<u64, u64>> sectors;  // [first, end), merged
    u64 total = 0;
    for (const PGMALGO_FLASH_INFO::SECTION& section : info.sections()) {
        if (section.data.size == 0)
            continue;
        total += section.data.size;
        sectors.emplace_back(section.start & ~u64{0xFFFF},
                             (section.start + section.data.size + 0xFFFF) & ~u64{0xFFFF});
    }
    // Sorted by start, overlapping ranges become neighbours and one pass can merge them.
    std::sort(sectors.begin(), sectors.end());
    u64 erased = 0;
    for (std::size_t k = 0; k < sectors.size();) {
        u64 first = sectors[k].first, end = sectors[k].second;
        // With <= ranges that merely touch are joined too: [0, 0x20000) and [0x10000, 0x30000)
        // become one erase of [0, 0x30000), so no sector is erased twice.
        for (++k; k < sectors.size() && sectors[k].first <= end; ++k)
            end = std::max(end, sectors[k].second);
        if (!flash_erase(first, end - first))
            return false;
        erased += end - first;
    }
    u64 done_before = 0;
    for (const PGMALGO_FLASH_INFO::SECTION& section : info.sections()) {
        if (!flash_write(section, erased, done_before, total))
            return false;
        done_before += section.data.size;
    }
    // The erased area may be larger than the data written, and the larger of the two sets the time
    // limit.
    return flash_wait_idle(std::max(total, erased));
}

// Writes one section in chunks. The host counts the bytes it has sent, and only when the next
// chunk would exceed the queue's capacity does it ask the SDM how much is pending and take that as
// the new count. erased only lengthens the stall limit; done_before and total place this section
// within the overall progress. An empty section sends nothing.
bool PGMALGO_SDM_ALGORITHM::flash_write(const PGMALGO_FLASH_INFO::SECTION& section, u64 erased, u64 done_before,
                                        u64 total)
{
    const u64 start = section.start;
    const u64 n = section.data.size;
    // The SDM queues what it cannot write yet; the host keeps within its queue.
    u64 unacknowledged = 0;
    u64 stalled_ms = 0;  // waited while the queue did not shrink
    u32 wait_us = 20000;
    // The erase ahead of the writes keeps the queue full for a while.
    const u64 stall_limit_ms = FLASH_TIMEOUT_MS + (std::max(n, erased) / 65536 + 1) * 5000;
    std::vector<u32> payload;
    std::vector<u8> bytes;  // one chunk in the flash's bit order
    for (u64 done = 0; done < n;) {
        if (stop_requested())
            return false;
        const u64 chunk = std::min<u64>(FLASH_WRITE_CHUNK_BYTES, n - done);
        while (unacknowledged + chunk > PGMALGO_SDM_MAILBOX::QUEUE_CAPACITY_BYTES) {
            PGMALGO_SDM_MAILBOX::RESPONSE response;
            if (!m_mailbox->call(PGMALGO_SDM_MAILBOX::QSPI_QUERY, {}, response, 2))
                return fail(m_mailbox->error());
            // A write's error shows up in a later query, so it may belong to an earlier chunk than
            // the one about to be sent.
            if (response.words.size() >= 2 && response.words[1] != 0)
                return fail("the flash reported " + PGMALGO_SDM_MAILBOX::status_text(response.words[1]));
            const u64 pending = response.words.empty() ? 0 : response.words[0];
            // Any shrinking of the queue is progress and restarts the stall clock, so a slow flash
            // that keeps working is not given up.
            if (pending < unacknowledged)
                stalled_ms = 0;
            unacknowledged = pending;
            // Room again: the next wait starts at half the length, but not below 1000 us.
            if (unacknowledged + chunk <= PGMALGO_SDM_MAILBOX::QUEUE_CAPACITY_BYTES)
                wait_us = std::max<u32>(wait_us / 2, 1000);
            if (unacknowledged + chunk > PGMALGO_SDM_MAILBOX::QUEUE_CAPACITY_BYTES) {
                if (stop_requested())
                    return false;
                if (stalled_ms > stall_limit_ms)
                    return fail("the flash at chip select " + std::to_string(element()->get_chip_select()) +
                                " does not finish its writes");
                // The wait adapts to how fast the flash takes the queue: longer while
                // it is still full, shorter once a chunk fits again.
                if (scx_delay(m_mailbox->handle(), wait_us) != 0)
                    return fail("waiting for the flash failed");
                stalled_ms += wait_us / 1000;
                // Doubles up to 2 seconds: from 20000 us the waits run 40000, 80000 and so on
                // while the chunk still does not fit. The loop then asks again.
                wait_us = std::min<u32>(wait_us * 2, 2000000);
                continue;
            }
        }
        // The 64-bit address goes out as a low and a high word, followed by the chunk's size in
        // bytes.
        const u64 address = start + done;
        payload.assign({static_cast<u32>(address), static_cast<u32>(address >> 32), static_cast<u32>(chunk)});
        bytes.resize(chunk);
        // The image may hold its bytes bit-reversed, so they pass through copy() into the scratch
        // buffer before they are packed.
        section.data.copy(done, chunk, bytes.data());
        PGMALGO_SDM_MAILBOX::pack(bytes.data(), chunk, payload);
        m_mailbox->add(PGMALGO_SDM_MAILBOX::QSPI_WRITE, payload);
        if (!m_mailbox->send())
            return fail(m_mailbox->error());
        unacknowledged += chunk;
        done += chunk;
        progress(static_cast<u32>((done_before + done) * 95 / std::max<u64>(total, 1)));
    }
    return true;
}

// Reads a range and hands it to take piece by piece, in ascending order, with offsets counted from
// start. The bytes passed are valid only during that call. Progress runs from first_percent to
// last_percent: with 40 and 70, half the range gives 55.
bool PGMALGO_SDM_ALGORITHM::flash_read(u64 start, u64 n, const READ_SINK& take, u32 first_percent,
                                       u32 last_percent)
{
    for (u64 done = 0; done < n;) {
        if (stop_requested())
            return false;
        // Several reads in one scan, then their answers in one poll.
        u32 batch = 0;
        u64 batch_bytes = 0;
        // The answers are matched to the requests by order alone, so the sizes are kept in the
        // order they were queued.
        std::vector<u32> sizes;
        while (batch < FLASH_READS_PER_SCAN && done + batch_bytes < n) {
            const u64 address = start + done + batch_bytes;
            const u32 chunk = static_cast<u32>(std::min<u64>(FLASH_READ_CHUNK_BYTES, n - done - batch_bytes));
            m_mailbox->add(PGMALGO_SDM_MAILBOX::QSPI_READ,
                           {static_cast<u32>(address), static_cast<u32>(address >> 32), chunk});
            sizes.push_back(chunk);
            batch_bytes += chunk;
            ++batch;
        }
        if (!m_mailbox->send())
            return fail(m_mailbox->error());
        // All answers of a batch are collected before the stop request is looked at again, so a
        // stop leaves no requested answer waiting in the mailbox.
        for (u32 chunk : sizes) {
            PGMALGO_SDM_MAILBOX::RESPONSE response;
            // Answers come in whole words: a chunk of 10 bytes needs (10 + 3) / 4 = 3 words, of
            // which take gets only the 10 bytes.
            if (!m_mailbox->receive(response, (chunk + 3) / 4, FLASH_TIMEOUT_MS))
                return fail(m_mailbox->error());
            if (response.command != PGMALGO_SDM_MAILBOX::QSPI_READ || response.status != 0 ||
                response.words.size() * 4 < chunk)
                return fail("the SDM refused a flash read: " + PGMALGO_SDM_MAILBOX::status_text(response.status));
            take(done, reinterpret_cast<const u8*>(response.words.data()), chunk);
            done += chunk;
        }
        progress(first_percent + static_cast<u32>(done * (last_percent - first_percent) / n));
    }
    return true;
}

// Reads the range into a buffer, which must have room for n bytes.
bool PGMALGO_SDM_ALGORITHM::flash_read(u64 start, u64 n, u8* out, u32 first_percent, u32 last_percent)
{
    return flash_read(
        start, n, [out](u64 at, const u8* bytes, u64 count) { std::memcpy(out + at, bytes, count); }, first_percent,
        last_percent);
}

namespace {
// Where the `count` bytes read at offset `at` of a range first differ from what is
// expected there: the image's bytes, or erased flash without an image. `want` is scratch.
std::optional<u64> first_difference(const PGMALGO_IMAGE_BYTES* expected, u64 at, const u8* bytes, u64 count,
                                    std::vector<u8>& want)
{
    // The result counts from the start of the range, not of this piece: a mismatch in the third
    // byte of a piece at offset 0x1000 gives 0x1002. An empty piece has no difference.
    const u8* end = bytes + count;
    const u8* bad = nullptr;
    if (expected == nullptr) {
        bad = std::find_if(bytes, end, [](u8 b) { return b != 0xFF; });
    } else {
        want.resize(count);
        expected->copy(at, count, want.data());
        bad = std::mismatch(bytes, end, want.data()).first;
    }
    if (bad == end)
        return std::nullopt;
    return at + static_cast<u64>(bad - bytes);
}
}  // namespace

// Returns whether the read worked, not whether the contents match: a mismatch still gives true,
// and callers must look at differs, which has to be empty on entry. It receives the flash address
// of the first difference. A null expected asks for erased flash, every byte 0xFF.
bool PGMALGO_SDM_ALGORITHM::flash_compare(u64 start, u64 n, const PGMALGO_IMAGE_BYTES* expected,
                                          u32 first_percent, u32 last_percent, std::optional<u64>& differs)
{
    // The range is read to its end whatever it holds, so the traffic and progress do
    // not depend on where the first difference lies.
    std::vector<u8> want;
    const READ_SINK compare = [&](u64 at, const u8* bytes, u64 count) {
        if (differs)
            return;
        if (const std::optional<u64> d = first_difference(expected, at, bytes, count, want))
            differs = start + *d;
    };
    return flash_read(start, n, compare, first_percent, last_percent);
}

// Posts the mismatch and returns false, so it can serve as the operation's result. The address
// goes only to the debug log; the message names the action and the device.
bool PGMALGO_SDM_ALGORITHM::differs_at(u32 cs, u64 address, const char* what)
{
    char text[200];
    std::snprintf(text, sizeof text, "flash at chip select %u differs at address 0x%08llX", cs,
                  static_cast<unsigned long long>(address));
    msg_local_debug("PGMALGO", 1, "%s", text);
    post_error(209048, OPERATION_FAILED, what, m_index + 1);
    return false;
}

// Opens the flash at the element's chip select and then does what action() names. The comparing
// actions need two tests: ok says that the reading worked, differs says what it found.
bool PGMALGO_SDM_ALGORITHM::flash_operation()
{
    PGMALGO_ELEMENT& e = *element();
    const u32 cs = e.get_chip_select();
    PGMALGO_FLASH_INFO* info = e.get_flash_info(cs);
    if (info == nullptr)
        return fail("no flash at chip select " + std::to_string(cs));
    if (!flash_open(*info))
        return false;
    const std::string what = action();
    bool ok = true;
    if (what == "ERASE") {
        // The erase is only queued, so success may be told only after the wait.
        ok = flash_erase(0, info->get_size()) && flash_wait_idle(info->get_size());
    } else if (what == "PROGRAM") {
        ok = flash_program(*info);
    } else if (what == "BLANK_CHECK") {
        std::optional<u64> differs;
        ok = flash_compare(0, info->get_size(), nullptr, 0, 100, differs);
        if (ok && differs)
            ok = differs_at(cs, *differs, "Blank-check");
    } else if (what == "VERIFY") {
        u64 total = 0, done = 0;
        for (const PGMALGO_FLASH_INFO::SECTION& section : info->sections())
            total += section.data.size;
        for (const PGMALGO_FLASH_INFO::SECTION& section : info->sections()) {
            if (!ok)
                break;
            // Each section gets a share of the progress by its size: sections of 100 and 300 bytes
            // run from 0 to 25 and from 25 to 100 percent. The max() avoids a division by zero
            // when the file has no data.
            const u32 first = static_cast<u32>(done * 100 / std::max<u64>(total, 1));
            done += section.data.size;
            std::optional<u64> differs;
            ok = flash_compare(section.start, section.data.size, &section.data, first,
                               static_cast<u32>(done * 100 / std::max<u64>(total, 1)), differs);
            if (ok && differs)
                ok = differs_at(cs, *differs, "Verify");
        }
    } else if (what == "EXAMINE") {
        std::vector<u8>& out = info->readback();
        // The buffer takes the flash's full size and starts as erased flash.
        out.assign(info->get_size(), 0xFF);
        ok = flash_read(0, out.size(), out.data(), 0, 100);
    } else {
        ok = fail("unsupported flash operation " + what);
    }
    PGMALGO_SDM_MAILBOX::RESPONSE response;
    if (ok && !m_mailbox->call(PGMALGO_SDM_MAILBOX::QSPI_CLOSE, {}, response))
        ok = fail(m_mailbox->error());
    return ok;
}

// ---- SD/MMC card ----

bool PGMALGO_SDM_ALGORITHM::card_read(u64 start, u64 n, const READ_SINK& take)
{
    if (n == 0)
        return true;
    const u64 first = start / CARD_BLOCK_BYTES;
    const u64 end = (start + n + CARD_BLOCK_BYTES - 1) / CARD_BLOCK_BYTES;
    const u64 range_end = start + n;
    for (u64 block = first; block < end;) {
        if (stop_requested())
            return false;
        // Several reads in one scan, then their answers.
        std::vector<u32> counts;
        // Saved before the loop below moves block past everything it queues.
        u64 at = block * CARD_BLOCK_BYTES;  // the card address of the next answer
        while (counts.size() < FLASH_READS_PER_SCAN && block < end) {
            const u32 count = static_cast<u32>(std::min<u64>(CARD_READ_BLOCKS, end - block));
            m_mailbox->add(PGMALGO_SDM_MAILBOX::SDMMC_READ, {static_cast<u32>(block), static_cast<u32>(block >> 32), count});
            counts.push_back(count);
            block += count;
        }
        if (!m_mailbox->send())
            return fail(m_mailbox->error());
        for (u32 count : counts) {
            PGMALGO_SDM_MAILBOX::RESPONSE response;
            const u32 bytes = count * CARD_BLOCK_BYTES;
            if (!m_mailbox->receive(response, bytes / 4, FLASH_TIMEOUT_MS))
                return fail(m_mailbox->error());
            if (response.command != PGMALGO_SDM_MAILBOX::SDMMC_READ || response.status != 0 ||
                response.words.size() * 4 < bytes)
                return fail("the SDM refused a card read: " + PGMALGO_SDM_MAILBOX::status_text(response.status));
            // Only the asked range of the blocks goes on.
            const u64 from = std::max(at, start), to = std::min(at + bytes, range_end);
            // The offset from - at skips the unasked bytes in front, which only the first block
            // can have.
            if (from < to)
                take(from - start, reinterpret_cast<const u8*>(response.words.data()) + (from - at), to - from);
            at += bytes;
        }
    }
    return true;
}

bool PGMALGO_SDM_ALGORITHM::card_read(u64 start, u64 n, u8* out)
{
    return card_read(start, n, [out](u64 at, const u8* bytes, u64 count) { std::memcpy(out + at, bytes, count); });
}

// Writes a byte range to a card that takes only whole blocks, so the first and last block are
// merged with what the card already holds. done_before and total serve the progress alone; total
// must not be 0, because it is divided by.
bool PGMALGO_SDM_ALGORITHM::card_write(u64 start, const PGMALGO_IMAGE_BYTES& data, u64 done_before, u64 total)
{
    const u64 n = data.size;
    if (n == 0)
        return true;
    const u64 first = start / CARD_BLOCK_BYTES;
    const u64 end = (start + n + CARD_BLOCK_BYTES - 1) / CARD_BLOCK_BYTES;
    // Partial first and last blocks keep the card's other bytes: they are read first.
    std::vector<u8> edge_blocks(2 * CARD_BLOCK_BYTES, 0);
    u8* head_block = edge_blocks.data();
    u8* tail_block = edge_blocks.data() + CARD_BLOCK_BYTES;
    // head counts the bytes before the range in its first block, tail the bytes of the range's
    // last block in use; 0 means that the edge lies on a block boundary. Start 700 and n 1000 give
    // head 188 and tail 164.
    const u64 head = start % CARD_BLOCK_BYTES;
    const u64 tail = (start + n) % CARD_BLOCK_BYTES;
    if (head != 0 && !card_read(first * CARD_BLOCK_BYTES, CARD_BLOCK_BYTES, head_block))
        return false;
    // A range inside one block, such as start 100 and n 50, has both edges in the same block, so
    // the block already read for the head serves for the tail.
    if (tail != 0 && end - 1 == first && head != 0)
        tail_block = head_block;
    else if (tail != 0 && !card_read((end - 1) * CARD_BLOCK_BYTES, CARD_BLOCK_BYTES, tail_block))
        return false;
    std::vector<u32> payload;
    std::vector<u8> blocks;  // one write's blocks
    for (u64 block = first; block < end;) {
        if (stop_requested())
            return false;
        const u32 count = static_cast<u32>(std::min<u64>(CARD_WRITE_BLOCKS, end - block));
        blocks.assign(u64{count} * CARD_BLOCK_BYTES, 0);
        // The card's old bytes go in first and the image is copied over them below; the other way
        // round, the old contents would overwrite the new data.
        if (block == first && head != 0)
            std::memcpy(blocks.data(), head_block, CARD_BLOCK_BYTES);
        if (block + count == end && tail != 0)
            std::memcpy(blocks.data() + blocks.size() - CARD_BLOCK_BYTES, tail_block, CARD_BLOCK_BYTES);
        const u64 at = block * CARD_BLOCK_BYTES;
        // Cuts this write's blocks down to the part the image covers, so the copy leaves the kept
        // edge bytes alone and stays within the data.
        const u64 from = std::max(at, start), to = std::min(at + blocks.size(), start + n);
        data.copy(from - start, to - from, blocks.data() + (from - at));
        payload.assign({static_cast<u32>(block), static_cast<u32>(block >> 32), count});
        PGMALGO_SDM_MAILBOX::pack(blocks.data(), blocks.size(), payload);
        m_mailbox->add(PGMALGO_SDM_MAILBOX::SDMMC_WRITE, payload);
        if (!m_mailbox->send())
            return fail(m_mailbox->error());
        block += count;
        // Whole blocks can exceed the range, so the count is capped at n to keep the progress from
        // running ahead.
        const u64 written = std::min<u64>((block - first) * CARD_BLOCK_BYTES, n);
        progress(static_cast<u32>((done_before + written) * 95 / total));
    }
    return true;
}

// Polls until the card has nothing left to write. The limit is 10 seconds plus 10 ms for each full
// 1024 bytes: one MiB gives 20.24 seconds.
bool PGMALGO_SDM_ALGORITHM::card_wait_idle(u64 bytes_written)
{
    const u64 limit_us = u64{FLASH_TIMEOUT_MS} * 1000 + bytes_written / 1024 * 10000;
    u64 waited_us = 0;
    u32 interval = 1000;
    for (;;) {
        PGMALGO_SDM_MAILBOX::RESPONSE response;
        if (!m_mailbox->call(PGMALGO_SDM_MAILBOX::SDMMC_STATUS, {}, response, 2) || response.words.size() < 2)
            return fail(m_mailbox->error());
        // The error word is looked at before the busy word, so a card that went idle because of an
        // error is not taken for finished.
        if (response.words[1] != 0)
            return fail("the card reported " + PGMALGO_SDM_MAILBOX::status_text(response.words[1]));
        if (response.words[0] == 0)
            return true;
        if (stop_requested())
            return false;
        if (waited_us > limit_us)
            return fail("the card stays busy");
        if (scx_delay(m_mailbox->handle(), interval) != 0)
            return fail("waiting for the card failed");
        waited_us += interval;
        // Pauses double from 1 ms up to 100 ms.
        interval = std::min<u32>(interval * 2, 100000);
    }
}

bool PGMALGO_SDM_ALGORITHM::card_operation()
{
    // The cast gives null both for a missing entry and for one that is no card, so one message
    // covers both cases.
    auto* info = dynamic_cast<PGMALGO_FLASH_INFO_SDMMC*>(element()->get_flash_info(0));
    if (info == nullptr)
        return fail("no SD/MMC card image");
    PGMALGO_SDM_MAILBOX::RESPONSE response;
    if (!m_mailbox->call(PGMALGO_SDM_MAILBOX::SDMMC_OPEN, {}, response))
        return fail(m_mailbox->error());
    if (!m_mailbox->call(PGMALGO_SDM_MAILBOX::SDMMC_SIZE, {}, response, 2) || response.words.size() < 2)
        return fail(m_mailbox->error());
    // The card's size in bytes comes as a low and a high word.
    const u64 card_bytes = u64{response.words[0]} | u64{response.words[1]} << 32;
    u64 total = 0;
    for (const PGMALGO_FLASH_INFO_SDMMC::PARTITION& p : info->partitions()) {
        // Checked for every partition before any is written. Comparing n_bytes with the space left
        // avoids a sum that could wrap: on a card of 1000 bytes, start 900 leaves 100, so 200
        // bytes are refused.
        if (p.start_address > card_bytes || p.n_bytes > card_bytes - p.start_address)
            return fail("the card holds " + std::to_string(card_bytes) + " bytes; a partition ends at byte " +
                        std::to_string(p.start_address + p.n_bytes));
        total += p.n_bytes;
    }
    const std::string what = action();
    progress(0);
    if (what == "PROGRAM") {
        u64 done = 0;
        for (const PGMALGO_FLASH_INFO_SDMMC::PARTITION& p : info->partitions()) {
            if (p.data.size < p.n_bytes)
                return fail("a card partition has no data");
            if (!card_write(p.start_address, p.data, done, std::max<u64>(total, 1)))
                return false;
            done += p.n_bytes;
        }
        // card_write() returns once its data is sent, so the card may still be busy and an error
        // may still come.
        if (!card_wait_idle(total))
            return false;
    } else if (what == "VERIFY") {
        std::vector<u8> want;
        for (const PGMALGO_FLASH_INFO_SDMMC::PARTITION& p : info->partitions()) {
            if (p.data.size < p.n_bytes)
                return fail("a card partition has no data");
            // The partition is read to its end; the first difference is told.
            std::optional<u64> differs;
            const bool read = card_read(p.start_address, p.n_bytes, [&](u64 at, const u8* bytes, u64 count) {
                if (!differs)
                    differs = first_difference(&p.data, at, bytes, count, want);
            });
            if (!read)
                return false;
            if (differs) {
                // The difference was found relative to the partition; adding its start gives the
                // byte's place on the card.
                msg_local_debug("PGMALGO", 1, "card differs at byte 0x%llX",
                                static_cast<unsigned long long>(p.start_address + *differs));
                post_error(209048, OPERATION_FAILED, "Verify", m_index + 1);
                return false;
            }
        }
    } else if (what == "EXAMINE") {
        // The partitions' bytes, one after the other.
        std::vector<u8>& out = info->readback();
        // Sized for all partitions together, so later reads do not move the buffer. Partitions of
        // 4096 and 1024 bytes land at offsets 0 and 4096.
        out.assign(total, 0);
        u64 at = 0;
        for (const PGMALGO_FLASH_INFO_SDMMC::PARTITION& p : info->partitions()) {
            if (!card_read(p.start_address, p.n_bytes, out.data() + at))
                return false;
            at += p.n_bytes;
        }
    } else {
        return fail("unsupported card operation " + what);
    }
    progress(100);
    return true;
}

// ---- fuses ----

bool PGMALGO_SDM_ALGORITHM::fuse_operation()
{
    PGMALGO_ELEMENT& e = *element();
    const bool read = (e.get_flags() & PGMALGO_FLAG_FUSE_READ) != 0 && action() == "EXAMINE";
    PGMALGO_SDM_MAILBOX::RESPONSE response;
    for (u32 c = 0; c < e.get_n_fuse_banks(); ++c) {
        PGMALGO_FUSE_BANK_INFO& bank = *e.get_fuse_bank(c);
        if (read) {
            std::vector<u32>& rows = bank.get_readback_bv();
            rows.assign(bank.get_row_count(), 0);
            for (u32 r = 0; r < bank.get_row_count(); ++r) {
                if (!m_mailbox->call(PGMALGO_SDM_MAILBOX::FUSE_READ, {bank.get_start_row() + r}, response, 1) ||
                    response.words.empty())
                    return fail(m_mailbox->error());
                // Bits outside the read mask come back as 0. The masks are read with at(), so a
                // mask with fewer entries than the bank has rows throws.
                rows[r] = response.words[0] & bank.get_read_mask().at(r);
            }
            continue;
        }
        const std::vector<u32>* values = bank.get_bv();
        // A bank without values writes nothing, and a vector shorter than the bank ends the loop
        // early.
        for (u32 r = 0; values != nullptr && r < bank.get_row_count() && r < values->size(); ++r) {
            // Only bits the mask allows are written: value 0x0F with mask 0x3C leaves 0x0C. A row
            // with nothing left is skipped and sends no command.
            const u32 bits = (*values)[r] & bank.get_write_mask().at(r);
            if (bits == 0)
                continue;
            // The type decides between a volatile request and real fuses; the read mask goes along
            // with the bits.
            if (!write_fuse_row(bank.get_start_row() + r, bits, bank.get_read_mask().at(r),
                                m_type == PGMALGO_FUSE_VOLATILE))
                return false;
        }
        progress((c + 1) * 100 / e.get_n_fuse_banks());
    }
    return true;
}

// ---- keys ----

bool PGMALGO_SDM_ALGORITHM::key_operation()
{
    const std::vector<u8>& key = element()->get_key_bv();
    if (key.empty())
        return fail("no key to program");
    const bool is_volatile = m_type == PGMALGO_VOLATILE_KEY;
    // Word 0 chooses the kind, 1 for volatile and 0 for fuses, and word 1 gives the key's length
    // in bytes; the packed key follows.
    std::vector<u32> payload{is_volatile ? 1u : 0u, static_cast<u32>(key.size())};
    PGMALGO_SDM_MAILBOX::pack(key.data(), key.size(), payload);
    PGMALGO_SDM_MAILBOX::RESPONSE response;
    if (!m_mailbox->call(PGMALGO_SDM_MAILBOX::KEY_WRITE, payload, response))
        return fail(m_mailbox->error());
    if (!m_mailbox->call(PGMALGO_SDM_MAILBOX::KEY_STATUS, {}, response, 1) || response.words.empty())
        return fail(m_mailbox->error());
    // Bit 0 of the status stands for the volatile key and bit 1 for the fuse key, so a key of the
    // other kind does not pass for this one.
    if ((response.words[0] & (is_volatile ? 1u : 2u)) == 0)
        return fail("the SDM does not hold the key after programming");
    progress(100);
    return true;
}
