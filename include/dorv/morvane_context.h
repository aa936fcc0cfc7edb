#pragma once
// The provisioning plug-in interface: all a plug-in needs to be loaded by the
// programmer. A plug-in is a shared library, built with the same compiler and C++
// library as the engine, that exports one or both entries
//
//     extern "C" Status_t bkp_provision(MorvaneContext& context);
//     extern "C" Status_t bkp_prefetch(MorvaneContext& context);
//
// The host loads it with DORV_PROGRAMMER::bkp_programmer_init and calls the entry
// with the programmer's context. Rules:
//  - Calls into the context come on the thread that called the entry, and only
//    while the entry runs.
//  - send_message(0, ...) sends one packet to the device's secure device manager;
//    on success *response is a buffer allocated with malloc that the plug-in frees
//    with free. Command 1 pushes a wrapped key and returns no response (null, 0).
//  - The library stays loaded for the rest of the process.
#include <string>

enum LogLevel_t : int {
    LOG_LEVEL_DEBUG = 0,
    LOG_LEVEL_INFO = 1,
    LOG_LEVEL_WARNING = 2,
    LOG_LEVEL_ERROR = 3,
};

enum Status_t : int {
    STATUS_SUCCESS = 0,
    STATUS_FAILURE = 1,
};

class MorvaneContext {
public:
    virtual ~MorvaneContext() = default;
    virtual void log(LogLevel_t level, const std::string& text) = 0;
    virtual Status_t send_message(unsigned command, const unsigned* words, unsigned long long n_words,
                                  unsigned** response, unsigned long long& n_response) = 0;
    // The value of a configuration key ("bkp_cfg_id", "bkp_ip", "bkp_port", ...);
    // "" for a key it does not know.
    virtual std::string get_config(const std::string& key) = 0;
    // Bit c set for each command c send_message supports.
    virtual unsigned get_supported_commands() = 0;
};

using BKP_ENTRY_FUNC = Status_t (*)(MorvaneContext& context);
inline constexpr const char* BKP_PROVISION_ENTRY = "bkp_provision";
inline constexpr const char* BKP_PREFETCH_ENTRY = "bkp_prefetch";
