/*
 * Runs named commands over one SDM mailbox that start opens and stop closes. A command is chosen
 * by its name together with the engine type, turned into one or more mailbox calls, and its
 * results are written into the last parameters of the caller's list. Except for the flash detect
 * setting, commands fail until start has succeeded.
 */
#include "prog_algolib/pgmalgo_custom_engine.h"

#include "base_messages/msg_debug.h"
#include "prog_algolib/pgmalgo_param.h"

PGMALGO_CUSTOM_ENGINE::PGMALGO_CUSTOM_ENGINE(u32 type, std::vector<PGMALGO_ELEMENT*>* elements, u32 index,
                                             SCX_CHAIN* chain)
    : PGMALGO("CUSTOM:" + PGMALGO_STRING::get_engine_type_name(type), type, elements, index, chain, nullptr, nullptr),
      m_mailbox(std::make_unique<PGMALGO_SDM_MAILBOX>(chain, index, nullptr))
{
}

// Closes the mailbox even when the caller never called stop; inside a destructor the call reaches
// this class's own stop.
PGMALGO_CUSTOM_ENGINE::~PGMALGO_CUSTOM_ENGINE() { stop(0); }

bool PGMALGO_CUSTOM_ENGINE::start()
{
    if (!m_mailbox->open()) {
        msg_local_debug("PGMALGO", 1, "custom engine: %s", m_mailbox->error().c_str());
        return false;
    }
    return true;
}

void PGMALGO_CUSTOM_ENGINE::stop(int) { m_mailbox->close(); }

bool PGMALGO_CUSTOM_ENGINE::run_command(const std::string& name, std::vector<PGMALGO_PARAM*>& params)
{
    PGMALGO_SDM_MAILBOX::RESPONSE response;
    // Handled ahead of the open test because it is set before start. An empty list or a null first
    // parameter turns the mode off.
    if (name == "set_flash_detect_mode") {
        m_flash_detect = !params.empty() && params[0] != nullptr && params[0]->get_bool();
        return true;
    }
    if (!m_mailbox->is_open())
        return false;
    if (name == "cb_status_check" && m_type == PGMALGO_CONFIGURATION)
        return m_mailbox->call(PGMALGO_SDM_MAILBOX::CONFIG_STATUS, {}, response, 3);
    if (name == "write_status_check" && m_type == PGMALGO_SDM_QSPI)
        return m_mailbox->call(PGMALGO_SDM_MAILBOX::QSPI_OPEN, {}, response) &&
               m_mailbox->call(PGMALGO_SDM_MAILBOX::QSPI_CLOSE, {}, response);
    if (name == "get_flash_id" && m_type == PGMALGO_SDM_QSPI) {
        // The place for the result is tested before the flash is touched.
        if (params.empty() || params.back() == nullptr)
            return false;
        const bool ok = m_mailbox->call(PGMALGO_SDM_MAILBOX::QSPI_OPEN, {}, response) &&
                        m_mailbox->call(PGMALGO_SDM_MAILBOX::QSPI_SET_CS, {0}, response) &&
                        m_mailbox->call(PGMALGO_SDM_MAILBOX::QSPI_READ_ID, {}, response, 1) && !response.words.empty();
        if (!ok)
            return false;
        // Only the low three bytes are kept: 0xFF18BA20 gives 0x18BA20.
        params.back()->set_dword(response.words[0] & 0xFFFFFF);
        return m_mailbox->call(PGMALGO_SDM_MAILBOX::QSPI_CLOSE, {}, response);
    }
    if (name == "get_flash_size_bytes" && m_type == PGMALGO_SDM_SDMMC) {
        if (params.size() < 2 || params[params.size() - 2] == nullptr || params.back() == nullptr)
            return false;
        if (!m_mailbox->call(PGMALGO_SDM_MAILBOX::SDMMC_OPEN, {}, response) ||
            !m_mailbox->call(PGMALGO_SDM_MAILBOX::SDMMC_SIZE, {}, response, 2) || response.words.size() < 2)
            return false;
        // The card sends the low word first, while the parameters take the high one first: words
        // {0, 2} give 2 and then 0, a size of 0x200000000.
        params[params.size() - 2]->set_dword(response.words[1]);
        params.back()->set_dword(response.words[0]);
        return true;
    }
    msg_local_debug("PGMALGO", 1, "custom engine type %u has no command %s", m_type, name.c_str());
    return false;
}
