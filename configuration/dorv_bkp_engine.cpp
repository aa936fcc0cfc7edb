/*
 * Connects a key provisioning plug-in with a device's secure device manager. The programmer checks
 * and loads the plug-in library, finds its entry point and creates the engine, whose init builds a
 * custom algorithm and starts a library engine on its elements. Messages then arrive through
 * send_message, which either passes a packet to the device or stores a wrapped key in flash or a
 * file. Packets and flash storage need the custom engine, which exists only from a successful init
 * until end; settings, logging and key files work without it.
 */
#include "configuration/dorv_bkp_engine.h"

#include "base_files/fio_file_system.h"
#include "base_settings/cfg_settings.h"
#include "base_threads/thr_drl.h"
#include "configuration/dorv_unified_custom_algorithm.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_messages.h"
#include "engine/dorv_programmer.h"
#include "prog_algolib/pgmalgo.h"
#include "prog_algolib/pgmalgo_do_sdm_util.h"
#include "prog_fileio/pgm_bitstream_f2p.h"

#include <cstdlib>
#include <memory>
#include <new>

namespace {

constexpr const char* PLUGIN = "BKP PLUGIN";
// A wrapped key is a few hundred bytes; anything near these bounds is a plug-in fault.
constexpr unsigned long long MAX_PACKET_WORDS = 0xFFFFFFFFull;
// 64 MiB, which at four bytes a word allows up to 16,777,216 words.
constexpr unsigned long long MAX_KEY_FILE_BYTES = 64ull << 20;

}  // namespace

// Only the pointers are kept, so the caller's chain vector has to outlive this object.
DORV_BKP_ENGINE::DORV_BKP_ENGINE(std::vector<PGM_CHAIN_ELEMENT*>* device_chain, SCX_CHAIN* chain)
    : m_chain(chain), m_device_chain(device_chain)
{
    DORV_ASSERT(device_chain != nullptr);
}

DORV_BKP_ENGINE::~DORV_BKP_ENGINE() { end(~0u); }

// Can be called again, since it ends the previous session first. Each failure path goes through
// end, leaving both pointers null, but the options stay stored and get_config still answers from
// them.
bool DORV_BKP_ENGINE::init(PGMBKP_OPTIONS options, unsigned device_index)
{
    end(~0u);
    m_options = std::move(options);
    m_device_index = device_index;
    m_custom_algorithm = new (std::nothrow) DORV_UNIFIED_CUSTOM_ALGORITHM(m_chain, m_device_chain);
    if (m_custom_algorithm == nullptr || !m_custom_algorithm->create_elements()) {
        end(~0u);
        return false;
    }
    m_custom_engine =
        PGMALGO::create_custom_pgmalgo_object(PGMALGO_CUSTOM, m_custom_algorithm->elements(), device_index, m_chain);
    if (m_custom_engine == nullptr) {
        dorv_debug(2, "BKP PLUGIN: device index %u has no secure device manager the algorithm library serves",
                   device_index);
        end(~0u);
        return false;
    }
    if (!m_custom_engine->start()) {
        end(~0u);
        return false;
    }
    return true;
}

// The engine goes first because it was created on the algorithm's elements. Both pointers are
// cleared, so repeated calls do nothing more; the argument is ignored. An engine whose start
// failed is also stopped here.
bool DORV_BKP_ENGINE::end(unsigned)
{
    if (m_custom_engine != nullptr) {
        m_custom_engine->stop(0);
        delete m_custom_engine;
        m_custom_engine = nullptr;
    }
    delete m_custom_algorithm;
    m_custom_algorithm = nullptr;
    return true;
}

void DORV_BKP_ENGINE::log(LogLevel_t level, const std::string& text)
{
    // A level outside the four cases is dropped silently.
    switch (static_cast<int>(level)) {
    case LOG_LEVEL_DEBUG:
        dorv_debug(2, "BKP PLUGIN: %s", text.c_str());
        break;
    case LOG_LEVEL_INFO:
        dorv_post(IDORV_PLUGIN_MSG_INFO(PLUGIN, text.c_str()));
        break;
    case LOG_LEVEL_WARNING:
        dorv_post(WDORV_PLUGIN_MSG_WARNING(PLUGIN, text.c_str()));
        break;
    case LOG_LEVEL_ERROR:
        dorv_post(EDORV_PLUGIN_MSG_ERROR(PLUGIN, text.c_str()));
        break;
    default:
        break;
    }
}

// Only logs; the caller still has to return false itself.
void DORV_BKP_ENGINE::fail(const std::string& reason) { log(LOG_LEVEL_ERROR, reason); }

// A command other than 0 or 1 gives STATUS_FAILURE and leaves response and n_response untouched.
Status_t DORV_BKP_ENGINE::send_message(unsigned command, const unsigned* words, unsigned long long n_words,
                                       unsigned** response, unsigned long long& n_response)
{
    bool ok = false;
    if (command == 0)
        ok = do_send_packet(words, n_words, response, n_response);
    else if (command == 1)
        ok = do_push_wrapped_key(words, n_words, response, n_response);
    return ok ? STATUS_SUCCESS : STATUS_FAILURE;
}

// Names must match exactly. An unknown key returns an empty string, which the caller cannot tell
// from an option left empty.
std::string DORV_BKP_ENGINE::get_config(const std::string& key)
{
    const std::pair<const char*, const std::string*> table[] = {
        {"bkp_cfg_id", &m_options.cfg_id},
        {"bkp_ip", &m_options.ip},
        {"bkp_port", &m_options.port},
        {"bkp_tls_ca_cert", &m_options.tls_ca_cert},
        {"bkp_tls_prog_cert", &m_options.tls_prog_cert},
        {"bkp_tls_prog_key", &m_options.tls_prog_key},
        {"bkp_tls_prog_key_pass", &m_options.tls_prog_key_pass},
        {"bkp_proxy_address", &m_options.proxy_address},
        {"bkp_proxy_user", &m_options.proxy_user},
        {"bkp_proxy_password", &m_options.proxy_password},
    };
    for (const auto& [name, value] : table)
        if (key == name)
            return *value;
    return {};
}

bool DORV_BKP_ENGINE::do_send_packet(const unsigned* words, unsigned long long n_words, unsigned** response,
                                     unsigned long long& n_response)
{
    if (response == nullptr)
        return false;
    *response = nullptr;
    // Outputs are cleared before any other check, so a later failure leaves a null response and a
    // count of 0.
    n_response = 0;
    if (m_custom_engine == nullptr || n_words > MAX_PACKET_WORDS)
        return false;
    u32* answer = nullptr;
    u32 n_answer = 0;
    const bool sent = PGMALGO_DO_SDM_UTIL::send_packet(m_custom_engine, words, static_cast<u32>(n_words), &answer,
                                                       &n_answer, nullptr);
    // A packet that was sent but brought no answer counts as a failure. The buffer is released
    // with std::free, which accepts null; on success it passes to the caller instead.
    if (!sent || answer == nullptr || n_answer == 0) {
        std::free(answer);
        return false;
    }
    *response = answer;
    n_response = n_answer;
    return true;
}

bool DORV_BKP_ENGINE::do_push_wrapped_key(const unsigned* words, unsigned long long n_words, unsigned** response,
                                          unsigned long long& n_response)
{
    if (response != nullptr)
        *response = nullptr;
    n_response = 0;
    // A null pointer with a count of 0 is let through; in file mode it leads to a write of 0 bytes
    // from a null buffer.
    if (words == nullptr && n_words != 0) {
        fail("no wrapped key data");
        return false;
    }
    if (cfg_is_on("PGM_BKP_SAVE_WKEY_TO_FLASH", false)) {
        // Reporting success here without a device would lose a key the server may
        // not hand out twice.
        if (m_custom_engine == nullptr) {
            fail("cannot store the wrapped key in flash: no secure device manager is connected");
            return false;
        }
        // Keeps the byte count within 32 bits: at most 1,073,741,823 words pass. The check comes
        // first, so the cast cannot cut the count.
        if (n_words > 0xFFFFFFFFull / 4 ||
            !PGMALGO_DO_SDM_UTIL::qspi_write_puf_wkey(m_custom_engine, words, static_cast<u32>(n_words))) {
            fail("cannot store the wrapped key in flash");
            return false;
        }
        return true;
    }
    std::string name = cfg_get_string_value("PGM_BKP_SAVE_WKEY_FILE_AS", "");
    if (name.empty())
        name = "bkp_auto.wkey";
    // The product can wrap for a huge n_words, so the check below tests the word count, before
    // bytes is used.
    const unsigned long long bytes = 4 * n_words;
    if (n_words > MAX_KEY_FILE_BYTES / 4) {
        fail(dorv_format_to_string("wrapped key of %llu words is too large", n_words));
        return false;
    }
    std::unique_ptr<u8[]> buffer;
    if (bytes > 0) {
        buffer.reset(new (std::nothrow) u8[bytes]);
        if (buffer == nullptr) {
            fail("out of memory for the wrapped key");
            return false;
        }
        // Writes the low byte first whatever the host's byte order: 0x11223344 becomes 44 33 22
        // 11.
        for (unsigned long long i = 0; i < n_words; ++i)
            for (unsigned b = 0; b < 4; ++b)
                buffer[4 * i + b] = static_cast<u8>(words[i] >> (8 * b));
    }
    if (!PGMIO_F2P::create_output_file(name, buffer.get(), bytes)) {
        fail("cannot write the wrapped key to " + name);
        return false;
    }
    return true;
}

bool DORV_PROGRAMMER::bkp_programmer_init(std::vector<PGM_CHAIN_ELEMENT*>& chain, unsigned device_index,
                                          PGMBKP_OPTIONS options, bool prefetch)
{
    // One engine at a time: bkp_programmer_terminate has to run before another init can succeed.
    if (m_bkp_programmer != nullptr)
        return false;
    const std::string path = options.plugin_path;
    if (!FIO_FILE_SYSTEM::exists(FIO_PATH(path))) {
        dorv_post(EDORV_FAIL_TO_LOCATE_FILE(path.c_str()));
        return false;
    }
    if (thr_drl_is_loadable(path.c_str()) != 1) {
        dorv_debug(2, "BKP PLUGIN: %s", thr_drl_get_error());
        dorv_post(EDORV_PLUGIN_NOT_LOADABLE(path.c_str()));
        return false;
    }
    THR_DRL_HANDLE handle = thr_drl_load(path.c_str());
    if (handle == nullptr) {
        dorv_debug(2, "BKP PLUGIN: %s", thr_drl_get_error());
        dorv_post(EDORV_PLUGIN_NOT_LOADABLE(path.c_str()));
        return false;
    }
    const char* entry = prefetch ? BKP_PREFETCH_ENTRY : BKP_PROVISION_ENTRY;
    m_bkp_provision_func = reinterpret_cast<PROVISION_FUNC>(thr_drl_find_function(handle, entry));
    if (m_bkp_provision_func == nullptr) {
        dorv_post(EDORV_PLUGIN_FUNC_NOT_FOUND(entry, path.c_str()));
        return false;
    }
    // The engine keeps the address of chain, so the caller's vector must live until
    // bkp_programmer_terminate.
    m_bkp_programmer = new (std::nothrow) DORV_BKP_ENGINE(&chain, get_chain_id());
    if (m_bkp_programmer == nullptr) {
        dorv_post(EDORV_PROCESSING_ERROR("Out of memory when making the provisioning engine"));
        return false;
    }
    // A failed start is not fatal: the engine object stays and true is returned. Packets then fail
    // on the null custom engine, while settings, logging and saving a key to a file still work.
    if (!m_bkp_programmer->init(std::move(options), device_index))
        dorv_debug(2, "BKP PLUGIN: the custom engine did not start on device index %u; device commands will fail",
                   device_index);
    return true;
}

void DORV_PROGRAMMER::bkp_programmer_terminate()
{
    // The destructor calls end, which stops the custom engine. Clearing the pointer lets
    // bkp_programmer_init run again.
    delete m_bkp_programmer;
    m_bkp_programmer = nullptr;
}
