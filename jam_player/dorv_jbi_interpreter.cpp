/*
 * Runs one action of a JAM byte-code image on a stack machine that reaches the hardware through a
 * JBI_PORT. A run loads header and symbols, applies the init list, resets the scan engine and the
 * TAP, and executes instructions until the program exits, fails or is stopped; then it flushes the
 * scan queue and releases the port's buffers. Without the format bit the init list writes scalar
 * symbols, with it the list switches procedures on or off. The learned tick total outlives the
 * run; the machine does not.
 */
#include "jam_player/dorv_jbi_interpreter.h"

#include "jam_player/dorv_jbi_bits.h"
#include "jam_player/dorv_jbi_opcodes.h"
#include "prog_fileio/jbi_header.h"
#include "prog_fileio/jbi_helpers.h"
#include "prog_fileio/jbi_jtag.h"

#include <algorithm>
#include <climits>
#include <new>
#include <stdexcept>
#include <vector>

namespace {

// The number of ticks a program is expected to take, kept for the whole process and shared by its
// runs. A value below 1 means that nothing has been learned; progress_tick then counts it up.
i32 g_tick_total = 0;

// The extra slot lets an instruction push one value past the limit; the loop then sees a depth
// above JBI_STACK_LIMIT and ends the run.
constexpr u32 STACK_CAPACITY = JBI_STACK_LIMIT + 1;
constexpr u32 INSTRUCTIONS_PER_TICK = 10;
// With ten instructions to a tick, the stop flag is looked at once in 100 instructions.
constexpr i32 TICKS_PER_STOP_CHECK = 10;
constexpr u32 FREQUENCY_NOTE_CAPACITY = 1024;
constexpr u32 NEED_CONTROL_NOTE_CAPACITY = 8;
constexpr char KEY_PROGRAM_ACTION[] = "KEY_PROGRAM";
constexpr char KEY_PROGRAM_UNSUPPORTED[] = "Current hardware doesn't support security key programming";

// One symbol of the program. An array's contents lie in integers, in the run's own bits, or still
// in the image when Boolean data has not been written to. The ALLOCATED attribute tells the last
// two apart. The size counts elements, so a Boolean array of size 12 has 12 bits in 2 bytes.
struct VARIABLE {
    u8 attributes = 0;
    const char* name = nullptr;
    i32 value = 0;       // scalars
    u64 size = 0;        // arrays: elements (bits of a Boolean array)
    const u8* image_bits = nullptr;  // Boolean data still in the image
    std::vector<u8> bits;            // Boolean data of the run's own
    std::vector<i32> integers;

    bool is_array() const { return (attributes & JBI_SYMBOL_ARRAY) != 0; }
    bool is_boolean() const { return (attributes & JBI_SYMBOL_INTEGER) == 0; }
    bool is_boolean_array() const { return is_array() && is_boolean(); }
    bool is_integer_array() const { return is_array() && !is_boolean(); }
    bool allocated() const { return (attributes & JBI_SYMBOL_ALLOCATED) != 0; }
    // Fetch this pointer again after writable_bits or a resize: either can move the data, from the
    // image into bits or from one allocation to another.
    const u8* boolean_data() const { return allocated() ? bits.data() : image_bits; }
};

// Resizes a vector, turning an allocation failure into false.
template <typename T>
bool try_resize(std::vector<T>& v, u64 n)
{
    try {
        v.resize(static_cast<size_t>(n));
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}

// Rounds up: 8 bits take 1 byte, 9 take 2 and 0 take none. The 64-bit argument keeps the added 7
// from wrapping for a size near the 32-bit limit.
u64 bytes_for_bits(u64 bits) { return (bits + 7) / 8; }

// One object serves one run. Neither run nor its helpers clear the stack, the call depth or the
// message at the start, so another program needs a new object.
class JBI_MACHINE {
public:
    JBI_MACHINE(JBI_PORT& port, const u8* image, u32 size, void* export_user)
        : m_port(port), m_image(image), m_size(size), m_export_user(export_user)
    {
    }

    i32 run(const char* action, const char* const* init_list, i32* error_address, i32* exit_code);

private:
    i32 load_header_and_symbols();
    i32 load_symbol(u32 index);
    void apply_init_list_to_symbols(const char* const* init_list);
    i32 frequency_control(const char* action);
    i32 start_procedures(const char* action, const char* const* init_list, bool* nothing_to_run);
    i32 next_procedure(u32 from, u32* found);
    i32 enter_procedure(u32 index);
    i32 loop(i32* error_address, i32* exit_code);
    i32 execute(u8 opcode, const u32* args, bool* finished, i32* exit_code);
    void progress_tick();

    // Stack.
    i32 push(i32 v)
    {
        if (m_depth >= STACK_CAPACITY)
            return JBI_STACK_OVERFLOW;
        m_stack[m_depth++] = v;
        return JBI_SUCCESS;
    }
    // Does not test for an empty stack. The loop has compared the depth with the opcode's pops
    // before execute is called; RET, SWPN and DUPN, whose need depends on the case, test the depth
    // themselves.
    i32 pop() { return m_stack[--m_depth]; }
    // Counts downwards from the newest value: after pushing 5 and then 7, top() is 7 and top(1) is
    // 5. The reference allows an operation to replace its operand in place.
    i32& top(u32 below = 0) { return m_stack[m_depth - 1 - below]; }

    // Symbols and data.
    VARIABLE* variable(u32 index) { return index < m_variables.size() ? &m_variables[index] : nullptr; }
    i32 boolean_slice(u32 index, i32 count, i32 start, VARIABLE** out, bool writable);
    // Pops ( count start ) and checks the slice for reading.
    i32 pop_readable_slice(u32 symbol, i32* count, i32* start, VARIABLE** out);
    u8* writable_bits(VARIABLE& v);
    const char* string_at(u32 offset) const { return jbi_string_at(m_header, m_image, m_size, offset); }
    bool procedure_record(u32 index, const u8** record) const;
    i32 jump(u32 target)
    {
        // Targets are offsets from the start of the code section. One equal to code_size() is
        // refused, as no instruction starts there.
        if (target >= code_size())
            return JBI_BOUNDS_ERROR;
        m_pc = target;
        return JBI_SUCCESS;
    }
    u32 code_size() const { return m_header.code_end - m_header.code_section; }
    const u8* code() const { return m_image + m_header.code_section; }

    void append_text(const char* text);
    i32 literal_scan(JBI_REGISTER reg, bool capture);
    i32 literal_padding(JBI_PADDING which);
    i32 count_padding(JBI_PADDING which);
    i32 array_padding(JBI_PADDING which, u32 symbol);
    i32 array_scan(JBI_REGISTER reg, u32 symbol);
    i32 array_scan_capture(JBI_REGISTER reg, u32 source, u32 destination);
    i32 copy_array(u32 source, u32 destination, bool reversed);
    i32 wait(u32 wait_state, u32 end_state);
    i32 compare_arrays(u32 a, u32 b, u32 mask);

    JBI_PORT& m_port;
    const u8* m_image;
    u32 m_size;
    void* m_export_user;
    JBI_HEADER m_header;
    bool m_format_2 = false;
    std::vector<VARIABLE> m_variables;
    // For each procedure, the optional and recommended bits from the image, joined by the forced
    // bits that start_procedures adds from the init list.
    std::vector<u8> m_procedure_attributes;
    // The procedure last entered through the action's chain. CALL does not change it, so that the
    // outermost RET can find the successor from here.
    u32 m_current_procedure = JBI_NO_PROCEDURE;
    // Set just before the port is asked to change the frequency, so that run restores it even when
    // the change failed.
    bool m_frequency_controlled = false;
    i32 m_stack[STACK_CAPACITY] = {};
    u32 m_depth = 0;
    // Tells a RET that goes back to its caller from one that ends a procedure of the chain. The
    // return addresses themselves lie on the value stack.
    u32 m_call_depth = 0;
    u32 m_pc = 0;
    u32 m_instruction_count = 0;
    char m_message[JBI_MESSAGE_LIMIT + 1] = {};
    u32 m_message_length = 0;
};

// A failing step skips the steps after it, but the closing part from the flush onwards runs
// whatever the status. The first failure is returned, except that a failed frequency restore
// replaces it.
i32 JBI_MACHINE::run(const char* action, const char* const* init_list, i32* error_address, i32* exit_code)
{
    *exit_code = 0;
    // The progress record belongs to the port and may hold the numbers of an earlier action, so it
    // starts afresh.
    m_port.progress() = JBI_PROGRESS{};
    i32 status = load_header_and_symbols();
    if (status == JBI_SUCCESS && !m_format_2)
        apply_init_list_to_symbols(init_list);
    bool frequency_controlled = false;
    if (status == JBI_SUCCESS) {
        status = frequency_control(action);
        frequency_controlled = m_frequency_controlled;
    }
    if (status == JBI_SUCCESS) {
        m_port.reset_scan_engine();
        m_port.reset_tap();
        bool nothing_to_run = false;
        if (m_format_2)
            status = start_procedures(action, init_list, &nothing_to_run);
        else
            m_pc = 0;
        if (status == JBI_SUCCESS && !nothing_to_run)
            status = loop(error_address, exit_code);
    }
    // The queued tail goes out before the frequency is restored, and its failure
    // is the run's failure.
    const i32 flush_status = m_port.flush();
    if (status == JBI_SUCCESS)
        status = flush_status;
    if (frequency_controlled && m_port.restore_frequency() != JBI_SUCCESS)
        status = JBI_JTAG_CLIENT_FAILURE;
    m_port.release_buffers();
    return status;
}

i32 JBI_MACHINE::load_header_and_symbols()
{
    i32 status = jbi_read_header(m_image, m_size, &m_header);
    if (status != JBI_SUCCESS)
        return status;
    m_format_2 = m_header.format_bit != 0;
    // The vector gets its final size here. Pointers to its elements, as boolean_slice hands out,
    // stay valid because nothing resizes it afterwards.
    if (!try_resize(m_variables, m_header.symbol_count))
        return JBI_OUT_OF_MEMORY;
    if (m_format_2) {
        if (!try_resize(m_procedure_attributes, m_header.procedure_count))
            return JBI_OUT_OF_MEMORY;
        for (u32 i = 0; i < m_header.procedure_count; ++i) {
            const u8* record = nullptr;
            procedure_record(i, &record);
            // Masked so that the image cannot bring forced bits of its own; those are reserved for
            // the init list.
            m_procedure_attributes[i] = record[8] & (JBI_PROCEDURE_OPTIONAL | JBI_PROCEDURE_RECOMMENDED);
        }
    }
    for (u32 i = 0; i < m_header.symbol_count && status == JBI_SUCCESS; ++i)
        status = load_symbol(i);
    return status;
}

// Reads one symbol record: an attribute byte, a name offset, a value and a size, all big-endian.
// For a scalar the value is its starting value, for an array its offset in the data section.
// Integer arrays are converted, compressed bits are unpacked, plain initialised bits stay in the
// image, and uninitialised bits get a zeroed buffer.
i32 JBI_MACHINE::load_symbol(u32 index)
{
    const u32 v = m_header.format_bit;
    const u8* record = m_image + m_header.symbol_table + static_cast<u64>(index) * m_header.symbol_record_size();
    VARIABLE& var = m_variables[index];
    // In this program the ALLOCATED bit says that the run owns the data. If the image could set
    // it, boolean_data() would return the empty bits vector instead of the image's data.
    var.attributes = record[0] & static_cast<u8>(~JBI_SYMBOL_ALLOCATED);
    // The name offset takes four bytes with the format bit and two without. Value and size shift
    // with it: they start at bytes 5 and 9 with the bit, at 3 and 7 without.
    const u32 name_offset = v != 0 ? jbi_get_be32(record + 1) : (static_cast<u32>(record[1]) << 8) | record[2];
    var.name = string_at(name_offset);
    if (var.name == nullptr)
        return JBI_UNEXPECTED_END;
    const u32 value = jbi_get_be32(record + 3 + 2 * v);
    const u32 size = jbi_get_be32(record + 7 + 2 * v);
    if (!var.is_array()) {
        if ((var.attributes & JBI_SYMBOL_COMPRESSED) != 0)
            return JBI_IO_ERROR;
        // Without the INITIALISED attribute the value field is ignored and the scalar starts at 0.
        // A Boolean scalar is reduced to 0 or 1, so a stored 6 becomes 1.
        const i32 initial = (var.attributes & JBI_SYMBOL_INITIALISED) != 0 ? static_cast<i32>(value) : 0;
        var.value = var.is_boolean() ? (initial != 0) : initial;
        return JBI_SUCCESS;
    }
    var.size = size;
    const bool initialised = (var.attributes & JBI_SYMBOL_INITIALISED) != 0;
    const bool compressed = (var.attributes & JBI_SYMBOL_COMPRESSED) != 0;
    // Summed in 64 bits so that a huge offset fails the comparisons with m_size below instead of
    // wrapping round to a small one.
    const u64 data = static_cast<u64>(m_header.data_section) + value;
    // Compression is accepted for initialised Boolean arrays and nothing else; an integer array or
    // one without data is refused.
    if (compressed && !(initialised && var.is_boolean()))
        return JBI_IO_ERROR;
    if (var.is_integer_array()) {
        if (size > JBI_MAX_INTEGER_ARRAY_ELEMENTS)
            return JBI_OUT_OF_MEMORY;
        if (initialised && data + static_cast<u64>(size) * 4 > m_size)
            return JBI_UNEXPECTED_END;
        if (!try_resize(var.integers, size))
            return JBI_OUT_OF_MEMORY;
        // Converted to host integers once, so that later reads and writes of the array do not go
        // back to the image.
        if (initialised)
            for (u32 i = 0; i < size; ++i)
                var.integers[i] = static_cast<i32>(jbi_get_be32(m_image + data + 4ull * i));
        var.attributes |= JBI_SYMBOL_ALLOCATED;
        return JBI_SUCCESS;
    }
    if (compressed) {
        // Checked before the unpacked length is read from the front of the stream. It also leaves
        // at least 4 for the subtraction below, which therefore cannot go negative.
        if (data + 4 > m_size)
            return JBI_UNEXPECTED_END;
        const u32 unpacked = PGMIO_JBI_JTAG::unpacked_length(m_image + data);
        const u32 available = static_cast<u32>(m_size - data);
        // An unpacked length the stream cannot reach, or one short of the declared
        // size, is a broken file; refuse it before allocating.
        if (unpacked > PGMIO_JBI_JTAG::max_uncompressed_size(available) || unpacked < bytes_for_bits(size))
            return JBI_IO_ERROR;
        if (unpacked > JBI_MAX_BOOLEAN_ARRAY_BITS / 8)
            return JBI_OUT_OF_MEMORY;
        // Sized by the unpacked length, which may be more than the declared bits need. The
        // program's access is still bounded by size.
        if (!try_resize(var.bits, unpacked))
            return JBI_OUT_OF_MEMORY;
        if (PGMIO_JBI_JTAG::jbi_uncompress(m_image + data, available, var.bits.data(), unpacked,
                                           m_header.format_bit) != unpacked)
            return JBI_IO_ERROR;
        var.attributes |= JBI_SYMBOL_ALLOCATED;
        return JBI_SUCCESS;
    }
    if (initialised) {
        if (data + bytes_for_bits(size) > m_size)
            return JBI_UNEXPECTED_END;
        // No copy is made, so a large array that is merely read costs no extra memory. The
        // caller's image must therefore stay in place until the run ends.
        var.image_bits = m_image + data;
        return JBI_SUCCESS;
    }
    if (size > JBI_MAX_BOOLEAN_ARRAY_BITS)
        return JBI_OUT_OF_MEMORY;
    // Resizing an empty vector fills it with zeros, so an uninitialised Boolean array reads as all
    // 0.
    if (!try_resize(var.bits, bytes_for_bits(size)))
        return JBI_OUT_OF_MEMORY;
    var.attributes |= JBI_SYMBOL_ALLOCATED;
    return JBI_SUCCESS;
}

// Splits "NAME=value"; false for entries without '=' or with an overlong name.
bool split_init_entry(const char* entry, char* name, const char** value)
{
    u32 n = 0;
    while (entry[n] != '\0' && entry[n] != '=')
        ++n;
    // The length is tested before copying, as the name buffer holds JBI_NAME_LIMIT characters and
    // a terminator. "DO_VERIFY=1" gives the name DO_VERIFY and a value pointing at the "1" inside
    // the entry, so the value lives no longer than the entry. The split is at the first '='.
    if (entry[n] != '=' || n > JBI_NAME_LIMIT)
        return false;
    for (u32 i = 0; i < n; ++i)
        name[i] = entry[i];
    name[n] = '\0';
    *value = entry + n + 1;
    return true;
}

// An entry that names no scalar has no effect. When two entries carry the same name, the later one
// stays.
void JBI_MACHINE::apply_init_list_to_symbols(const char* const* init_list)
{
    if (init_list == nullptr)
        return;
    char name[JBI_NAME_LIMIT + 1];
    for (const char* const* entry = init_list; *entry != nullptr; ++entry) {
        const char* value = nullptr;
        if (!split_init_entry(*entry, name, &value))
            continue;
        // The value is stored as given, a Boolean scalar's too.
        for (VARIABLE& var : m_variables)
            if (!var.is_array() && jbi_stricmp(var.name, name) == 0)
                var.value = jbi_atol(value);
    }
}

i32 JBI_MACHINE::frequency_control(const char* action)
{
    m_frequency_controlled = false;
    // Frequency control concerns the KEY_PROGRAM action alone, and just in an image that has
    // notes; other runs keep the current frequency.
    if (m_header.note_count == 0 || action == nullptr || jbi_stricmp(action, KEY_PROGRAM_ACTION) != 0)
        return JBI_SUCCESS;
    char value[FREQUENCY_NOTE_CAPACITY] = {};
    // The order of the keys matters: they share one buffer, which holds NOM_FREQUENCY after the
    // last round, and the frequency is set from that. If one of the three notes is missing, the
    // run goes on without frequency control.
    for (const char* key : {"MAX_FREQUENCY", "MIN_FREQUENCY", "NOM_FREQUENCY"}) {
        const i32 status = PGMIO_JBI_JTAG::jbi_get_note(m_image, m_size, key, value, sizeof value);
        if (status == PGMIO_JBI_JTAG::NOTE_NOT_FOUND)
            return JBI_SUCCESS;
        if (status != JBI_SUCCESS) {
            m_port.post_message(KEY_PROGRAM_UNSUPPORTED);
            return status;
        }
    }
    char need[NEED_CONTROL_NOTE_CAPACITY] = {};
    const i32 status = PGMIO_JBI_JTAG::jbi_get_note(m_image, m_size, "NEED_FREQUENCY_CONTROL", need, sizeof need);
    if (status != JBI_SUCCESS && status != PGMIO_JBI_JTAG::NOTE_NOT_FOUND) {
        m_port.post_message(KEY_PROGRAM_UNSUPPORTED);
        return status;
    }
    // A missing NEED_FREQUENCY_CONTROL note counts as a request for control; the value "0"
    // declines it.
    if (status == JBI_SUCCESS && jbi_stricmp(need, "0") == 0)
        return JBI_SUCCESS;
    const i32 nominal = jbi_atol(value);
    m_frequency_controlled = true;
    // A nominal frequency of zero or below is passed on as 0, for which STATE_PORT switches the
    // control off instead of setting a speed.
    const i32 set_status = m_port.set_key_program_frequency(nominal > 0 ? static_cast<u32>(nominal) : 0u);
    if (set_status != JBI_SUCCESS)
        m_port.post_message(KEY_PROGRAM_UNSUPPORTED);
    return set_status;
}

bool JBI_MACHINE::procedure_record(u32 index, const u8** record) const
{
    if (index >= m_header.procedure_count)
        return false;
    *record = m_image + m_header.procedure_table + static_cast<u64>(index) * JBI_PROCEDURE_RECORD_SIZE;
    return true;
}

// Finds the action by name, marks the procedures on its chain from the init list and enters the
// first one that is to run. If the choices leave none, nothing_to_run is set with a success
// status, and the run ends without executing an instruction.
i32 JBI_MACHINE::start_procedures(const char* action, const char* const* init_list, bool* nothing_to_run)
{
    if (action == nullptr || m_header.action_count < 1)
        return JBI_ACTION_NOT_FOUND;
    const u8* found = nullptr;
    // The search stops at the first action whose name matches, so a second one of the same name is
    // not reached.
    for (u32 i = 0; i < m_header.action_count && found == nullptr; ++i) {
        const u8* record = m_image + m_header.action_table + static_cast<u64>(i) * JBI_ACTION_RECORD_SIZE;
        const char* name = string_at(jbi_get_be32(record));
        if (name == nullptr)
            return JBI_UNEXPECTED_END;
        if (jbi_stricmp(name, action) == 0)
            found = record;
    }
    if (found == nullptr)
        return JBI_ACTION_NOT_FOUND;
    // Byte 8 of the action record holds the index of the chain's first procedure; byte 4 of a
    // procedure record holds the index of the next.
    const u32 first = jbi_get_be32(found + 8);

    // Force the optional and recommended procedures that the init list names. The
    // walk is bounded so that a cyclic chain cannot hang the player.
    char name[JBI_NAME_LIMIT + 1];
    u32 steps = 0;
    for (u32 p = first; p != JBI_NO_PROCEDURE; ++steps) {
        const u8* record = nullptr;
        // A chain without repeats has no more steps than there are procedures. With 3 procedures,
        // a chain 0, 1, 0, 1 is refused at its fourth step.
        if (steps >= m_header.procedure_count || !procedure_record(p, &record))
            return JBI_BOUNDS_ERROR;
        const char* procedure_name = string_at(jbi_get_be32(record));
        if (procedure_name == nullptr)
            return JBI_UNEXPECTED_END;
        // A procedure with neither bit is mandatory: the init list cannot mark it, so it cannot be
        // turned off.
        if ((m_procedure_attributes[p] & (JBI_PROCEDURE_OPTIONAL | JBI_PROCEDURE_RECOMMENDED)) != 0 &&
            init_list != nullptr)
            for (const char* const* entry = init_list; *entry != nullptr; ++entry) {
                const char* value = nullptr;
                // The marks add up over the entries. If a list has both NAME=0 and NAME=1, both
                // bits are set, and next_procedure lets the forced-on bit win whatever the order.
                if (split_init_entry(*entry, name, &value) && jbi_stricmp(name, procedure_name) == 0)
                    m_procedure_attributes[p] |= jbi_atol(value) != 0 ? JBI_PROCEDURE_FORCED_ON : JBI_PROCEDURE_FORCED_OFF;
            }
        p = jbi_get_be32(record + 4);
    }

    u32 start = JBI_NO_PROCEDURE;
    const i32 status = next_procedure(first, &start);
    if (status != JBI_SUCCESS)
        return status;
    if (start == JBI_NO_PROCEDURE) {
        *nothing_to_run = true;
        return JBI_SUCCESS;
    }
    return enter_procedure(start);
}

// The first procedure from `from` on (following the chain) that is to run.
i32 JBI_MACHINE::next_procedure(u32 from, u32* found)
{
    // Called for the chain's head at the start and for the successor at each outermost RET. The
    // count starts anew with each call, so it bounds the procedures skipped in one search, not the
    // length of the whole run.
    u32 steps = 0;
    for (u32 p = from; p != JBI_NO_PROCEDURE; ++steps) {
        const u8* record = nullptr;
        if (steps >= m_header.procedure_count || !procedure_record(p, &record))
            return JBI_BOUNDS_ERROR;
        const u8 attributes = m_procedure_attributes[p];
        // The exact comparison is intended for a procedure that is optional and has no other mark:
        // that one is skipped. A recommended procedure runs unless it is forced off, and an
        // optional one runs once it is forced on.
        const bool optional_not_forced = attributes == JBI_PROCEDURE_OPTIONAL;
        const bool forced_off = (attributes & JBI_PROCEDURE_FORCED_OFF) != 0 && (attributes & JBI_PROCEDURE_FORCED_ON) == 0;
        if (!optional_not_forced && !forced_off) {
            *found = p;
            return JBI_SUCCESS;
        }
        p = jbi_get_be32(record + 4);
    }
    *found = JBI_NO_PROCEDURE;
    return JBI_SUCCESS;
}

i32 JBI_MACHINE::enter_procedure(u32 index)
{
    const u8* record = nullptr;
    if (!procedure_record(index, &record))
        return JBI_BOUNDS_ERROR;
    m_current_procedure = index;
    // The code offset of a procedure is at byte 9 of its record, behind the attribute byte. CALL
    // reads the same field.
    return jump(jbi_get_be32(record + 9));
}

// Maps the exit codes of a format 2 program to the numbers that report_jam_error knows. For
// example, 6 becomes 2, the IDCODE error, and 11 becomes 6, the verify error. Codes without a
// case, 0 among them, stay as they are.
i32 jbi_translate(i32 code)
{
    switch (code) {
    case 4: return 8;
    case 6: return 2;
    case 7: return 3;
    case 9: return 5;
    case 10: return 4;
    case 11: return 6;
    case 12: return 9;
    case 14:
    case 15: return 10;
    case 18: return 12;
    case 19: return 13;
    case 20: return 14;
    case 21: return 15;
    case 22: return 16;
    default: return code;
    }
}

// Fetches, decodes and executes until an instruction sets finished or a status other than success
// appears. The checks made here for code bounds and stack depth are what lets execute read its
// arguments and pop without testing again.
i32 JBI_MACHINE::loop(i32* error_address, i32* exit_code)
{
    i32 status = JBI_SUCCESS;
    u32 instruction_start = m_pc;
    bool finished = false;
    while (!finished) {
        // Kept because m_pc has moved on by the time an instruction fails; the error address is to
        // name its opcode byte.
        instruction_start = m_pc;
        if (m_pc >= code_size()) {
            status = JBI_UNEXPECTED_END;
            break;
        }
        const u8 opcode = code()[m_pc++];
        const JBI_OPCODE_INFO* info = jbi_opcode_info(opcode);
        if (info == nullptr) {
            status = JBI_ILLEGAL_OPCODE;
            break;
        }
        const u32 n_args = jbi_argument_count(opcode);
        // Arguments are four bytes each. An opcode at offset 95 with one argument needs bytes 96
        // to 99, so it fits a code size of 100 but not 99.
        if (static_cast<u64>(m_pc) + 4ull * n_args > code_size()) {
            status = JBI_UNEXPECTED_END;
            break;
        }
        u32 args[3] = {};
        for (u32 i = 0; i < n_args; ++i, m_pc += 4)
            args[i] = jbi_get_be32(code() + m_pc);
        // Too few operands share the status of too many; its text is "Stack error".
        if (m_depth < info->pops) {
            status = JBI_STACK_OVERFLOW;
            break;
        }
        status = execute(opcode, args, &finished, exit_code);
        // A push may have used the spare slot. The depth is judged after the instruction, so one
        // that pops before it pushes can run on a full stack.
        if (status == JBI_SUCCESS && m_depth > JBI_STACK_LIMIT)
            status = JBI_STACK_OVERFLOW;
        if (status != JBI_SUCCESS)
            break;
        if (++m_instruction_count % INSTRUCTIONS_PER_TICK == 0) {
            progress_tick();
            // Tested within the tick, so a stop request can go unseen for up to 100 instructions,
            // plus the time a long scan or wait takes.
            if (m_port.progress().tick_count % TICKS_PER_STOP_CHECK == 0 && m_port.stop_requested()) {
                status = JBI_USER_ABORT;
                break;
            }
        }
    }
    if (status != JBI_SUCCESS && error_address != nullptr)
        *error_address = static_cast<i32>(instruction_start);
    return status;
}

// Turns executed instructions into a percentage and reports it when it rises. With a learned total
// it is the share of ticks done; otherwise it creeps upwards. Neither way goes beyond 99, which
// leaves 100 to the caller.
void JBI_MACHINE::progress_tick()
{
    JBI_PROGRESS& progress = m_port.progress();
    progress.tick_count += 1;
    const i64 ticks = progress.tick_count;
    const i32 last = progress.last_percent;
    i32 next = last;
    // Once the ticks catch up with the total, the total grows by one per tick. Starting from 0 it
    // therefore follows a first run tick by tick and ends at that run's length.
    if (g_tick_total < 1 || g_tick_total <= ticks) {
        g_tick_total += 1;
        // Without a learned total the percentage creeps, ever slower.
        const i64 period = static_cast<i64>(INSTRUCTIONS_PER_TICK) << (last / 10);
        // The step doubles with each ten percent: below 10 percent a percent takes 10 ticks, and
        // at 35 percent it takes 10 << 3, which is 80. At 99 it stops.
        if (last < 99 && ticks % period == 0)
            next = last + 1;
    } else {
        // Multiplied in 64 bits to avoid overflow. Tick 50 of a learned 200 gives 25. As ticks are
        // fewer than the total here, the quotient stays below 100, and a lower value than the last
        // one is not reported.
        const i64 percent = ticks * 100 / g_tick_total;
        if (percent > last)
            next = static_cast<i32>(percent);
    }
    if (next != last) {
        progress.last_percent = next;
        m_port.report_percent(next);
    }
}

// Collects text from several instructions until PRNT posts it. Text past JBI_MESSAGE_LIMIT is
// dropped without an error, and the terminator has a place of its own.
void JBI_MACHINE::append_text(const char* text)
{
    while (*text != '\0' && m_message_length < JBI_MESSAGE_LIMIT)
        m_message[m_message_length++] = *text++;
    m_message[m_message_length] = '\0';
}

// Copies image data on the first write and returns the run's own copy on later ones. Arrays that
// are just read stay in the image.
u8* JBI_MACHINE::writable_bits(VARIABLE& v)
{
    if (!v.allocated()) {
        // The image belongs to the caller; the run writes into a copy of its own.
        const u64 n = bytes_for_bits(v.size);
        if (!try_resize(v.bits, n))
            return nullptr;
        std::copy(v.image_bits, v.image_bits + n, v.bits.begin());
        v.attributes |= JBI_SYMBOL_ALLOCATED;
    }
    return v.bits.data();
}

// The common check for instructions that work on a run of bits. The end is computed in 64 bits, so
// start plus count cannot wrap: in an array of 8 bits, start 6 with count 2 passes and count 3
// fails. An empty slice at the very end passes too. With writable set, the array is made the run's
// own.
i32 JBI_MACHINE::boolean_slice(u32 index, i32 count, i32 start, VARIABLE** out, bool writable)
{
    VARIABLE* v = variable(index);
    if (v == nullptr || !v->is_boolean_array() || count < 0 || start < 0 ||
        static_cast<u64>(start) + static_cast<u64>(count) > v->size)
        return JBI_BOUNDS_ERROR;
    // Done after the bounds check, so a faulty slice does not cost a copy of the array.
    if (writable && writable_bits(*v) == nullptr)
        return JBI_OUT_OF_MEMORY;
    *out = v;
    return JBI_SUCCESS;
}

// Scans up to 32 bits taken from the stack, where the value lies above the count. With capture,
// the bits that came back replace both operands as one number.
i32 JBI_MACHINE::literal_scan(JBI_REGISTER reg, bool capture)
{
    const i32 value = pop();
    const i32 count = pop();
    if (count < 0 || count > 32)
        return JBI_BOUNDS_ERROR;
    u8 data[4];
    jbi_make_dword(data, static_cast<u32>(value));
    if (!capture)
        return m_port.scan(reg, static_cast<u32>(count), data, 0);
    // Starts as zero, so that the bits above count read as 0 in the pushed number: an 8-bit
    // capture cannot leave stray high bits.
    u8 captured[4] = {};
    const i32 status = m_port.scan_capture(reg, static_cast<u32>(count), data, 0, captured, 0);
    if (status == JBI_SUCCESS)
        return push(static_cast<i32>(jbi_get_dword(captured)));
    return status;
}

// Sets the length of a padding without giving bits for it. Just the upper bound is checked here; a
// negative count goes to the port unchanged.
i32 JBI_MACHINE::count_padding(JBI_PADDING which)
{
    const i32 count = pop();
    if (count > static_cast<i32>(JBI_MAX_PADDING_BITS))
        return JBI_BOUNDS_ERROR;
    return m_port.set_padding(which, count, 0, nullptr);
}

i32 JBI_MACHINE::literal_padding(JBI_PADDING which)
{
    const i32 value = pop();
    const i32 count = pop();
    // The value supplies 32 bits in a 4-byte buffer, so a longer padding would read past it.
    if (count > 32)
        return JBI_BOUNDS_ERROR;
    u8 data[4];
    jbi_make_dword(data, static_cast<u32>(value));
    return m_port.set_padding(which, count, 0, data);
}

// Pops the start first because it was pushed last; the program pushes count and then start.
i32 JBI_MACHINE::pop_readable_slice(u32 symbol, i32* count, i32* start, VARIABLE** out)
{
    *start = pop();
    *count = pop();
    return boolean_slice(symbol, *count, *start, out, false);
}

i32 JBI_MACHINE::array_padding(JBI_PADDING which, u32 symbol)
{
    i32 count = 0;
    i32 start = 0;
    VARIABLE* v = nullptr;
    const i32 status = pop_readable_slice(symbol, &count, &start, &v);
    if (status != JBI_SUCCESS)
        return status;
    // The slice can be within the array and still exceed what the port takes as padding, so it has
    // a limit of its own.
    if (count > static_cast<i32>(JBI_MAX_PADDING_BITS))
        return JBI_BOUNDS_ERROR;
    return m_port.set_padding(which, count, static_cast<u32>(start), v->boolean_data());
}

i32 JBI_MACHINE::array_scan(JBI_REGISTER reg, u32 symbol)
{
    i32 count = 0;
    i32 start = 0;
    VARIABLE* v = nullptr;
    const i32 status = pop_readable_slice(symbol, &count, &start, &v);
    if (status != JBI_SUCCESS)
        return status;
    return m_port.scan(reg, static_cast<u32>(count), v->boolean_data(), static_cast<u32>(start));
}

// The operands from the top are the destination start, the source start and the count, which
// applies to both slices.
i32 JBI_MACHINE::array_scan_capture(JBI_REGISTER reg, u32 source, u32 destination)
{
    const i32 destination_start = pop();
    const i32 source_start = pop();
    const i32 count = pop();
    VARIABLE* in = nullptr;
    VARIABLE* out = nullptr;
    i32 status = boolean_slice(source, count, source_start, &in, false);
    if (status == JBI_SUCCESS)
        status = boolean_slice(destination, count, destination_start, &out, true);
    if (status != JBI_SUCCESS)
        return status;
    // The source pointer is fetched after the destination was made writable. If both are the same
    // array, that step may have moved its data from the image into bits, and a pointer taken
    // earlier would read the old copy.
    return m_port.scan_capture(reg, static_cast<u32>(count), in->boolean_data(), static_cast<u32>(source_start),
                               out->bits.data(), static_cast<u32>(destination_start));
}

// Copies a slice between two arrays of the same kind, in order or reversed. Source and destination
// may be the same array.
i32 JBI_MACHINE::copy_array(u32 source, u32 destination, bool reversed)
{
    const i32 destination_start = pop();
    const i32 source_start = pop();
    const i32 count = pop();
    VARIABLE* in = variable(source);
    VARIABLE* out = variable(destination);
    // Mixing integer and Boolean arrays is refused here, since the two branches below treat both
    // arrays as one kind.
    if (in == nullptr || out == nullptr || !in->is_array() || !out->is_array() ||
        in->is_boolean() != out->is_boolean() || count < 0 || source_start < 0 || destination_start < 0 ||
        static_cast<u64>(source_start) + static_cast<u64>(count) > in->size ||
        static_cast<u64>(destination_start) + static_cast<u64>(count) > out->size)
        return JBI_BOUNDS_ERROR;
    const u64 n = static_cast<u64>(count);
    if (in->is_integer_array()) {
        // A copy is taken first so that overlapping slices work. A failed allocation here throws
        // and is caught in jbi_run.
        std::vector<i32> slice(in->integers.begin() + source_start, in->integers.begin() + source_start + count);
        if (reversed)
            std::reverse(slice.begin(), slice.end());
        std::copy(slice.begin(), slice.end(), out->integers.begin() + destination_start);
        return JBI_SUCCESS;
    }
    // Through a copy of the slice, so that the two slices may overlap.
    std::vector<u8> slice;
    if (!try_resize(slice, bytes_for_bits(n)) || writable_bits(*out) == nullptr)
        return JBI_OUT_OF_MEMORY;
    jbi_copy_bits(slice.data(), 0, in->boolean_data(), static_cast<u64>(source_start), n);
    u8* bits = out->bits.data();
    // With n of 4 and reversed set, destination bits 0 to 3 take source bits 3, 2, 1, 0.
    for (u64 i = 0; i < n; ++i)
        jbi_set_bit(bits, static_cast<u64>(destination_start) + i, jbi_get_bit(slice.data(), reversed ? n - 1 - i : i));
    return JBI_SUCCESS;
}

// Pushes 1 if the two slices agree in each bit whose mask bit is 1, else 0. Bits with mask 0 are
// ignored, so an empty slice or a mask of zeros gives 1. The mask start is on top, then the starts
// of b and a, then the count.
i32 JBI_MACHINE::compare_arrays(u32 a, u32 b, u32 mask)
{
    const i32 mask_start = pop();
    const i32 b_start = pop();
    const i32 a_start = pop();
    const i32 count = pop();
    VARIABLE* va = nullptr;
    VARIABLE* vb = nullptr;
    VARIABLE* vm = nullptr;
    i32 status = boolean_slice(a, count, a_start, &va, false);
    if (status == JBI_SUCCESS)
        status = boolean_slice(b, count, b_start, &vb, false);
    if (status == JBI_SUCCESS)
        status = boolean_slice(mask, count, mask_start, &vm, false);
    if (status != JBI_SUCCESS)
        return status;
    bool equal = true;
    // Ends at the first difference. The sums of start and index stay in range because
    // boolean_slice has checked the ends of the slices.
    for (i32 i = 0; i < count && equal; ++i)
        if (jbi_get_bit(vm->boolean_data(), static_cast<u64>(mask_start + i)) &&
            jbi_get_bit(va->boolean_data(), static_cast<u64>(a_start + i)) !=
                jbi_get_bit(vb->boolean_data(), static_cast<u64>(b_start + i)))
            equal = false;
    return push(equal ? 1 : 0);
}

// Spends clock cycles in the wait state, then a time there, then moves to the end state. A count
// of zero skips its part; with both zero the TAP goes straight to the end state, or nothing
// happens when both states are equal.
i32 JBI_MACHINE::wait(u32 wait_state, u32 end_state)
{
    // Both counts are unsigned: a count with bit 31 set is a long wait, not an error.
    const u32 microseconds = static_cast<u32>(pop());
    const u32 cycles = static_cast<u32>(pop());
    if (wait_state >= JBI_TAP_STATE_COUNT || end_state >= JBI_TAP_STATE_COUNT)
        return JBI_BOUNDS_ERROR;
    i32 status = JBI_SUCCESS;
    if (cycles != 0)
        status = m_port.goto_state(wait_state, cycles);
    if (status == JBI_SUCCESS && microseconds != 0) {
        // With cycles given, the TAP is normally in the wait state already. With cycles 0 and
        // microseconds 100, it has yet to go there before the time may count.
        if (m_port.current_state() != wait_state)
            status = m_port.goto_state(wait_state, 0);
        if (status == JBI_SUCCESS)
            status = m_port.flush();
        if (status == JBI_SUCCESS)
            status = m_port.delay(microseconds);
    }
    if (status == JBI_SUCCESS && end_state != wait_state)
        status = m_port.goto_state(end_state, 0);
    return status;
}

// Keeps the low 32 bits, so that arithmetic wraps without signed overflow: 2147483647 + 1 becomes
// -2147483648.
i32 wrap(i64 v) { return static_cast<i32>(static_cast<u32>(static_cast<u64>(v))); }

// Carries out one decoded instruction. Binary operations pop the right operand and overwrite the
// left one in place. The result is a player status; finished and exit_code are set by EXIT and by
// the RET that ends the chain.
i32 JBI_MACHINE::execute(u8 opcode, const u32* args, bool* finished, i32* exit_code)
{
    using OP = JBI_OPCODE;
    switch (static_cast<OP>(opcode)) {
    case OP::NOP: return JBI_SUCCESS;
    case OP::DUP: return push(top());
    case OP::SWP: std::swap(top(), top(1)); return JBI_SUCCESS;
    case OP::ADD: { const i32 b = pop(); top() = wrap(static_cast<i64>(top()) + b); return JBI_SUCCESS; }
    case OP::SUB: { const i32 b = pop(); top() = wrap(static_cast<i64>(top()) - b); return JBI_SUCCESS; }
    case OP::MULT: { const i32 b = pop(); top() = wrap(static_cast<i64>(top()) * b); return JBI_SUCCESS; }
    case OP::DIV:
    case OP::MOD: {
        const i32 b = pop();
        const i32 a = top();
        if (b == 0)
            return JBI_DIVIDE_BY_ZERO;
        // The quotient 2147483648 does not fit in 32 bits, and C++ leaves both the division and
        // the remainder undefined for this pair.
        if (a == INT_MIN && b == -1)
            return JBI_INTEGER_OVERFLOW;
        top() = static_cast<OP>(opcode) == OP::DIV ? a / b : a % b;
        return JBI_SUCCESS;
    }
    case OP::SHL: {
        const i32 b = pop();
        // Shift counts outside 0 to 31 are undefined in C++, so they get the result of shifting
        // all bits out: 0 here, and 0 or -1 by the sign in SHR. For example, -8 shifted right by
        // 40 gives -1.
        top() = (b < 0 || b > 31) ? 0 : static_cast<i32>(static_cast<u32>(top()) << b);
        return JBI_SUCCESS;
    }
    case OP::SHR: {
        const i32 b = pop();
        top() = (b < 0 || b > 31) ? (top() < 0 ? -1 : 0) : (top() >> b);
        return JBI_SUCCESS;
    }
    case OP::NOT: top() = top() == 0; return JBI_SUCCESS;
    case OP::AND: { const i32 b = pop(); top() &= b; return JBI_SUCCESS; }
    case OP::OR: { const i32 b = pop(); top() |= b; return JBI_SUCCESS; }
    case OP::XOR: { const i32 b = pop(); top() ^= b; return JBI_SUCCESS; }
    case OP::INV: top() = ~top(); return JBI_SUCCESS;
    case OP::GT: { const i32 b = pop(); top() = top() > b; return JBI_SUCCESS; }
    case OP::LT: { const i32 b = pop(); top() = top() < b; return JBI_SUCCESS; }
    case OP::EQU: { const i32 b = pop(); top() = top() == b; return JBI_SUCCESS; }
    case OP::POPT: pop(); return JBI_SUCCESS;
    case OP::ABS:
        // The smallest integer has no positive counterpart in 32 bits.
        if (top() == INT_MIN)
            return JBI_INTEGER_OVERFLOW;
        top() = top() < 0 ? -top() : top();
        return JBI_SUCCESS;
    case OP::PSH0: return push(0);
    case OP::RET: {
        // With no call pending, the RET ends a procedure of the action's chain. The next runnable
        // one is entered, or the program ends with exit code 0. Without the format bit there is no
        // chain, so such a RET is a stack error.
        if (m_call_depth == 0) {
            if (!m_format_2)
                return JBI_STACK_OVERFLOW;
            const u8* record = nullptr;
            // Succeeds because enter_procedure has checked this index before storing it.
            procedure_record(m_current_procedure, &record);
            u32 next = JBI_NO_PROCEDURE;
            const i32 status = next_procedure(jbi_get_be32(record + 4), &next);
            if (status != JBI_SUCCESS)
                return status;
            if (next == JBI_NO_PROCEDURE) {
                *exit_code = 0;
                *finished = true;
                return JBI_SUCCESS;
            }
            return enter_procedure(next);
        }
        if (m_depth < 1)
            return JBI_STACK_OVERFLOW;
        const u32 target = static_cast<u32>(pop());
        // Unlike jump, this accepts a target equal to code_size(): a CALL that is the last
        // instruction pushes that address. The loop then reports an unexpected end when it fetches
        // there.
        if (target > code_size())
            return JBI_BOUNDS_ERROR;
        --m_call_depth;
        m_pc = target;
        return JBI_SUCCESS;
    }
    // Compares the low count bits of two numbers under a mask. The operands from the top are
    // count, mask, b and a; the answer takes the place of a.
    case OP::CMPS: {
        const i32 count = pop();
        const i32 mask = pop();
        const i32 b = pop();
        const i32 a = top();
        if (count < 1 || count > 32)
            return JBI_BOUNDS_ERROR;
        // A shift by 32 is undefined, so the full width has a case of its own. A count of 5 gives
        // (1 << 5) - 1, which is 0x1F.
        const u32 low = count == 32 ? 0xFFFFFFFFu : ((1u << count) - 1u);
        top() = ((static_cast<u32>(a ^ b) & static_cast<u32>(mask) & low) == 0) ? 1 : 0;
        return JBI_SUCCESS;
    }
    case OP::PINT: {
        // Holds the longest number, "-2147483648" with 11 characters, and its terminator.
        char text[12];
        jbi_ltoa(text, pop());
        append_text(text);
        return JBI_SUCCESS;
    }
    case OP::PRNT:
        m_port.post_message(m_message);
        // The buffer is emptied after posting, or the next message would begin with the text of
        // this one.
        m_message_length = 0;
        m_message[0] = '\0';
        return JBI_SUCCESS;
    case OP::DSS: return literal_scan(JBI_REGISTER::DR, false);
    case OP::DSSC: return literal_scan(JBI_REGISTER::DR, true);
    case OP::ISS: return literal_scan(JBI_REGISTER::IR, false);
    case OP::ISSC: return literal_scan(JBI_REGISTER::IR, true);
    case OP::VSS:
    case OP::VSSC:
    case OP::VMAP:
    case OP::VS:
    // The vector instructions are recognised but not carried out; a program that uses one ends
    // with this status.
    case OP::VSC: return JBI_VECTOR_MAP_FAILED;
    case OP::DPR: return count_padding(JBI_PADDING::DR_PREAMBLE);
    case OP::DPRL: return literal_padding(JBI_PADDING::DR_PREAMBLE);
    case OP::DPO: return count_padding(JBI_PADDING::DR_POSTAMBLE);
    case OP::DPOL: return literal_padding(JBI_PADDING::DR_POSTAMBLE);
    case OP::IPR: return count_padding(JBI_PADDING::IR_PREAMBLE);
    case OP::IPRL: return literal_padding(JBI_PADDING::IR_PREAMBLE);
    case OP::IPO: return count_padding(JBI_PADDING::IR_POSTAMBLE);
    case OP::IPOL: return literal_padding(JBI_PADDING::IR_POSTAMBLE);
    case OP::PCHR: {
        const i32 c = pop();
        // A character of 0 would cut the message short, and values outside 1 to 127 are not ASCII;
        // both become 127.
        const char text[2] = {static_cast<char>((c <= 0 || c > 127) ? 127 : c), '\0'};
        append_text(text);
        return JBI_SUCCESS;
    }
    case OP::EXIT: {
        const i32 code = pop();
        *exit_code = m_format_2 ? jbi_translate(code) : code;
        *finished = true;
        return JBI_SUCCESS;
    }
    case OP::PSHL: return push(static_cast<i32>(args[0]));
    case OP::PSHV: {
        const VARIABLE* v = variable(args[0]);
        if (v == nullptr || v->is_array())
            return JBI_BOUNDS_ERROR;
        return push(v->value);
    }
    case OP::JMP: return jump(args[0]);
    case OP::JMPZ: return pop() == 0 ? jump(args[0]) : JBI_SUCCESS;
    // The argument is a procedure index in format 2 and a code offset otherwise. Both end up as an
    // offset for jump.
    case OP::CALL: {
        u32 target = args[0];
        if (m_format_2) {
            const u8* record = nullptr;
            if (!procedure_record(args[0], &record))
                return JBI_BOUNDS_ERROR;
            target = jbi_get_be32(record + 9);
        }
        // m_pc is already past the arguments, so this is the address of the instruction after the
        // CALL.
        const i32 status = push(static_cast<i32>(m_pc));
        if (status != JBI_SUCCESS)
            return status;
        ++m_call_depth;
        return jump(target);
    }
    // Closes a counting loop. From the top, the stack holds the step, the limit and the address of
    // the loop's body; they stay there while the loop repeats.
    case OP::NEXT: {
        VARIABLE* v = variable(args[0]);
        if (v == nullptr || v->is_array())
            return JBI_BOUNDS_ERROR;
        const i32 step = top();
        const i32 limit = top(1);
        // Added in 64 bits so that the test sees the true sum: 2147483647 with step 1 exceeds each
        // 32-bit limit and ends the loop, where a wrapped value would repeat it.
        const i64 next = static_cast<i64>(v->value) + step;
        v->value = wrap(next);
        // The sign of the step gives the direction. A loop to limit 9 with step 1 runs with 9 and
        // then leaves the variable at 10.
        const bool again = step >= 0 ? next <= limit : next >= limit;
        if (again)
            return jump(static_cast<u32>(top(2)));
        // The loop is over, so its step, limit and address leave the stack together.
        m_depth -= 3;
        return JBI_SUCCESS;
    }
    case OP::PSTR: {
        const char* text = string_at(args[0]);
        if (text == nullptr)
            return JBI_BOUNDS_ERROR;
        append_text(text);
        return JBI_SUCCESS;
    }
    case OP::SINT:
    case OP::ST:
        if (args[0] >= JBI_TAP_STATE_COUNT)
            return JBI_BOUNDS_ERROR;
        return m_port.goto_state(args[0], 0);
    case OP::ISTP:
    case OP::DSTP:
        if (args[0] >= JBI_TAP_STATE_COUNT)
            return JBI_BOUNDS_ERROR;
        // Moves nothing now; it names the state in which later scans of that register end.
        m_port.set_end_state(static_cast<OP>(opcode) == OP::ISTP ? JBI_REGISTER::IR : JBI_REGISTER::DR, args[0]);
        return JBI_SUCCESS;
    case OP::SWPN:
        // The argument is a distance from the top, so it must stay below the depth. Distance 0
        // would swap the top with itself and is refused.
        if (args[0] < 1 || args[0] >= m_depth)
            return JBI_STACK_OVERFLOW;
        std::swap(top(), top(args[0]));
        return JBI_SUCCESS;
    case OP::DUPN:
        if (args[0] >= m_depth)
            return JBI_STACK_OVERFLOW;
        return push(top(args[0]));
    case OP::POPV: {
        VARIABLE* v = variable(args[0]);
        if (v == nullptr || v->is_array())
            return JBI_BOUNDS_ERROR;
        const i32 value = pop();
        // A Boolean scalar keeps 0 or 1: popping 5 into it stores 1, while an integer scalar
        // stores 5.
        v->value = v->is_boolean() ? (value != 0) : value;
        return JBI_SUCCESS;
    }
    // Writes one element; the value lies above the index. Integer arrays are written directly,
    // whereas a Boolean array may first have to be copied out of the image.
    case OP::POPE: {
        const i32 value = pop();
        const i32 index = pop();
        VARIABLE* v = variable(args[0]);
        if (v == nullptr || !v->is_array() || index < 0 || static_cast<u64>(index) >= v->size)
            return JBI_BOUNDS_ERROR;
        if (v->is_integer_array()) {
            v->integers[static_cast<size_t>(index)] = value;
            return JBI_SUCCESS;
        }
        u8* bits = writable_bits(*v);
        if (bits == nullptr)
            return JBI_OUT_OF_MEMORY;
        jbi_set_bit(bits, static_cast<u64>(index), value != 0);
        return JBI_SUCCESS;
    }
    // Writes the low count bits of a number into a Boolean array, the lowest bit at start. PSHA
    // does the reverse.
    case OP::POPA: {
        const i32 value = pop();
        const i32 start = pop();
        const i32 count = pop();
        VARIABLE* v = nullptr;
        if (count < 1 || count > 32)
            return JBI_BOUNDS_ERROR;
        const i32 status = boolean_slice(args[0], count, start, &v, true);
        if (status != JBI_SUCCESS)
            return status;
        for (i32 i = 0; i < count; ++i)
            jbi_set_bit(v->bits.data(), static_cast<u64>(start + i), ((static_cast<u32>(value) >> i) & 1u) != 0);
        return JBI_SUCCESS;
    }
    case OP::DS: return array_scan(JBI_REGISTER::DR, args[0]);
    case OP::IS: return array_scan(JBI_REGISTER::IR, args[0]);
    case OP::DPRA: return array_padding(JBI_PADDING::DR_PREAMBLE, args[0]);
    case OP::DPOA: return array_padding(JBI_PADDING::DR_POSTAMBLE, args[0]);
    case OP::IPRA: return array_padding(JBI_PADDING::IR_PREAMBLE, args[0]);
    case OP::IPOA: return array_padding(JBI_PADDING::IR_POSTAMBLE, args[0]);
    case OP::EXPT: {
        const char* key = string_at(args[0]);
        if (key == nullptr)
            return JBI_BOUNDS_ERROR;
        return m_port.export_value(key, pop());
    }
    case OP::PSHE: {
        const i32 index = pop();
        const VARIABLE* v = variable(args[0]);
        if (v == nullptr || !v->is_array() || index < 0 || static_cast<u64>(index) >= v->size)
            return JBI_BOUNDS_ERROR;
        if (v->is_integer_array())
            return push(v->integers[static_cast<size_t>(index)]);
        return push(jbi_get_bit(v->boolean_data(), static_cast<u64>(index)) ? 1 : 0);
    }
    case OP::PSHA: {
        const i32 start = pop();
        const i32 count = pop();
        VARIABLE* v = nullptr;
        if (count < 1 || count > 32)
            return JBI_BOUNDS_ERROR;
        const i32 status = boolean_slice(args[0], count, start, &v, false);
        if (status != JBI_SUCCESS)
            return status;
        // The bit at start becomes bit 0: with count 3, array bits 1, 0, 1 from start on give 1 +
        // 4 = 5. Bits above count stay 0.
        u32 value = 0;
        for (i32 i = 0; i < count; ++i)
            value |= static_cast<u32>(jbi_get_bit(v->boolean_data(), static_cast<u64>(start + i))) << i;
        return push(static_cast<i32>(value));
    }
    // Changes an array's size while the run goes on and keeps the elements that fit. The size is
    // stored at the very end, as the steps before still need the old one.
    case OP::DYNA: {
        const i32 size = pop();
        VARIABLE* v = variable(args[0]);
        if (v == nullptr || !v->is_array() || size < 0)
            return JBI_BOUNDS_ERROR;
        if (v->is_integer_array()) {
            if (static_cast<u64>(size) > JBI_MAX_INTEGER_ARRAY_ELEMENTS || !try_resize(v->integers, static_cast<u64>(size)))
                return JBI_OUT_OF_MEMORY;
        } else {
            // The array must be the run's own before the resize: writable_bits copies by the old
            // size, and a resize alone would lose the image's data.
            if (static_cast<u64>(size) > JBI_MAX_BOOLEAN_ARRAY_BITS || writable_bits(*v) == nullptr ||
                !try_resize(v->bits, bytes_for_bits(static_cast<u64>(size))))
                return JBI_OUT_OF_MEMORY;
            // Bits past the old size read as 0.
            for (u64 i = v->size; i < static_cast<u64>(size) && i < v->bits.size() * 8; ++i)
                jbi_set_bit(v->bits.data(), i, false);
        }
        v->size = static_cast<u64>(size);
        return JBI_SUCCESS;
    }
    case OP::EXPV: {
        // Both ends are indexes of existing bits, so each must be below the size, and either may
        // be the larger one; they go to the port as given.
        const i32 right = pop();
        const i32 left = pop();
        const VARIABLE* v = variable(args[0]);
        if (v == nullptr || !v->is_boolean_array() || left < 0 || right < 0 || static_cast<u64>(left) >= v->size ||
            static_cast<u64>(right) >= v->size)
            return JBI_BOUNDS_ERROR;
        m_port.export_array(v->name, v->boolean_data(), right, left, m_export_user);
        return JBI_SUCCESS;
    }
    case OP::COPY: return copy_array(args[0], args[1], false);
    case OP::REVA: return copy_array(args[0], args[1], true);
    case OP::DSC: return array_scan_capture(JBI_REGISTER::DR, args[0], args[1]);
    case OP::ISC: return array_scan_capture(JBI_REGISTER::IR, args[0], args[1]);
    case OP::WAIT: return wait(args[0], args[1]);
    case OP::CMPA: return compare_arrays(args[0], args[1], args[2]);
    }
    return JBI_ILLEGAL_OPCODE;
}

}  // namespace

i32 jbi_run(JBI_PORT& port, const u8* image, u32 size, const char* action, const char* const* init_list,
            i32* error_address, i32* exit_code, void* export_user)
{
    // The machine writes the exit code without testing the pointer, so a caller that passes null
    // gets this local in its place.
    i32 ignored_exit = 0;
    JBI_MACHINE machine(port, image, size, export_user);
    try {
        return machine.run(action, init_list, error_address, exit_code != nullptr ? exit_code : &ignored_exit);
    } catch (const std::bad_alloc&) {
        return JBI_OUT_OF_MEMORY;
    }
}

i32 jbi_get_tick_total() { return g_tick_total; }
// Lets a caller put back the total learned for a certain action before running it. A value below 1
// makes the next run learn anew.
void jbi_set_tick_total(i32 total) { g_tick_total = total; }
i32 jbi_translate_exit_code(i32 code) { return jbi_translate(code); }
