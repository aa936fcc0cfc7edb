/*
 * Runs one flash job through a soft processor: it stops the processor, loads a small program into
 * its RAM and gives that program commands through a mailbox. An input image is read first, then
 * the arguments are parsed, as the parser compares the file name with the image's path; `execute`
 * then checks the request and calls `run`. `run` identifies the flash and then erases, programs,
 * verifies and examines as asked. Data moves through two RAM buffers in turn, so one block travels
 * while the program works on another. Each failure posts its message where it is found and comes
 * back as a return code.
 */
#include "prog_softcpu/lumo2_programmer_engine.h"

#include "prog_softcpu/lumo2_debug_link.h"
#include "prog_softcpu/lumo2_messages.h"
#include "prog_softcpu/lumo2_program_image.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

namespace {

// Polls for a halted or started processor before giving up.
constexpr u32 PROCESSOR_POLLS = 8;
// Eight polls have seven waits between them, so the processor gets about 7 ms plus the scan time.
constexpr u32 PROCESSOR_POLL_US = 1000;
// Waits between mailbox status reads while a command runs: the program's estimate,
// else a wait that doubles from the first up to the last.
constexpr u32 FIRST_WAIT_US = 100;
constexpr u32 LONGEST_WAIT_US = 250'000;
// Fits the 32-bit length word of the mailbox; a flash of 5 GiB takes five erase commands.
constexpr u64 ERASE_PART_BYTES = 1ull << 30;

std::string kind_text(bool serial) { return serial ? "SPI" : "CFI"; }

}  // namespace

// State of one `execute` call. Its link gives the processor back and closes the node when this
// object goes, on every way out of `run`.
struct LUMO2_PROGRAMMER_ENGINE::RUN {
    LUMO2_DEBUG_LINK link;
    // Tag of the last queued command. Commands count from 1, because 0 is what the cleared mailbox
    // holds.
    u32 tag = 0;
    // Mirrors the mailbox from MB_DONE_TAG on, one word for every 4 bytes: MB_ESTIMATE_US at 48 is
    // word (48 - 24) / 4 = 6. The accessors below rely on this order.
    u32 status[lumo2::MB_STATUS_WORDS] = {};
    u64 flash_size = 0;
    u32 flash_id = 0;
    u64 work_done = 0;
    u64 work_total = 0;
    bool canceled = false;

    u32 done_tag() const { return status[0]; }
    u32 result() const { return status[1]; }
    u32 r(u32 i) const { return status[2 + i]; }
    u32 estimate_us() const { return status[6]; }
};

LUMO2_PROGRAMMER_ENGINE::LUMO2_PROGRAMMER_ENGINE() = default;

LUMO2_PROGRAMMER_ENGINE::~LUMO2_PROGRAMMER_ENGINE() = default;

// Clears the job, its image and the refusal mark. The stop flag and the progress callback are not
// touched.
void LUMO2_PROGRAMMER_ENGINE::common_init()
{
    m_parsed = false;
    m_refused = false;
    m_has_input = false;
    m_input_path.clear();
    m_input = LUMO2_FLASH_IMAGE{};
    m_cable.clear();
    m_file.clear();
    m_processor = m_device = 0;
    m_serial_flash = m_erase = m_program = m_verify = m_examine = false;
    m_statistics = STATISTICS{};
}

bool LUMO2_PROGRAMMER_ENGINE::process_file_input(const char* path)
{
    m_has_input = false;
    std::string error;
    const std::string p = path ? path : "";
    if (!lumo2_read_flash_image(p, &m_input, &error)) {
        // Remembers that a message is out, so `execute` does not post a second one. The mark stays
        // until common_init.
        m_refused = true;
        lumo2_post_image_file(p, error);
        return false;
    }
    m_input_path = p;
    m_has_input = true;
    return true;
}

// Most parameters have one accepted value and are checked only so that a request the engine can't
// honor is refused, not ignored. Nothing is stored until all checks have passed. A refusal names
// the parameter by its position, counted from 1.
bool LUMO2_PROGRAMMER_ENGINE::arguments_parser(const char* cable, const char* file, const char* reserved_text,
                                               u32 processor, u32 flash_index, int r6, int r7, int r8, int r9, int r10,
                                               int r11, int r12, u32 device, u32 reserved_value, bool b15, bool b16,
                                               bool serial_flash, bool b18, bool b19, bool b20, bool b21, bool erase,
                                               bool program, bool verify, bool restore_processor, bool b26, bool b27,
                                               bool b28, bool b29, bool b30, bool b31, bool b32, bool b33, bool b34,
                                               bool check_flash_id, bool b36)
{
    m_parsed = false;
    auto refuse = [this](u32 index, const std::string& value) {
        m_refused = true;
        lumo2_post_argument(index, value);
        return false;
    };
    if (cable == nullptr || *cable == '\0')
        return refuse(1, "\"\"");
    if (reserved_text != nullptr)
        return refuse(3, fmt::format("\"{}\"", reserved_text));
    if (flash_index != 0)
        return refuse(5, std::to_string(flash_index));
    const int fixed_ints[] = {r6, r7, r8, r9, r10, r11, r12};
    const int wanted_ints[] = {0, 0, 0, 0, -1, 0, 0};
    // Entry i is parameter 6 + i; the one that must be -1 is entry 4, parameter 10.
    for (u32 i = 0; i < 7; ++i)
        if (fixed_ints[i] != wanted_ints[i])
            return refuse(6 + i, std::to_string(fixed_ints[i]));
    if (device == 0)
        return refuse(13, "0");
    if (reserved_value != 0)
        return refuse(14, std::to_string(reserved_value));
    struct FIXED_FLAG {
        u32 index;
        bool value;
        bool wanted;
    };
    // Parameters 25 and 35 must be true, because the engine resets the processor and compares the
    // flash ID in any case.
    const FIXED_FLAG flags[] = {
        {15, b15, false}, {16, b16, false}, {18, b18, false}, {19, b19, false}, {20, b20, false},
        {21, b21, false}, {25, restore_processor, true}, {26, b26, false}, {27, b27, false}, {28, b28, false},
        {29, b29, false}, {30, b30, false}, {31, b31, false}, {32, b32, false}, {33, b33, false},
        {34, b34, false}, {35, check_flash_id, true}, {36, b36, false},
    };
    for (const FIXED_FLAG& f : flags)
        if (f.value != f.wanted)
            return refuse(f.index, f.value ? "true" : "false");

    m_cable = cable;
    m_file = file ? file : "";
    m_processor = processor;
    m_device = device;
    m_serial_flash = serial_flash;
    m_erase = erase;
    m_program = program;
    m_verify = verify;
    // A file name other than the input image's is an output, which asks for a read-out of the
    // flash. With the image "a" read, file "a" means no examine and file "b" means examine into
    // "b". The names are compared as text.
    m_examine = !m_file.empty() && !(m_has_input && m_file == m_input_path);
    m_parsed = true;
    return true;
}

void LUMO2_PROGRAMMER_ENGINE::report_progress(u64 done, u64 total)
{
    // A total of 0 is skipped to avoid dividing by it. Percentages round down: 3 of 8 gives 37.
    if (m_progress != nullptr && total != 0)
        m_progress(m_progress_context, static_cast<u32>(std::min<u64>(100, done * 100 / total)));
}

int LUMO2_PROGRAMMER_ENGINE::execute()
{
    // What was refused before has its message already.
    if (!m_parsed) {
        if (!m_refused)
            lumo2_post_argument(1, "(arguments not given)");
        return LUMO2_BAD_ARGUMENTS;
    }
    if (!m_erase && !m_program && !m_verify && !m_examine) {
        lumo2_post_nothing_to_do();
        return LUMO2_BAD_ARGUMENTS;
    }
    if ((m_program || m_verify) && !m_has_input) {
        // If the image was refused, process_file_input has already given the reason.
        if (!m_refused)
            lumo2_post_image_file(m_file, "no flash image was read");
        return LUMO2_BAD_ARGUMENTS;
    }
    m_statistics = STATISTICS{};
    RUN r;
    const int code = run(r);
    // Read while `r` still exists; the flush its destructor may do is not counted.
    m_statistics.flushes = r.link.flushes();
    return code;
}

int LUMO2_PROGRAMMER_ENGINE::run(RUN& r)
{
    LUMO2_DEBUG_LINK& link = r.link;
    auto jtag_failure = [&] {
        lumo2_post_jtag(link.error_code(), link.error_where(), link.error_text());
        return LUMO2_JTAG_ERROR;
    };
    // Without a stop flag the job can't be canceled.
    auto stopped = [&] { return m_stop != nullptr && m_stop->load(); };

    switch (link.open(m_cable, m_device, m_processor)) {
    case LUMO2_DEBUG_LINK::OPEN_RESULT::OK: break;
    case LUMO2_DEBUG_LINK::OPEN_RESULT::NO_HARDWARE: lumo2_post_no_hardware(m_cable); return LUMO2_NO_HARDWARE;
    case LUMO2_DEBUG_LINK::OPEN_RESULT::NO_DEVICE: lumo2_post_argument(13, std::to_string(m_device)); return LUMO2_NO_HARDWARE;
    case LUMO2_DEBUG_LINK::OPEN_RESULT::NO_PROCESSOR: lumo2_post_no_processor(m_device, m_processor); return LUMO2_NO_PROCESSOR;
    case LUMO2_DEBUG_LINK::OPEN_RESULT::ERROR: return jtag_failure();
    }

    // Stop the processor (it runs its own program until now).
    u32 status = 0;
    // Noted before the first halt is queued: if the flush fails halfway, the processor may be
    // stopped already and the destructor must still reset it.
    link.note_stopped();
    for (u32 poll = 0;; ++poll) {
        link.halt();
        link.read_status(&status);
        if (!link.flush())
            return jtag_failure();
        if (status & LUMO2_DEBUG_LINK::STATUS_HALTED)
            break;
        if (poll + 1 == PROCESSOR_POLLS) {
            lumo2_post_not_stopped(m_device);
            return LUMO2_PROCESSOR_DID_NOT_STOP;
        }
        // Only queued here; it runs at the next flush, ahead of the next halt and status read.
        link.delay_us(PROCESSOR_POLL_US);
    }

    // Load and start our program; the mailbox starts with tag 0.
    const std::vector<u8>& image = lumo2::program_image();
    // Clears the finished tag as well: a value left in RAM by an earlier run could otherwise pass
    // for the answer to the first command. The 64 bytes cover the mailbox words, which end at
    // offset 52.
    const std::vector<u8> clear_mailbox(64, 0);
    link.write_memory(lumo2::MAILBOX_ADDRESS, clear_mailbox.data(), static_cast<u32>(clear_mailbox.size()));
    // Must be in RAM before `run` is queued. Its 2084 bytes from address 0 don't reach the
    // mailbox.
    link.write_memory(0, image.data(), static_cast<u32>(image.size()));
    link.run();
    link.read_status(&status);
    if (!link.flush())
        return jtag_failure();
    if ((status & LUMO2_DEBUG_LINK::STATUS_LOADED) == 0) {
        lumo2_post_image_rejected(m_device);
        return LUMO2_IMAGE_REJECTED;
    }

    // Commands through the mailbox. `queue_command` only queues; `wait` reads the
    // status (with whatever else is queued) until the program finished the tag.
    u32 mailbox[6];
    auto queue_command = [&](u32 command, u64 address, u32 length, u32 argument) {
        mailbox[0] = command;
        mailbox[1] = static_cast<u32>(address);
        mailbox[2] = static_cast<u32>(address >> 32);
        mailbox[3] = length;
        mailbox[4] = argument;
        // The tag is the last word of the burst, so the command is complete when the program sees
        // a new tag.
        mailbox[5] = ++r.tag;
        // write_memory copies the bytes, so `mailbox` can be filled again before the flush.
        link.write_memory(lumo2::MAILBOX_ADDRESS, reinterpret_cast<const u8*>(mailbox), sizeof mailbox);
    };
    // 0: finished (result in r); else a return code.
    auto wait = [&](u32 tag) -> int {
        u32 backoff = FIRST_WAIT_US;
        for (;;) {
            // The flush below runs everything queued so far in order, so the command and any
            // buffer upload go out ahead of this read.
            link.read_memory(lumo2::MAILBOX_ADDRESS + lumo2::MB_DONE_TAG, reinterpret_cast<u8*>(r.status),
                             sizeof r.status);
            ++m_statistics.status_reads;
            if (!link.flush())
                return jtag_failure();
            // Tested before the stop flag: a command that has finished is reported as finished
            // even if a stop came in meanwhile.
            if (r.done_tag() == tag)
                return 0;
            if (stopped()) {
                r.canceled = true;
                return LUMO2_CANCELED;
            }
            // Without an estimate the waits run 100, 200, 400 µs and so on to 204,800, then stay
            // at 250,000. The clamp also limits a long estimate, so a stop request is noticed in
            // reasonable time.
            u32 us = r.estimate_us() != 0 ? r.estimate_us() : backoff;
            us = std::clamp<u32>(us, 1, LONGEST_WAIT_US);
            backoff = std::min<u32>(backoff * 2, LONGEST_WAIT_US);
            // Runs at the next flush, before the next status read.
            link.delay_us(us);
        }
    };
    // The program answers the flash address a failed erase or program step started at.
    auto flash_failure = [&](const char* operation, u64 base) {
        // Timeout and range have their own text; the other results share the last one.
        const char* reason = r.result() == lumo2::RESULT_TIMEOUT ? "the flash stays busy"
                             : r.result() == lumo2::RESULT_RANGE  ? "the range is outside the flash"
                                                                  : "the flash reports an error";
        lumo2_post_flash_failed(operation, base | r.r(0), reason);
        return LUMO2_FLASH_FAILED;
    };

    // Identify.
    queue_command(lumo2::CMD_IDENTIFY, 0, 0, m_serial_flash ? lumo2::KIND_SPI : lumo2::KIND_CFI);
    if (const int c = wait(r.tag); c != 0)
        return c;
    // At this step any result but done counts as no flash of the asked kind.
    if (r.result() != lumo2::RESULT_DONE) {
        lumo2_post_no_flash(kind_text(m_serial_flash), m_device);
        return LUMO2_WRONG_FLASH;
    }
    r.flash_id = r.r(0);
    // Low word first: r(1) = 0 and r(2) = 1 mean 4 GiB.
    r.flash_size = u64(r.r(1)) | u64(r.r(2)) << 32;
    if (m_has_input && (m_program || m_verify)) {
        // The reader accepts just CFI and SPI images, so one that is not SPI is CFI.
        const bool image_serial = m_input.kind == LUMO2_FLASH_KIND::SPI;
        if (image_serial != m_serial_flash) {
            lumo2_post_image_file(m_input_path, fmt::format("it is for a {} flash, the device's flash is {}",
                                                            kind_text(image_serial), kind_text(m_serial_flash)));
            return LUMO2_WRONG_FLASH;
        }
        // An image with ID 0 fits any flash of its kind.
        if (m_input.flash_id != 0 && m_input.flash_id != r.flash_id) {
            lumo2_post_wrong_flash(m_input_path, m_input.flash_id, m_device, r.flash_id);
            return LUMO2_WRONG_FLASH;
        }
        const u64 end = m_input.start_address + m_input.data.size();
        // `end` is one past the last byte, so an image that fills the flash to its end passes. The
        // sum can't wrap, as the reader refuses such a range.
        if (end > r.flash_size) {
            lumo2_post_image_too_large(m_input_path, end, r.flash_size);
            return LUMO2_WRONG_FLASH;
        }
    }

    // The work, in bytes, for the progress: erase, program, verify, examine.
    const u64 image_bytes = m_has_input ? m_input.data.size() : 0;
    // Erase alone means the whole flash. Programming erases just the image's range first, whether
    // or not an erase was asked for.
    const bool erase_all = m_erase && !m_program;
    const u64 erase_bytes = erase_all ? r.flash_size : (m_program ? image_bytes : 0);
    // A 1 MiB image to program and verify counts 3 MiB: erase, program and verify each add its
    // size.
    r.work_total = erase_bytes + (m_program ? image_bytes : 0) + (m_verify ? image_bytes : 0) +
                   (m_examine ? r.flash_size : 0);

    if (erase_bytes != 0) {
        // The mailbox's length is 32 bits: a larger flash is erased in parts.
        const u64 base = erase_all ? 0 : m_input.start_address;
        for (u64 done = 0; done < erase_bytes;) {
            const u32 part = static_cast<u32>(std::min<u64>(erase_bytes - done, ERASE_PART_BYTES));
            // The tag changes with each part, so `wait` can't take the answer to the part before
            // for this one.
            queue_command(lumo2::CMD_ERASE, base + done, part, 0);
            if (const int c = wait(r.tag); c != 0)
                return c;
            if (r.result() != lumo2::RESULT_DONE)
                return flash_failure("Erase", 0);
            done += part;
            r.work_done += part;
            report_progress(r.work_done, r.work_total);
        }
    }

    // Program and verify stream the image in blocks through the two buffers.
    auto stream_image = [&](u32 command) -> int {
        const u8* data = m_input.data.data();
        const u64 n = m_input.data.size();
        // Rounds up: 0x18000 bytes make two blocks, the second of 0x8000 bytes.
        const u64 blocks = (n + lumo2::BUFFER_BYTES - 1) / lumo2::BUFFER_BYTES;
        auto block_length = [&](u64 i) { return static_cast<u32>(std::min<u64>(lumo2::BUFFER_BYTES, n - i * lumo2::BUFFER_BYTES)); };
        // Block i goes into buffer i & 1, and the command's last argument names that buffer. Block
        // 0 is sent ahead of the loop so that the program has work while block 1 travels.
        link.write_memory(lumo2::BUFFER_ADDRESS[0], data, block_length(0));
        queue_command(command, m_input.start_address, block_length(0), 0);
        // Pass i waits for block i - 1 and uploads block i meanwhile; the extra pass i == blocks
        // just collects the last result.
        for (u64 i = 1; i <= blocks; ++i) {
            // Queued before `wait`, whose first flush sends it. It uses the buffer the running
            // command does not.
            if (i < blocks)
                link.write_memory(lumo2::BUFFER_ADDRESS[i & 1], data + i * lumo2::BUFFER_BYTES, block_length(i));
            const u32 previous = r.tag;
            if (const int c = wait(previous); c != 0)
                return c;
            ++m_statistics.blocks;
            const u64 base = m_input.start_address + (i - 1) * lumo2::BUFFER_BYTES;
            if (r.result() == lumo2::RESULT_MISMATCH) {
                // A mismatch answers with the offset in the block, the value read and the value
                // expected.
                lumo2_post_verify(base + r.r(0), r.r(1), r.r(2));
                return LUMO2_VERIFY_FAILED;
            }
            if (r.result() != lumo2::RESULT_DONE)
                return flash_failure(command == lumo2::CMD_PROGRAM ? "Program" : "Verify", 0);
            r.work_done += block_length(i - 1);
            report_progress(r.work_done, r.work_total);
            // Leaves before the stop test, so a stop after the last block does not cancel finished
            // work.
            if (i == blocks)
                break;
            if (stopped()) {
                r.canceled = true;
                return LUMO2_CANCELED;
            }
            // Queued only after the result of the block before was checked; both commands answer
            // in the same mailbox words.
            queue_command(command, m_input.start_address + i * lumo2::BUFFER_BYTES, block_length(i),
                          static_cast<u32>(i & 1));
        }
        return 0;
    };
    if (m_program)
        if (const int c = stream_image(lumo2::CMD_PROGRAM); c != 0)
            return c;
    // Verify starts after the whole image is programmed and sends the data again from the start.
    if (m_verify)
        if (const int c = stream_image(lumo2::CMD_VERIFY); c != 0)
            return c;

    if (m_examine) {
        LUMO2_FLASH_IMAGE out;
        out.kind = m_serial_flash ? LUMO2_FLASH_KIND::SPI : LUMO2_FLASH_KIND::CFI;
        out.flash_id = r.flash_id;
        // The whole flash is held in memory until the file is written. It gets its full size now
        // because queued reads point into it and resizing could move it.
        out.data.resize(r.flash_size);
        const u64 blocks = (r.flash_size + lumo2::BUFFER_BYTES - 1) / lumo2::BUFFER_BYTES;
        auto block_length = [&](u64 i) {
            return static_cast<u32>(std::min<u64>(lumo2::BUFFER_BYTES, r.flash_size - i * lumo2::BUFFER_BYTES));
        };
        // Block 0 is read by the program before the loop, so each pass starts with its own block
        // ready in a buffer.
        queue_command(lumo2::CMD_READ, 0, block_length(0), 0);
        if (const int c = wait(r.tag); c != 0)
            return c;
        for (u64 i = 0; i < blocks; ++i) {
            // This is the result for block i, collected before the loop or at the end of the pass
            // before. It is checked before the buffer is fetched.
            if (r.result() != lumo2::RESULT_DONE)
                return flash_failure("Examine", i * lumo2::BUFFER_BYTES);
            // The next block is read into the other buffer while this one comes back.
            if (i + 1 < blocks)
                queue_command(lumo2::CMD_READ, (i + 1) * lumo2::BUFFER_BYTES, block_length(i + 1),
                              static_cast<u32>((i + 1) & 1));
            link.read_memory(lumo2::BUFFER_ADDRESS[i & 1], out.data.data() + i * lumo2::BUFFER_BYTES, block_length(i));
            ++m_statistics.blocks;
            // `wait` also runs the queued buffer read, so block i is in `out` once it returns 0.
            // The last block has no command after it and needs a plain flush.
            if (i + 1 < blocks) {
                if (const int c = wait(r.tag); c != 0)
                    return c;
            } else if (!link.flush()) {
                return jtag_failure();
            }
            r.work_done += block_length(i);
            report_progress(r.work_done, r.work_total);
            // Also tested after the last block, so a stop at that point leaves the output file
            // unwritten.
            if (stopped()) {
                r.canceled = true;
                return LUMO2_CANCELED;
            }
        }
        std::string error;
        if (!lumo2_write_flash_image(m_file, out, &error)) {
            lumo2_post_output(m_file, error);
            return LUMO2_FILE_ERROR;
        }
    }
    return LUMO2_OK;
}
