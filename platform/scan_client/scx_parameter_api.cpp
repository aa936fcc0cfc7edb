// JTAG-server and adapter parameters.
#include "scan_client/scx_call.h"

#include <cstring>
#include <string>

// `*value` is written only on success; every failure leaves the caller's variable as it was.
SCX_ERROR scx_get_parameter(SCX_CHAIN* chain, const char* name, u32* value)
{
    SCX_CALL call(scx_function<"scx_get_parameter">());
    if (SCX_ERROR e = call.bind_chain(chain)) return e;
    call.entry().text = name ? name : "";
    if (!name || !value) return call.fail(SCX_ERR_INVALID_ARGUMENT, "null parameter name or value");
    if (SCX_ERROR e = call.injected(-1, name)) return call.finish(e);
    // Counted once the arguments are accepted and no injected error ends the call, so a name that
    // turns out not to be set still costs a round trip.
    call.cable().count_round_trip();
    const auto v = call.cable().parameters().get(name);
    if (!v) return call.fail(SCX_ERR_UNKNOWN_PARAMETER, std::string("parameter ") + name + " is not set");
    *value = *v;
    call.set_args({*v});
    return call.finish(SCX_OK);
}

SCX_ERROR scx_set_parameter(SCX_CHAIN* chain, const char* name, u32 value)
{
    SCX_CALL call(scx_function<"scx_set_parameter">());
    if (SCX_ERROR e = call.bind_chain(chain)) return e;
    call.entry().text = name ? name : "";
    call.set_args({value});
    if (!name) return call.fail(SCX_ERR_INVALID_ARGUMENT, "null parameter name");
    if (SCX_ERROR e = call.injected(-1, name)) return call.finish(e);
    call.cable().parameters().set(name, value);
    // The clock is taken again from the parameter store after every successful set, whatever the
    // name, so this has to follow the store's update.
    call.cable().set_tck_hz(call.cable().parameters().jtag_clock_hz());
    return call.finish(SCX_OK);
}

// `buffer` carries the request in and the answer out; `*length` is its capacity on entry and the
// answer's size on return. With a capacity of 16 and an answer of 20 bytes, `*length` becomes 20,
// SCX_ERR_BUFFER_NEEDED is returned and the buffer still holds the request, so the caller can
// retry with a larger one.
SCX_ERROR scx_get_parameter(SCX_CHAIN* chain, const char* name, u8* buffer, u32* length, u32 payload_length)
{
    SCX_CALL call(scx_function<"scx_get_parameter">());
    if (SCX_ERROR e = call.bind_chain(chain)) return e;
    call.entry().text = name ? name : "";
    call.set_args({length ? *length : 0u, payload_length});
    if (!name || !buffer || !length) return call.fail(SCX_ERR_INVALID_ARGUMENT, "null parameter name or buffer");
    if (payload_length > *length) return call.fail(SCX_ERR_INVALID_ARGUMENT, "payload longer than the buffer");
    if (SCX_ERROR e = call.injected(-1, name)) return call.finish(e);
    call.cable().count_round_trip();
    std::vector<u8> request(buffer, buffer + payload_length);
    // The entry needs its own copy of the request, as the answer is later written over the same
    // buffer.
    call.entry().data = request;
    const auto answer = call.cable().parameters().get_bytes(name, request);
    if (!answer) return call.fail(SCX_ERR_UNKNOWN_PARAMETER, std::string("parameter ") + name + " is not set");
    if (answer->size() > *length) {
        *length = static_cast<u32>(answer->size());
        return call.fail(SCX_ERR_BUFFER_NEEDED, "answer longer than the buffer");
    }
    // An empty answer may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!answer->empty()) std::memcpy(buffer, answer->data(), answer->size());
    *length = static_cast<u32>(answer->size());
    call.entry().capture = *answer;
    return call.finish(SCX_OK);
}

// Null `bytes` are accepted when `length` is 0, which stores an empty value.
SCX_ERROR scx_set_parameter(SCX_CHAIN* chain, const char* name, const u8* bytes, u32 length)
{
    SCX_CALL call(scx_function<"scx_set_parameter">());
    if (SCX_ERROR e = call.bind_chain(chain)) return e;
    call.entry().text = name ? name : "";
    call.set_args({length});
    if (!name || (!bytes && length)) return call.fail(SCX_ERR_INVALID_ARGUMENT, "null parameter name or bytes");
    if (SCX_ERROR e = call.injected(-1, name)) return call.finish(e);
    std::vector<u8> data(bytes, bytes + length);
    // Copied before the move below, which gives the bytes away to the store.
    call.entry().data = data;
    call.cable().parameters().set_bytes(name, std::move(data));
    return call.finish(SCX_OK);
}
