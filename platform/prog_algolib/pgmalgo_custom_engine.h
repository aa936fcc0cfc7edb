#pragma once
// The custom engine of a device with an SDM (engine types 0, 2, 10 and 19): started,
// it holds the device's mailbox open and runs named commands with parameters:
//   "cb_status_check"        (type 0)  the SDM answers a status request
//   "set_flash_detect_mode"  (any)     before start: the flash is to be identified
//   "write_status_check"     (type 2)  the quad-SPI controller opens and closes
//   "get_flash_id"           (type 2)  JEDEC ID of chip select 0 into the last parameter
//   "get_flash_size_bytes"   (type 10) card size into the last two parameters (high, low)
// Type 19 serves PGMALGO_DO_SDM_UTIL (raw packets, the wrapped key in flash).
#include "prog_algolib/pgmalgo.h"
#include "prog_algolib/pgmalgo_sdm_mailbox.h"

#include <memory>

class PGMALGO_CUSTOM_ENGINE : public PGMALGO {
public:
    PGMALGO_CUSTOM_ENGINE(u32 type, std::vector<PGMALGO_ELEMENT*>* elements, u32 index, SCX_CHAIN* chain);
    ~PGMALGO_CUSTOM_ENGINE() override;

    bool start() override;
    bool run() override { return m_mailbox->is_open(); }
    void stop(int reason) override;
    bool run_command(const std::string& name, std::vector<PGMALGO_PARAM*>& params) override;

    PGMALGO_SDM_MAILBOX& mailbox() { return *m_mailbox; }
    bool flash_detect_mode() const { return m_flash_detect; }

private:
    std::unique_ptr<PGMALGO_SDM_MAILBOX> m_mailbox;
    bool m_flash_detect = false;
};
