/*
 * Turns an element's operation bits into phase marks in its record; the program marks go in first
 * because they steer the blank-check and verify marks chosen after them.
 */
#include "cpld/dorv_cpld_phase_marks.h"

#include "prog_fileio/pgm_chain_element.h"

void dorv_cpld_mark_phases(DORV_ALG_OP_MASK& record, u32 operations, bool selected)
{
    record.set_first(0, operations != 0 && selected);
    record.set_first(1, selected);
    record.set_first(2, selected);
    if (operations & PGM_OP_PROGRAM) {
        record.set_first(4, selected);
        record.set_first(7, selected);
    }
    // Mark 4 must be settled by now: blank check takes mark 5 when it is set, mark 6 otherwise.
    if (operations & PGM_OP_BLANK_CHECK)
        record.set_first(record.test_first(4) ? 5 : 6, selected);
    if (operations & PGM_OP_VERIFY) {
        if (!record.test_first(7)) {
            record.set_second(1, selected);
            record.set_second(3, selected);
        } else {
            record.set_second(0, selected);
            record.set_second(2, selected);
        }
    }
    if (operations & PGM_OP_EXAMINE)
        record.set_second(4, selected);
    if (operations & PGM_OP_SECURE)
        record.set_second(5, selected);
}
