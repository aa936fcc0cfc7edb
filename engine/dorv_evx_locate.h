#pragma once
// Finds network-attached programming hardware: a text request by UDP to an address
// and port the host gives (commonly a broadcast address), then the servers' text
// replies collected for a number of seconds.
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

#include <cstddef>

// One answering server. Made by dorv_evx_locate; the list belongs to the caller,
// who releases it with dorv_evx_free_list.
struct DORV_EVX_SERVER_RECORD {
    char product[64];       // "PRODUCT=" of the reply, zero-terminated
    char host_name[64];     // "HOSTNAME="
    char ip_address[24];    // "IPADDRESS="
    u32 port;               // "PORT=", 0 when absent or not a port number
    u32 reserved;
    DORV_EVX_SERVER_RECORD* next;  // null at the end of the list
};
static_assert(sizeof(DORV_EVX_SERVER_RECORD) == 168);
static_assert(offsetof(DORV_EVX_SERVER_RECORD, ip_address) == 128);
static_assert(offsetof(DORV_EVX_SERVER_RECORD, port) == 152);
static_assert(offsetof(DORV_EVX_SERVER_RECORD, next) == 160);

// Sets *head to the list of distinct servers that answered, newest first, and
// returns their number. address: dotted IPv4 text; port: UDP port in host byte
// order; wait_seconds: how many empty one-second polls to make. Records *head held
// before are not freed.
DORV_API int dorv_evx_locate(DORV_EVX_SERVER_RECORD** head, const char* address, u16 port, int wait_seconds);

// Releases a list that dorv_evx_locate made.
DORV_API void dorv_evx_free_list(DORV_EVX_SERVER_RECORD* head);
