#pragma once
// The soft-processor flash programmer: programs, verifies, erases and examines a
// flash that hangs on the bus of a soft processor inside an FPGA of the chain. It
// reaches the board only through the debug-hub library (sld_): it opens the hub of
// the FPGA, the processor's debug node (maker 110, node 36, the processor's
// instance), stops the processor, loads its own flash-programmer image into the
// processor's RAM (lumo2_program_image.h), runs it and drives identify, erase,
// program, verify and read through a mailbox in RAM, with the data in two buffers:
// the next block is written while the flash is busy with the one before, and the
// mailbox status is read once per block (more only while the flash stays busy).
// On every way out the processor runs its own program again, the node is unlocked
// and closed and the hub closed.
//
// Use: common_init, process_file_input (program or verify), arguments_parser,
// execute. Failures post one message of the library (ids 214001 and up) and give
// the return code below.
#include "base_types/base_types.h"
#include "prog_softcpu/lumo2_flash_image.h"

#include <atomic>
#include <string>

class LUMO2_PROGRAMMER_ENGINE {
public:
    // Return codes of execute.
    enum RETURN_CODE : int {
        LUMO2_OK = 0,
        LUMO2_BAD_ARGUMENTS = 1,        // arguments refused, not parsed, or no operation
        LUMO2_NO_HARDWARE = 2,          // no hardware of the cable text, or no such device
        LUMO2_NO_PROCESSOR = 3,         // no hub, or no debug node of that processor
        LUMO2_JTAG_ERROR = 4,           // a debug-hub or JTAG client error
        LUMO2_PROCESSOR_DID_NOT_STOP = 5,
        LUMO2_IMAGE_REJECTED = 6,       // the processor did not run the flash programmer
        LUMO2_WRONG_FLASH = 7,          // no flash of the kind, another ID, image past its end
        LUMO2_FLASH_FAILED = 8,         // erase or program failed, or the flash stayed busy
        LUMO2_VERIFY_FAILED = 9,
        LUMO2_FILE_ERROR = 10,          // the examine output could not be written
        LUMO2_CANCELED = 11,            // the stop flag was set
    };

    using PROGRESS = void (*)(void* context, u32 percent);

    LUMO2_PROGRAMMER_ENGINE();
    ~LUMO2_PROGRAMMER_ENGINE();
    LUMO2_PROGRAMMER_ENGINE(const LUMO2_PROGRAMMER_ENGINE&) = delete;
    LUMO2_PROGRAMMER_ENGINE& operator=(const LUMO2_PROGRAMMER_ENGINE&) = delete;

    // The owner's stop flag (polled between blocks and while waiting; may be null) and
    // its progress (percent of the whole run; may be null).
    void set_stop_flag(const std::atomic<bool>* stop) { m_stop = stop; }
    void set_progress(PROGRESS progress, void* context)
    {
        m_progress = progress;
        m_progress_context = context;
    }

    // Forgets the arguments and the input of the previous run.
    void common_init();
    // Reads the flash image to program or verify against (lumo2_flash_image_format.md);
    // false, with the library's message, for a file the format refuses.
    bool process_file_input(const char* path);
    // Takes the run's arguments. False, with the library's message, for a value it does
    // not know (every reserved argument must have the value shown).
    //  cable: the hardware: its name, optionally followed by " on <server>" and
    //         " [<port>]";
    //  file: program/verify: the image file (the input comes from process_file_input);
    //        examine: the file to write; empty or null with neither (erase only);
    //        examine is asked when the file is given and is not the input read;
    //  reserved_text: null;
    //  processor: the instance of the processor's debug node;
    //  flash_index: which flash of the kind on the processor's bus: 0 (the only one);
    //  r6..r9: 0; r10: -1; r11, r12: 0;
    //  device: the 1-based position of the FPGA in the chain (dummy positions left out);
    //  reserved_value: 0;
    //  b15, b16: false;
    //  serial_flash: true for an SPI NOR flash (serial configuration devices), false
    //        for a CFI parallel flash;
    //  b18..b21: false;
    //  erase, program, verify: the operations (program erases the blocks it writes;
    //        erase alone erases the whole flash);
    //  restore_processor: true (the processor runs its own program at the end);
    //  b26..b34: false;
    //  check_flash_id: true (the flash's ID must be the image's unless the image says 0);
    //  b36: false.
    bool arguments_parser(const char* cable, const char* file, const char* reserved_text, u32 processor,
                          u32 flash_index, int r6, int r7, int r8, int r9, int r10, int r11, int r12, u32 device,
                          u32 reserved_value, bool b15, bool b16, bool serial_flash, bool b18, bool b19, bool b20,
                          bool b21, bool erase, bool program, bool verify, bool restore_processor, bool b26, bool b27,
                          bool b28, bool b29, bool b30, bool b31, bool b32, bool b33, bool b34, bool check_flash_id,
                          bool b36);
    // Runs the operations; a RETURN_CODE.
    int execute();

    // ---- what the last run did (tests and benchmarks) ----
    struct STATISTICS {
        u64 flushes = 0;        // queued node traffic run (round trips)
        u64 status_reads = 0;   // mailbox status reads
        u64 blocks = 0;         // data blocks moved
    };
    const STATISTICS& statistics() const { return m_statistics; }

private:
    struct RUN;
    int run(RUN& r);
    void report_progress(u64 done, u64 total);

    const std::atomic<bool>* m_stop = nullptr;
    PROGRESS m_progress = nullptr;
    void* m_progress_context = nullptr;

    bool m_parsed = false;
    bool m_refused = false;  // a refusal with its message since common_init
    bool m_has_input = false;
    std::string m_input_path;
    LUMO2_FLASH_IMAGE m_input;
    std::string m_cable;
    std::string m_file;
    u32 m_processor = 0;
    u32 m_device = 0;
    bool m_serial_flash = false;
    bool m_erase = false, m_program = false, m_verify = false, m_examine = false;
    STATISTICS m_statistics;
};
