#pragma once
// Engine type 8: a part-database flash behind a classic FPGA's serial flash loader
// node (not through an SDM). The loader's own frame code (DORV_SFL_ALGORITHM) runs
// over a chain built from the library's elements: the element's programming file
// gives the flash child, the element's flash entry at its chip select the image, and
// an examine's bytes go back into that entry.
#include "prog_algolib/pgmalgo.h"

#include <memory>
#include <vector>

class DORV_SFL_ALGORITHM;
class PGM_CHAIN_ELEMENT;

class PGMALGO_SFL_FLASH : public PGMALGO {
public:
    PGMALGO_SFL_FLASH(std::string key, std::vector<PGMALGO_ELEMENT*>* elements, u32 index, SCX_CHAIN* chain,
                      PROGRESS_FN progress, std::atomic<bool>* stop);
    ~PGMALGO_SFL_FLASH() override;

    // Families whose FPGAs can hold the loader.
    static bool serves_family(u32 family);

    bool start() override;
    bool run() override;
    void stop(int reason) override;

private:
    bool build_chain(u32 operation);
    bool fail(const std::string& what) const;

    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> m_owned;
    std::vector<PGM_CHAIN_ELEMENT*> m_chain_elements;
    std::unique_ptr<DORV_SFL_ALGORITHM> m_sfl;
    u32 m_operation = 0;
    bool m_started = false;
};
