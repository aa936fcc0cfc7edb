#pragma once
// The context a provisioning plug-in runs against (dorv/morvane_context.h): logs
// through the message library, hands out the host's options, sends packets to the
// secure device manager of one chain device through a custom engine of type 19, and
// stores a wrapped key in the device's flash ("PGM_BKP_SAVE_WKEY_TO_FLASH") or in a
// file ("PGM_BKP_SAVE_WKEY_FILE_AS", default "bkp_auto.wkey").
// The options hold secrets (key pass phrase, proxy password): never print them.
#include "configuration/pgmbkp_options.h"
#include "dorv/dorv_export.h"
#include "dorv/morvane_context.h"

#include <string>
#include <vector>

struct SCX_CHAIN;
class PGM_CHAIN_ELEMENT;
class PGMALGO;
class DORV_UNIFIED_CUSTOM_ALGORITHM;

class DORV_API DORV_BKP_ENGINE : public MorvaneContext {
public:
    DORV_BKP_ENGINE(std::vector<PGM_CHAIN_ELEMENT*>* device_chain, SCX_CHAIN* chain);
    ~DORV_BKP_ENGINE() override;
    // The engine owns a started custom engine: copies would stop and free it twice.
    DORV_BKP_ENGINE(const DORV_BKP_ENGINE&) = delete;
    DORV_BKP_ENGINE& operator=(const DORV_BKP_ENGINE&) = delete;

    void log(LogLevel_t level, const std::string& text) override;
    Status_t send_message(unsigned command, const unsigned* words, unsigned long long n_words, unsigned** response,
                          unsigned long long& n_response) override;
    std::string get_config(const std::string& key) override;
    unsigned get_supported_commands() override { return 3; }

    // Ends a previous run, stores the options and starts the custom engine on the
    // device at device_index; the start's result.
    bool init(PGMBKP_OPTIONS options, unsigned device_index);
    bool end(unsigned reason);

    bool do_send_packet(const unsigned* words, unsigned long long n_words, unsigned** response,
                        unsigned long long& n_response);
    bool do_push_wrapped_key(const unsigned* words, unsigned long long n_words, unsigned** response,
                             unsigned long long& n_response);

    PGMALGO* get_custom_engine() const { return m_custom_engine; }
    unsigned get_device_index() const { return m_device_index; }

private:
    // Posts "BKP PLUGIN: <reason>" as an error.
    void fail(const std::string& reason);

    SCX_CHAIN* m_chain;
    std::vector<PGM_CHAIN_ELEMENT*>* m_device_chain;
    unsigned m_device_index = ~0u;
    DORV_UNIFIED_CUSTOM_ALGORITHM* m_custom_algorithm = nullptr;
    PGMALGO* m_custom_engine = nullptr;
    PGMBKP_OPTIONS m_options;
};
