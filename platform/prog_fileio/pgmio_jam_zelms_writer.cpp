/*
 * Generates the assembler text and data arrays of a ZELMS chain's program. The EMITTER first
 * checks the chain, then writes each active device's arrays followed by its procedures, which
 * refer to those arrays by symbol, and last the chain-wide procedures and actions that call them.
 * Text collects in three buffers, data, actions and code, that are joined in this order. Which
 * devices a step works on is settled while the text is made: the program has one CALL per chosen
 * device and no test of its own.
 */
#include "prog_fileio/pgmio_jam_zelms_writer.h"

#include "prog_fileio/jbi_assembler.h"
#include "prog_fileio/pgm_chain_element.h"

#include <algorithm>
#include <sstream>
#include <string_view>

namespace {

constexpr u32 WORD_BITS = 16;
constexpr u32 IDCODE_BITS = 32;
// The info row's security word is word 1, so every row register holds two words.
constexpr u32 MIN_REGISTER_WORDS = 2;
constexpr u32 SECURITY_WORD = 1;
constexpr u32 PGM_OP_CHECKSUM = 0x20;

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Builds one program. It keeps references to the chain and the blob map, so both must outlive it,
// and its buffers only grow, so program() is meant to run once, after check() has passed.
class EMITTER {
public:
    EMITTER(const PGMIO_ZELMS_JAM_CHAIN& chain, std::map<std::string, std::vector<u8>>& blobs)
        : m_chain(chain), m_blobs(blobs)
    {
    }

    // Makes sure of what program() takes for granted; nothing is tested again there.
    bool check(std::string* error) const
    {
        bool any = false;
        for (u32 p = 0; p < m_chain.devices.size(); ++p) {
            const PGMIO_ZELMS_JAM_DEVICE& d = m_chain.devices[p];
            // Tested for placeholders as well, since their lengths go into the paddings of every
            // active device. The limit of 32 matches the instruction codes, which are 32-bit
            // values.
            if (d.ir_length == 0 || d.ir_length > 32) {
                *error = "device " + std::to_string(p + 1) + " has an instruction register of " +
                         std::to_string(d.ir_length) + " bits";
                return false;
            }
            if (d.bypass)
                continue;
            any = true;
            for (u32 r = 0; r < d.rows.size(); ++r) {
                const PGMIO_ZELMS_JAM_ROW& row = d.rows[r];
                // An empty mask stands for "every bit counts". Any other must have one entry per
                // data word, because device_data reads it with the index of the word.
                const auto fits = [&](const std::vector<u16>& mask) {
                    return mask.empty() || mask.size() == row.words.size();
                };
                if (!fits(row.verify_mask) || !fits(row.blank_mask)) {
                    *error = "row " + std::to_string(r) + " of device " + std::to_string(p + 1) +
                             " has masks of another length than its data";
                    return false;
                }
            }
        }
        if (!any) {
            *error = "the chain has no ZELMS device to work on";
            return false;
        }
        // The position is compared with the device count before it is used as an index.
        if (m_chain.examine &&
            (m_chain.examined_position >= m_chain.devices.size() || m_chain.devices[m_chain.examined_position].bypass)) {
            *error = "the examined position " + std::to_string(m_chain.examined_position + 1) +
                     " holds no ZELMS device";
            return false;
        }
        return true;
    }

    std::string program()
    {
        u32 widest = 0;
        for (u32 p = 0; p < m_chain.devices.size(); ++p)
            if (!m_chain.devices[p].bypass) {
                // ROW and ROW_TDI are shared by all devices, so they take the widest row register:
                // strides of 64 and 128 bits make them 128 bits long.
                widest = std::max(widest, PGMIO_JAM_ZELMS_WRITER::row_stride(m_chain.devices[p]));
                // Must come before device_procedures, which looks up the array symbols recorded
                // here.
                device_data(p);
                device_procedures(p);
            }
        m_data << ".integer I\n.integer J\n.integer SUM\n";
        m_data << ".boolean_array ROW " << widest << "\n.boolean_array ROW_TDI " << widest << '\n';
        if (m_chain.examine) {
            const PGMIO_ZELMS_JAM_DEVICE& d = m_chain.devices[m_chain.examined_position];
            // Room for all rows of the examined device, one stride each. A device without rows
            // still gets 1 bit, so that the array is never declared empty.
            m_data << ".boolean_array EXAMINED "
                   << std::max<u64>(1, static_cast<u64>(PGMIO_JAM_ZELMS_WRITER::row_stride(d)) * d.rows.size()) << '\n';
        }
        actions();

        // The parts are joined from their buffers, not copied out of them first.
        constexpr std::string_view head =
            ".format 2\n.note CREATOR \"dorv programming engine\"\n.note DEVICE_FAMILY \"ZELMS\"\n";
        std::string out;
        out.reserve(head.size() + m_data.view().size() + m_actions.view().size() + m_code.view().size());
        out.append(head).append(m_data.view()).append(m_actions.view()).append(m_code.view());
        return out;
    }

private:
    std::string name(u32 p, const char* what) const { return "D" + std::to_string(p + 1) + "_" + what; }
    // Throws for an array that device_data has not recorded for this position.
    const std::string& array(u32 p, const char* what) const { return m_arrays.at({p, what}); }

    void line(const std::string& text) { m_code << "    " << text << '\n'; }
    void push(u64 value) { m_code << "    PSHL " << value << '\n'; }
    // Loads an instruction into one device. The scan covers only that device's register, so its
    // SELECT must have set the paddings for the rest of the chain.
    void ir(const PGMIO_ZELMS_JAM_DEVICE& d, u32 instruction)
    {
        push(d.ir_length);
        push(instruction);
        line("ISS");
    }
    void wait_us(u32 us)
    {
        // No pulse time, no WAIT at all.
        if (us == 0)
            return;
        push(0);
        push(us);
        line("WAIT IDLE IDLE");
    }
    // Opens a loop of I over the device's rows; close_loop ends it.
    void open_loop(const std::string& label, u32 rows, const char* variable = "I")
    {
        // NEXT finds the loop's label, last value and step on the stack, so the body must leave
        // the stack as it found it. 4 rows push a last value of 3 and run for 0 to 3. At least one
        // row is needed, as 0 - 1 would wrap; callers test for that first.
        push(0);
        line(std::string("POPV ") + variable);
        line("PSHL " + label);
        push(rows - 1);
        push(1);
        m_code << label << ":\n";
    }
    void close_loop(const char* variable = "I") { line(std::string("NEXT ") + variable); }
    // Pushes the first bit of row I in the device's arrays.
    void push_row_start(u32 stride)
    {
        line("PSHV I");
        push(stride);
        line("MULT");
    }

    void device_data(u32 p)
    {
        const PGMIO_ZELMS_JAM_DEVICE& d = m_chain.devices[p];
        const u32 stride = PGMIO_JAM_ZELMS_WRITER::row_stride(d);
        // At least 1 bit, so that a device without rows still has arrays to declare.
        const u64 bits = std::max<u64>(1, static_cast<u64>(stride) * d.rows.size());
        // The arrays are made in buffers kept from device to device: a device whose
        // arrays were written before costs no memory of its own, and a new array takes
        // its buffer along rather than a copy.
        std::vector<u8>& data = m_scratch[0];
        std::vector<u8>& verify = m_scratch[1];
        std::vector<u8>& blank = m_scratch[2];
        std::vector<u8>& secure = m_scratch[3];
        // Starts out erased with masks of 0. A row with fewer words than the stride holds keeps
        // these values in its tail, which is therefore shifted as ones and never compared.
        data.assign((bits + 7) / 8, 0xFF);
        verify.assign((bits + 7) / 8, 0);
        blank.assign((bits + 7) / 8, 0);
        // Rows and words start on byte boundaries (the stride is a multiple of 16).
        const auto put_word = [](std::vector<u8>& bits, u64 first_bit, u16 word) {
            // Low byte first, so bit 0 of the word is also the first of its 16 bits in the array.
            bits[first_bit / 8] = static_cast<u8>(word);
            bits[first_bit / 8 + 1] = static_cast<u8>(word >> 8);
        };
        for (u32 r = 0; r < d.rows.size(); ++r) {
            const PGMIO_ZELMS_JAM_ROW& row = d.rows[r];
            for (u32 k = 0; k < row.words.size(); ++k) {
                const u16 v_mask = row.verify_mask.empty() ? 0xFFFF : row.verify_mask[k];
                const u16 b_mask = row.blank_mask.empty() ? 0xFFFF : row.blank_mask[k];
                // Row 2 at a stride of 64, word 1: 2 * 64 + 16 = bit 144, which is byte 18.
                const u64 first_bit = static_cast<u64>(r) * stride + k * WORD_BITS;
                // Bits outside the verify mask stay erased.
                put_word(data, first_bit, static_cast<u16>(row.words[k] | ~v_mask));
                put_word(verify, first_bit, v_mask);
                put_word(blank, first_bit, b_mask);
            }
        }
        // A row of ones with a single 0 for the secure bit: bit 16 of the register, so byte 2
        // becomes 0xFE.
        secure.assign((stride + 7) / 8, 0xFF);
        const u32 secure_bit = SECURITY_WORD * WORD_BITS;  // bit 0 of the security word
        static_assert(PGMIO_JAM_ZELMS_WRITER::SECURITY_BIT == 1, "the secure bit is bit 0 of its word");
        secure[secure_bit / 8] = static_cast<u8>(secure[secure_bit / 8] & ~(1u << (secure_bit % 8)));

        // Devices of one kind share their masks, and devices given the same file their
        // data: an array of the same contents is written once.
        // The arrays already written are compared in place: no copy of them is kept.
        const auto blob = [&](const char* what, std::vector<u8>& bytes, u64 n_bits) {
            // The bit counts must agree as well as the bytes, since arrays of different lengths
            // can fill the same bytes. Sharing works across roles too: when every bit counts in
            // both masks, VMASK and BMASK are one array.
            for (const auto& [written_bits, symbol] : m_written)
                if (written_bits == n_bits && m_blobs.at(symbol) == bytes) {
                    m_arrays[{p, what}] = symbol;
                    return;
                }
            // The map was empty at the start and only gains entries, so its size gives an unused
            // number.
            const std::string symbol = "ARRAY_" + std::to_string(m_blobs.size() + 1);
            m_data << ".boolean_array " << symbol << ' ' << n_bits << " = @" << symbol << '\n';
            // Leaves the scratch buffer without its contents; the next device's assign fills it
            // anew.
            m_blobs[symbol] = std::move(bytes);
            m_written.emplace_back(n_bits, symbol);
            m_arrays[{p, what}] = symbol;
        };
        blob("DATA", data, bits);
        blob("VMASK", verify, bits);
        blob("BMASK", blank, bits);
        blob("SECURE", secure, stride);
    }

    // Writes the procedures of device p. All but the EXAMINE one exist for every active device,
    // even when they have no rows to handle, because the chain-wide procedures call them by name.
    void device_procedures(u32 p)
    {
        const PGMIO_ZELMS_JAM_DEVICE& d = m_chain.devices[p];
        const PGMIO_ZELMS_JAM_INSTRUCTIONS& ins = d.instructions;
        const u32 stride = PGMIO_JAM_ZELMS_WRITER::row_stride(d);
        const u32 rows = static_cast<u32>(d.rows.size());
        const std::string number = std::to_string(p + 1);

        // Paddings: what is shifted first reaches the devices nearer TDO.
        u32 ir_before = 0;
        u32 ir_after = 0;
        // With register lengths 10, 10 and 8, device 1 (counted from 0) has 10 bits before it and
        // 8 after it.
        for (u32 q = 0; q < m_chain.devices.size(); ++q)
            (q < p ? ir_before : ir_after) += q == p ? 0 : m_chain.devices[q].ir_length;
        // In data scans every other device counts as one bit, so the paddings are numbers of
        // devices: for the middle one of three, 1 on each side.
        const u64 dr_after = m_chain.devices.size() - p - 1;
        // The paddings stay in force until another SELECT changes them, so a procedure that scans
        // has to call this one first or be called after it.
        m_code << ".procedure " << name(p, "SELECT") << '\n';
        push(ir_after);
        line("IPR");
        push(ir_before);
        line("IPO");
        push(dr_after);
        line("DPR");
        push(p);
        line("DPO");
        line("RET");

        m_code << ".procedure " << name(p, "CHECK_ID") << '\n';
        line("CALL " + name(p, "SELECT"));
        ir(d, ins.idcode);
        // Shifts in 32 zeros and leaves the captured bits on the stack as a number.
        push(IDCODE_BITS);
        push(0);
        line("DSSC");
        // Both sides are masked, so ID bits outside the mask may differ without refusing the
        // device.
        push(d.idcode_mask);
        line("AND");
        push(d.idcode & d.idcode_mask);
        line("EQU");
        line("JMPZ " + name(p, "bad_id"));
        line("RET");
        m_code << name(p, "bad_id") << ":\n";
        line(quoted_print("Unexpected ID code on device " + number));
        line("PRNT");
        // No LEAVE is needed here: all ID checks run before the first device enters ISP.
        push(PGMIO_JAM_ZELMS_WRITER::EXIT_UNRECOGNIZED_DEVICE);
        line("EXIT");

        m_code << ".procedure " << name(p, "ENTER") << '\n';
        line("CALL " + name(p, "SELECT"));
        ir(d, ins.isp_enable);
        line("RET");

        m_code << ".procedure " << name(p, "LEAVE") << '\n';
        line("CALL " + name(p, "SELECT"));
        ir(d, ins.isp_exit);
        line("RET");

        m_code << ".procedure " << name(p, "FIRST_ROW") << '\n';
        // Sets row address 0. It doesn't call SELECT, so the caller must have done it. The row
        // loops send no further address: they rely on the device moving on by one row after each
        // data scan.
        ir(d, ins.address);
        push(PGMIO_JAM_ZELMS_WRITER::ROW_ADDRESS_BITS);
        push(0);
        line("DSS");
        line("RET");

        // The pulse lasts until the next instruction is loaded.
        m_code << ".procedure " << name(p, "ERASE") << '\n';
        line("CALL " + name(p, "SELECT"));
        ir(d, ins.erase);
        wait_us(d.erase_us);
        line("RET");

        m_code << ".procedure " << name(p, "PROGRAM") << '\n';
        // Without rows the procedure is just a RET, and open_loop is never given 0.
        if (rows > 0) {
            line("CALL " + name(p, "SELECT"));
            line("CALL " + name(p, "FIRST_ROW"));
            ir(d, ins.program);
            open_loop(name(p, "program_row"), rows);
            // Shifts one whole row out of the data array, then waits the pulse time before the
            // next row is shifted.
            push(stride);
            push_row_start(stride);
            line("DS " + array(p, "DATA"));
            wait_us(d.program_us);
            close_loop();
        }
        line("RET");

        compare_procedure(p, "VERIFY", "VMASK", "Verify failed on device ", PGMIO_JAM_ZELMS_WRITER::EXIT_VERIFY);
        compare_procedure(p, "BLANK", "BMASK", "Blank check failed on device ",
                          PGMIO_JAM_ZELMS_WRITER::EXIT_BLANK_CHECK);

        m_code << ".procedure " << name(p, "CHECKSUM") << '\n';
        // Cleared for each device, since SUM is shared by all of them.
        push(0);
        line("POPV SUM");
        if (rows > 0) {
            line("CALL " + name(p, "SELECT"));
            line("CALL " + name(p, "FIRST_ROW"));
            ir(d, ins.read);
            open_loop(name(p, "checksum_row"), rows);
            // Bit count and the two start indexes, as ROW_TDI and ROW are both used from bit 0.
            push(stride);
            push(0);
            push(0);
            line("DSC ROW_TDI ROW");
            // The row is added up word by word: a stride of 64 runs J from 0 to 3.
            open_loop(name(p, "checksum_word"), stride / WORD_BITS, "J");
            // Adds the 16 bits of ROW that start at J * 16; J = 2 reads bits 32 to 47. No mask is
            // applied, so the sum takes the bits as they were read.
            line("PSHV SUM");
            push(WORD_BITS);
            line("PSHV J");
            push(WORD_BITS);
            line("MULT");
            line("PSHA ROW");
            line("ADD");
            line("POPV SUM");
            close_loop("J");
            close_loop();
        }
        line(quoted_print("Checksum of device " + number + ": "));
        line("PSHV SUM");
        line("PINT");
        line("PRNT");
        line("PSHV SUM");
        line("EXPT \"CHECKSUM\"");
        line("RET");

        m_code << ".procedure " << name(p, "SECURE") << '\n';
        line("CALL " + name(p, "SELECT"));
        // Goes straight to the info row instead of through FIRST_ROW, and programs just that one
        // register.
        ir(d, ins.address);
        push(PGMIO_JAM_ZELMS_WRITER::ROW_ADDRESS_BITS);
        push(PGMIO_JAM_ZELMS_WRITER::INFO_ROW);
        line("DSS");
        ir(d, ins.program);
        push(stride);
        push(0);
        line("DS " + array(p, "SECURE"));
        wait_us(d.program_us);
        line("RET");

        // Written for the examined device alone, as EXAMINED has the size of its rows.
        if (m_chain.examine && m_chain.examined_position == p) {
            m_code << ".procedure " << name(p, "EXAMINE") << '\n';
            if (rows > 0) {
                line("CALL " + name(p, "SELECT"));
                line("CALL " + name(p, "FIRST_ROW"));
                ir(d, ins.read);
                open_loop(name(p, "examine_row"), rows);
                push(stride);
                // ROW_TDI is used from bit 0 each time, while the captured bits go to the row's
                // own place: row 2 at a stride of 32 lands at bit 64.
                push(0);
                push_row_start(stride);
                line("DSC ROW_TDI EXAMINED");
                close_loop();
            }
            line("RET");
        }
    }

    static std::string quoted_print(const std::string& text) { return "PSTR " + quoted(text); }

    // Reads every row and compares it with the device's data under a mask: the data
    // under the verify mask, ones under the blank mask.
    void compare_procedure(u32 p, const char* what, const char* mask, const std::string& failure, i32 exit_code)
    {
        const PGMIO_ZELMS_JAM_DEVICE& d = m_chain.devices[p];
        const u32 stride = PGMIO_JAM_ZELMS_WRITER::row_stride(d);
        const u32 rows = static_cast<u32>(d.rows.size());
        // Compared as a string: the parameter is a pointer, and == on it would compare addresses.
        const bool blank = std::string(mask) == "BMASK";
        m_code << ".procedure " << name(p, what) << '\n';
        if (rows > 0) {
            line("CALL " + name(p, "SELECT"));
            line("CALL " + name(p, "FIRST_ROW"));
            ir(d, d.instructions.read);
            const std::string label = name(p, what) + "_row";
            open_loop(label, rows);
            push(stride);
            push(0);
            push(0);
            line("DSC ROW_TDI ROW");
            push(stride);
            push(0);
            push_row_start(stride);
            line("DUP");
            // For a blank check the mask is also the reference: a mask bit of 1 expects a 1, the
            // erased state, and a bit of 0 is ignored.
            line("CMPA ROW " + array(p, blank ? mask : "DATA") + ' ' + array(p, mask));
            line("JMPZ " + label + "_failed");
            close_loop();
            line("RET");
            m_code << label << "_failed:\n";
            line(quoted_print(failure + std::to_string(p + 1) + " at row "));
            line("PSHV I");
            line("PINT");
            line("PRNT");
            // EXIT ends the program on the spot, so every active device is taken out of ISP before
            // it.
            line("CALL LEAVE_ALL");
            push(static_cast<u64>(exit_code));
            line("EXIT");
        } else {
            line("RET");
        }
    }

    // Writes a CALL of the named procedure for each active device that pick accepts, in chain
    // order. If none is accepted nothing is written and the step does nothing.
    template <typename PICK>
    void calls(const char* what, PICK pick)
    {
        for (u32 p = 0; p < m_chain.devices.size(); ++p)
            if (!m_chain.devices[p].bypass && pick(m_chain.devices[p]))
                line("CALL " + name(p, what));
    }

    // A procedure that enters ISP on every active device (after their ID checks),
    // runs the given step on the chosen devices and leaves ISP.
    template <typename PICK>
    void whole_run(const std::string& procedure, const char* what, PICK pick)
    {
        // Writes no RET: the caller adds it, which lets E_RUN export its array first.
        m_code << ".procedure " << procedure << '\n';
        // All ID checks come before the first ENTER, so a wrong device stops the run while the
        // whole chain is still out of ISP.
        calls("CHECK_ID", [](const PGMIO_ZELMS_JAM_DEVICE&) { return true; });
        calls("ENTER", [](const PGMIO_ZELMS_JAM_DEVICE&) { return true; });
        calls(what, pick);
        line("CALL LEAVE_ALL");
    }

    // One step of the PROGRAM action. It works between P_START and P_END and so neither enters nor
    // leaves ISP. A device must have all the bits in needs: one with a blank check but no
    // programming is left out of DO_BLANKCHECK and handled by the BLANKCHECK action instead.
    void step(const char* procedure, const char* attribute, const char* what, u32 needs)
    {
        m_code << ".procedure " << procedure << ' ' << attribute << '\n';
        calls(what, [&](const PGMIO_ZELMS_JAM_DEVICE& d) { return (d.operation_mask & needs) == needs; });
        line("RET");
    }

    void actions()
    {
        const auto has = [](u32 bits) {
            return [bits](const PGMIO_ZELMS_JAM_DEVICE& d) { return (d.operation_mask & bits) != 0; };
        };
        // The order listed is the order run: the secure bit is programmed only after the rows have
        // been verified. P_START and P_END carry no "optional" or "recommended" attribute, so they
        // can't be deselected like the steps between them.
        m_actions << ".action PROGRAM P_START DO_ERASE DO_BLANKCHECK DO_PROGRAM DO_VERIFY DO_SECURE P_END\n"
                  << ".action VERIFY V_RUN\n.action BLANKCHECK B_RUN\n.action READ_CHECKSUM C_RUN\n";
        if (m_chain.examine)
            m_actions << ".action EXAMINE E_RUN\n";

        // Called at the end of every run and also by the failure paths of the compare procedures.
        m_code << ".procedure LEAVE_ALL\n";
        calls("LEAVE", [](const PGMIO_ZELMS_JAM_DEVICE&) { return true; });
        line("RET");

        m_code << ".procedure P_START\n";
        calls("CHECK_ID", [](const PGMIO_ZELMS_JAM_DEVICE&) { return true; });
        calls("ENTER", [](const PGMIO_ZELMS_JAM_DEVICE&) { return true; });
        line("RET");
        step("DO_ERASE", "recommended", "ERASE", PGM_OP_PROGRAM);
        step("DO_BLANKCHECK", "optional", "BLANK", PGM_OP_PROGRAM | PGM_OP_BLANK_CHECK);
        step("DO_PROGRAM", "recommended", "PROGRAM", PGM_OP_PROGRAM);
        step("DO_VERIFY", "optional", "VERIFY", PGM_OP_VERIFY);
        step("DO_SECURE", "optional", "SECURE", PGM_OP_PROGRAM | PGM_OP_SECURE);
        m_code << ".procedure P_END\n";
        line("CALL LEAVE_ALL");
        line("RET");

        whole_run("V_RUN", "VERIFY", has(PGM_OP_VERIFY));
        line("RET");
        // With the flag set, each active device is checked, whatever its operation mask says.
        const bool all = m_chain.blank_check;
        whole_run("B_RUN", "BLANK", [&](const PGMIO_ZELMS_JAM_DEVICE& d) {
            return all || (d.operation_mask & PGM_OP_BLANK_CHECK) != 0;
        });
        line("RET");
        whole_run("C_RUN", "CHECKSUM", has(PGM_OP_CHECKSUM));
        line("RET");
        if (m_chain.examine) {
            const u32 e = m_chain.examined_position;
            const PGMIO_ZELMS_JAM_DEVICE& d = m_chain.devices[e];
            // Picks by address, not by contents, so a second device with equal data is not
            // examined as well.
            whole_run("E_RUN", "EXAMINE", [&](const PGMIO_ZELMS_JAM_DEVICE& x) { return &x == &d; });
            // The array goes out once ISP mode is left.
            const u64 bits = std::max<u64>(1, static_cast<u64>(PGMIO_JAM_ZELMS_WRITER::row_stride(d)) * d.rows.size());
            // The index range runs from the last bit down to 0: 4 rows of 32 bits export 127 to 0.
            push(bits - 1);
            push(0);
            line("EXPV EXAMINED");
            line("RET");
        }
    }

    const PGMIO_ZELMS_JAM_CHAIN& m_chain;
    std::map<std::string, std::vector<u8>>& m_blobs;
    // Bit count and symbol of each array written so far, searched by device_data for one to share.
    std::vector<std::pair<u64, std::string>> m_written;
    // Buffers for data, verify mask, blank mask and secure row, in this order.
    std::vector<u8> m_scratch[4];
    // From device position and role, such as "DATA", to the symbol of its array, which other
    // devices or roles may use too.
    std::map<std::pair<u32, std::string>, std::string> m_arrays;
    std::ostringstream m_data;
    std::ostringstream m_actions;
    std::ostringstream m_code;
};

}  // namespace

u32 PGMIO_JAM_ZELMS_WRITER::row_stride(const PGMIO_ZELMS_JAM_DEVICE& device)
{
    size_t words = MIN_REGISTER_WORDS;
    for (const PGMIO_ZELMS_JAM_ROW& row : device.rows)
        words = std::max(words, row.words.size());
    return static_cast<u32>(words * WORD_BITS);
}

bool PGMIO_JAM_ZELMS_WRITER::to_assembly(const PGMIO_ZELMS_JAM_CHAIN& chain, std::string* program,
                                         std::map<std::string, std::vector<u8>>* blobs, std::string* error)
{
    // The symbols are numbered by the size of this map, so it has to start empty. When the check
    // fails it stays empty and the program text is left untouched.
    blobs->clear();
    EMITTER emitter(chain, *blobs);
    if (!emitter.check(error))
        return false;
    *program = emitter.program();
    return true;
}

bool PGMIO_JAM_ZELMS_WRITER::to_image(const PGMIO_ZELMS_JAM_CHAIN& chain, std::vector<u8>* image, std::string* error)
{
    // Text and arrays live only until the image is made. The reason for a failure comes from the
    // chain check or from the assembler.
    std::string program;
    JBC_BLOBS blobs;
    if (!to_assembly(chain, &program, &blobs, error))
        return false;
    return jbc_try_assemble(program, blobs, image, error);
}
