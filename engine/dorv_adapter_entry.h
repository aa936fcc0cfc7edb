#pragma once
// Where the engine meets the programming adapter.
#include "scan_client/scan_client.h"

class DORV_ALGORITHM;
class PGM_CHAIN_ELEMENT;
class PGMIO_ADAPTER_PIN_TABLE;

// The hardware request's set-up of a socket programmer for one adapter mapping: the
// set-up of the element's family (DORV_ALGORITHM::SOCKET_ADAPTER_SETUP).
bool dorv_socket_adapter_setup(DORV_ALGORITHM& algorithm, PGM_CHAIN_ELEMENT& element,
                               const PGMIO_ADAPTER_PIN_TABLE& pins);

// In-socket programming through the player: with the chain locked, the adapter is
// identified and set up for the element's base family (25/26, 46/47, 72; any other
// fails). Client errors are reported.
bool dorv_in_socket_adapter_step(SCX_CHAIN* chain, PGM_CHAIN_ELEMENT& element);
