// Passive-serial configuration (mode 0): the chain's bitstreams go out back to back
// through the hardware's passive-serial download; on a refusal the bits sent tell
// which device of the chain did not take its data.
#include "engine/dorv_algorithm.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_messages.h"
#include "engine/dorv_programmer.h"

#include "prog_fileio/pgm_bitstream_f2p.h"
#include "prog_fileio/pgm_chain_element.h"
#include "scan_client/scan_client.h"
#include "scan_client/scx_scoped_lock.h"

#include <memory>

namespace {

constexpr u32 LOCK_TIMEOUT_MS = 10000;
constexpr const char* CLIENT_NAME = "Morvane Programmer";
constexpr u32 PACK_STYLE_PASSIVE_SERIAL = 1;

// The client's answers for a refused download: the bits sent say how far it got.
bool is_refusal(SCX_ERROR error) { return error == 1 || error == 2; }

}  // namespace

bool DORV_PROGRAMMER::configure_sram(std::vector<PGM_CHAIN_ELEMENT*>* chain)
{
    bool ok = false;
    std::unique_ptr<PGMIO_BIT_VECTOR> bitstream =
        PGMIO_F2P::create_concatenated_bitstream(chain, &ok, 0, true, 0, 0, nullptr);
    if (!bitstream || !ok) {
        dorv_post(EDORV_CONFIGURATION_FAILED());
        return false;
    }
    const u32 total_bits = bitstream->get_bit_count();

    // Each call runs only after the earlier ones succeeded; whatever was taken is
    // given back before the result is analysed.
    SCX_CHAIN* handle = get_chain_id();
    SCX_OPEN* open = nullptr;
    u32 bits_sent = 0;
    SCX_ERROR download_error = SCX_OK;
    SCX_ERROR error = scx_lock_chain(handle, LOCK_TIMEOUT_MS);
    if (error == SCX_OK) {
        error = scx_open_entire_device_chain(handle, &open, SCX_CHAIN_PASSIVE_SERIAL, CLIENT_NAME);
        const SCX_ERROR unlock_error = scx_unlock_chain(handle);
        if (error == SCX_OK)
            error = unlock_error;
    }
    // An open that answers OK without a handle sent nothing: it must not read as success.
    if (error == SCX_OK && open == nullptr) {
        dorv_post(EDORV_PROCESSING_ERROR("the JTAG server opened the passive-serial chain without a device handle"));
        dorv_post(EDORV_CONFIGURATION_FAILED());
        return false;
    }
    if (error == SCX_OK) {
        SCX_SCOPED_LOCK lock;
        error = lock.lock(open, LOCK_TIMEOUT_MS, PACK_STYLE_PASSIVE_SERIAL);
        if (error == SCX_OK) {
            PROGRESS_CONTEXT context{this, total_bits};
            error = scx_register_progress_callback(open, &DORV_PROGRAMMER::progress_callback, &context);
            if (error == SCX_OK) {
                download_error = scx_passive_serial_download(open, bitstream->get_base_address(), total_bits, &bits_sent);
                error = download_error;
                const SCX_ERROR unregister_error = scx_register_progress_callback(open, nullptr, nullptr);
                if (error == SCX_OK)
                    error = unregister_error;
            }
            const SCX_ERROR unlock_error = lock.release();
            if (error == SCX_OK)
                error = unlock_error;
        }
    }
    if (open != nullptr) {
        const SCX_ERROR close_error = scx_close_device(open);
        if (error == SCX_OK)
            error = close_error;
    }

    if (error == SCX_OK) {
        dorv_post(IDORV_CONFIGURATION_SUCCEEDED(static_cast<u32>(chain->size())));
        return true;
    }
    // Only the download's own refusal says how far the data got.
    if (error == download_error && is_refusal(error)) {
        if (bits_sent == 0) {
            dorv_post(EDORV_PASSIVESERIAL_NODATASENT());
        } else if (bits_sent >= total_bits) {
            dorv_post(EDORV_CONDONE_ERROR());
        } else {
            dorv_post(EDORV_PASSIVESERIAL_FAILED(bits_sent));
            u64 running = 0;
            for (u32 i = 0; i < chain->size(); ++i) {
                running += (*chain)[i]->get_bitstream_size(0, 0);
                if (running > bits_sent) {
                    dorv_post(EDORV_PASSIVESERIAL_FAILED_INDEX(i + 1));
                    break;
                }
            }
        }
    } else {
        DORV_ALGORITHM::report_jtag_error(error);
    }
    dorv_post(EDORV_CONFIGURATION_FAILED());
    return false;
}
