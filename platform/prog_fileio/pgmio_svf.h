#pragma once
// Writes a chain's operations as an SVF file (the serial vector format of JTAG
// players): whole-chain SIR and SDR statements, with TDO and MASK where a captured
// value is checked, and RUNTEST for idle clocks and waits.
#include "base_files/fio_path.h"
#include "base_types/base_types.h"
#include "prog_fileio/pgmio_svf_vectors.h"

#include <string>
#include <vector>

class PGM_CHAIN_ELEMENT;

// A source of JTAG vectors for a chain; the file writers derive from it.
class PGMIO_PCF_DATA {
public:
    virtual ~PGMIO_PCF_DATA() = default;
    // The vectors of the chain's operations; false with a reason when they can't be made.
    virtual bool create_vectors(const std::vector<PGM_CHAIN_ELEMENT*>& chain, std::vector<PGMIO_JTAG_STEP>& steps,
                                std::string& error) = 0;
};

class PGMIO_SVF : public PGMIO_PCF_DATA {
public:
    // operations: PGM_OP_ bits taken from each element's mask (-1: all);
    // check: compare captured ID codes and CONF_DONE (TDO and MASK);
    // tck_hz: the highest TCK frequency the player will use (waits become clock counts at it);
    // end_in_reset: nonzero ends the file in Test-Logic-Reset, else in Run-Test/Idle;
    // reserved: 0.
    PGMIO_SVF(int operations, bool check, u32 tck_hz, int end_in_reset, int reserved);

    bool create_vectors(const std::vector<PGM_CHAIN_ELEMENT*>& chain, std::vector<PGMIO_JTAG_STEP>& steps,
                        std::string& error) override;

    // Writes the file; text goes into its header as comment lines. False with the
    // message "Can't generate SVF file %1!s!: %2!s!" (213121) on any failure.
    bool create_output_file(std::vector<PGM_CHAIN_ELEMENT*>* chain, std::string text, const FIO_PATH& path);

    // The SVF text of vectors.
    std::string to_text(const std::vector<PGMIO_JTAG_STEP>& steps, const std::string& text) const;

private:
    u32 m_operations;
    bool m_check;
    u32 m_tck_hz;
    bool m_end_in_reset;
};
