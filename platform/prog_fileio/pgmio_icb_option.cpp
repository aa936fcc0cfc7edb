/*
 * Sorts option types into restore kinds and checks an option list against what each kind allows.
 * The check goes record by record and stops at the first refusal, so the reason names a single
 * record. The range tests come first, then pgmio_icb_kind decides which bit counts the record may
 * have.
 */
#include "prog_fileio/pgmio_icb_option.h"

#include <fmt/format.h>

PGMIO_ICB_KIND pgmio_icb_kind(u32 type)
{
    if ((type >= 1 && type <= 21) || (type >= 27 && type <= 29))
        return PGMIO_ICB_KIND::PLAIN;
    if (type == 22 || type == 32 || type == PGMIO_ICB_TYPE_CFM_ADD)
        return PGMIO_ICB_KIND::COPY;
    if ((type >= 23 && type <= 26) || type == 30 || type == 31)
        return PGMIO_ICB_KIND::PATTERN;
    // 36 is missing from the range because CFM_ADD is a COPY type, taken above.
    if ((type >= 33 && type <= 35) || (type >= 37 && type <= 42))
        return PGMIO_ICB_KIND::FLAG;
    // Reached by 0 and by numbers above 42.
    return PGMIO_ICB_KIND::UNSUPPORTED;
}

bool pgmio_check_icb_option_list(const std::vector<PGMIO_ICB_OPTION>& list, std::string& reason)
{
    // An empty list is refused too, not taken as "no options".
    if (list.empty() || list.size() > PGMIO_ICB_MAX_OPTIONS) {
        reason = fmt::format("the ICB option list holds {} records, 1 to {} expected", list.size(),
                             PGMIO_ICB_MAX_OPTIONS);
        return false;
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        const PGMIO_ICB_OPTION& o = list[i];
        auto refuse = [&reason, i, &o](const char* why) {
            reason = fmt::format("ICB option {} (type {}) {}", i, o.type, why);
            return false;
        };
        // Added in 64 bits so that the sum can't wrap: 0xFFFFFFFF + 2 would be 1 in 32 bits and
        // pass. 60 + 4 = 64 just fits, 60 + 5 is refused.
        if (u64{o.backup_addr} + o.backup_bits > PGMIO_ICB_BACKUP_BITS)
            return refuse("reaches past the 64 backup bits");
        if (u64{o.icb_addr} + o.icb_bits > 0xFFFFFFFFull)
            return refuse("reaches past the last ICB bit");
        switch (pgmio_icb_kind(o.type)) {
        case PGMIO_ICB_KIND::UNSUPPORTED:
            return refuse("is not an option type (1 to 42)");
        case PGMIO_ICB_KIND::PLAIN:
            if (o.backup_bits != 0)
                return refuse("has backup bits, none expected");
            break;
        case PGMIO_ICB_KIND::COPY:
            if (o.backup_bits != o.icb_bits || o.icb_bits == 0)
                return refuse("must have as many backup bits as ICB bits");
            // CFM_ADD is 0..3: two bits at most.
            if (o.type == PGMIO_ICB_TYPE_CFM_ADD && o.icb_bits > 2)
                return refuse("gives more than two CFM_ADD bits");
            break;
        case PGMIO_ICB_KIND::PATTERN:
            if (o.backup_bits != 1 || o.icb_bits != 32)
                return refuse("must have one backup bit and 32 ICB bits");
            break;
        case PGMIO_ICB_KIND::FLAG:
            if (o.backup_bits != 1 || o.icb_bits != 1)
                return refuse("must have one backup bit and one ICB bit");
            break;
        }
    }
    // The reason is left as it was when the list passes.
    return true;
}
