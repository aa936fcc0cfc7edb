// A plug-in that exercises every call of the context and writes what it got to the
// report file named by "bkp_cfg_id", one "name=value" line each.
#include "dorv/morvane_context.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

// The provisioning entry asks the context for its supported commands and for each name below, logs
// at several levels, sends three commands and writes what came back to the report. It returns
// success only if the commands ended as expected, including the refusal of the third. The prefetch
// entry writes a single line instead, so a reader can tell which entry ran. The last two names
// here are not valid ones and show what an unknown name gives.
const char* const KEYS[] = {"bkp_cfg_id",        "bkp_ip",           "bkp_port",
                            "bkp_tls_ca_cert",   "bkp_tls_prog_cert", "bkp_tls_prog_key",
                            "bkp_tls_prog_key_pass", "bkp_proxy_address", "bkp_proxy_user",
                            "bkp_proxy_password", "BKP_PORT",         ""};

// With n = 0 the line is just "name=" and the pointer is not read, so a null response is fine. A
// word needs at most ten characters: a space, eight digits and the end mark.
void words_line(std::ofstream& report, const char* name, const unsigned* words, unsigned long long n)
{
    report << name << "=";
    for (unsigned long long i = 0; i < n; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "%s%08X", i == 0 ? "" : " ", words[i]);
        report << text;
    }
    report << "\n";
}

}  // namespace

extern "C" __attribute__((visibility("default"))) Status_t bkp_provision(MorvaneContext& context)
{
    std::ofstream report(context.get_config("bkp_cfg_id"));
    const unsigned supported = context.get_supported_commands();
    report << "supported=" << supported << "\n";
    for (const char* key : KEYS)
        report << "config[" << key << "]=" << context.get_config(key) << "\n";

    context.log(LOG_LEVEL_DEBUG, "debug line");
    context.log(LOG_LEVEL_INFO, "info line");
    context.log(LOG_LEVEL_WARNING, "warning line");
    context.log(LOG_LEVEL_ERROR, "error line");
    // The cast makes a level other than the four used above, to show what the context does with a
    // number it does not know.
    context.log(static_cast<LogLevel_t>(7), "level seven");

    // KEY_STATUS of our SDM mailbox: header only (command 0x031, no payload).
    const unsigned packet[] = {0x031};
    // Starts as null so that free() below is harmless if the command fails without setting it.
    unsigned* response = nullptr;
    unsigned long long n_response = 0;
    const Status_t packet_status = context.send_message(0, packet, 1, &response, n_response);
    report << "cmd0=" << packet_status << "\n";
    words_line(report, "cmd0_response", response, n_response);
    std::free(response);

    const unsigned key[] = {0x11223344, 0xAABBCCDD};
    response = reinterpret_cast<unsigned*>(&report);  // the push must clear it
    // A count no push would return; left unchanged, it would appear in the report as n=99.
    n_response = 99;
    const Status_t push_status = context.send_message(1, key, 2, &response, n_response);
    report << "cmd1=" << push_status << " response_null=" << (response == nullptr) << " n=" << n_response << "\n";

    const Status_t other_status = context.send_message(2, key, 2, &response, n_response);
    report << "cmd2=" << other_status << "\n";

    // Command type 2 must fail for the plug-in to succeed.
    const bool ok = supported == 3 && packet_status == STATUS_SUCCESS && push_status == STATUS_SUCCESS &&
                    other_status == STATUS_FAILURE;
    return ok ? STATUS_SUCCESS : STATUS_FAILURE;
}

extern "C" __attribute__((visibility("default"))) Status_t bkp_prefetch(MorvaneContext& context)
{
    std::ofstream report(context.get_config("bkp_cfg_id"));
    report << "prefetch\n";
    return STATUS_SUCCESS;
}
