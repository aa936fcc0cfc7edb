/*
 * Sends raw SDM commands and writes a wrapped key to flash, both through the mailbox of a custom
 * engine that has already been started. The engine arrives as a plain PGMALGO and is cast, so a
 * null pointer or another kind of algorithm is refused before any traffic.
 */
#include "prog_algolib/pgmalgo_do_sdm_util.h"

#include "prog_algolib/pgmalgo_custom_engine.h"

#include <cstdlib>
#include <cstring>

bool PGMALGO_DO_SDM_UTIL::send_packet(PGMALGO* engine, const u32* words, u32 n, u32** response, u32* n_response,
                                      void*)
{
    auto* custom = dynamic_cast<PGMALGO_CUSTOM_ENGINE*>(engine);
    // Both outputs are cleared before the tests, so each failure leaves null and 0.
    if (response != nullptr)
        *response = nullptr;
    if (n_response != nullptr)
        *n_response = 0;
    // n is tested for 0 before the header is read and n - 1 is formed. All bits from 12 up must
    // equal the payload length: header 0x2010 fits n = 3, with command 0x010.
    if (custom == nullptr || !custom->mailbox().is_open() || words == nullptr || n == 0 || response == nullptr ||
        n_response == nullptr || (words[0] >> 12) != n - 1)
        return false;
    PGMALGO_SDM_MAILBOX& mailbox = custom->mailbox();
    mailbox.add(words[0] & 0xFFF, words + 1, n - 1);
    PGMALGO_SDM_MAILBOX::RESPONSE answer;
    if (!mailbox.send() || !mailbox.receive(answer, 16))
        return false;
    const u32 total = 1 + static_cast<u32>(answer.words.size());
    u32* buffer = static_cast<u32*>(std::malloc(total * sizeof(u32)));
    if (buffer == nullptr)
        return false;
    // The answer's header is rebuilt with the count in the low bits and the command from bit 12,
    // the reverse of a request: two words for command 5 with status 0 give 0x5002.
    buffer[0] = static_cast<u32>(answer.words.size()) | answer.command << 12 | answer.status << 24;
    if (!answer.words.empty())
        std::memcpy(buffer + 1, answer.words.data(), answer.words.size() * sizeof(u32));
    *response = buffer;
    *n_response = total;
    return true;
}

bool PGMALGO_DO_SDM_UTIL::qspi_write_puf_wkey(PGMALGO* engine, const u32* words, u32 n)
{
    auto* custom = dynamic_cast<PGMALGO_CUSTOM_ENGINE*>(engine);
    // The product is widened so that it cannot wrap; the limit is 16384 words, one full sector.
    if (custom == nullptr || !custom->mailbox().is_open() || (words == nullptr && n != 0) || u64{n} * 4 > 64 * 1024)
        return false;
    PGMALGO_SDM_MAILBOX& mailbox = custom->mailbox();
    PGMALGO_SDM_MAILBOX::RESPONSE response;
    if (!mailbox.call(PGMALGO_SDM_MAILBOX::QSPI_OPEN, {}, response) ||
        !mailbox.call(PGMALGO_SDM_MAILBOX::QSPI_SET_CS, {0}, response) ||
        !mailbox.call(PGMALGO_SDM_MAILBOX::QSPI_READ_ID, {}, response, 1) || response.words.empty())
        return false;
    // The third ID byte is used as the power of two of the flash size: 0x18BA20 gives 24, so 16
    // MB, and the sector starts at 0xFF0000. The bounds keep the subtraction and the shift within
    // range.
    const u32 capacity = (response.words[0] >> 16) & 0xFF;
    if (capacity < 17 || capacity > 40)
        return false;
    const u64 address = (u64{1} << capacity) - 64 * 1024;
    mailbox.add(PGMALGO_SDM_MAILBOX::QSPI_ERASE, {static_cast<u32>(address), static_cast<u32>(address >> 32), 64 * 1024});
    // Without words the sector is only erased. The write is added after the erase, since
    // programming NOR flash cannot set bits back to 1.
    if (n > 0) {
        std::vector<u32> payload{static_cast<u32>(address), static_cast<u32>(address >> 32), n * 4};
        payload.insert(payload.end(), words, words + n);
        mailbox.add(PGMALGO_SDM_MAILBOX::QSPI_WRITE, payload);
    }
    // The sector erase takes seconds: polls up to 20 ms apart keep the round trips few
    // and the time past the flash's busy end small.
    if (!mailbox.send() || !mailbox.call(PGMALGO_SDM_MAILBOX::QSPI_STATUS, {}, response, 2, 600000, 20000))
        return false;
    const bool ok = response.words.size() >= 2 && response.words[1] == 0;
    // The close stands on the left of the && so that it is sent even when the status was bad.
    return mailbox.call(PGMALGO_SDM_MAILBOX::QSPI_CLOSE, {}, response) && ok;
}
