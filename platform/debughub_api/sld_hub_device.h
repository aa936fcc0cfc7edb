#pragma once
// The hub device as the library reaches it through the JTAG client: finding the
// hub's instructions, reading its words, and the device handle node traffic runs on.
#include "debughub_api/sld_registry.h"

// Instruction symbols of the hub (the device table's numbering).
inline constexpr u32 SLD_SYMBOL_NODE_DATA = 23;
inline constexpr u32 SLD_SYMBOL_NODE_INSTRUCTION = 24;
// Client name of the library's device handles.
inline constexpr const char* SLD_CLIENT_NAME = "Debug Hub";

// Opens the device handle of the hub when it is not open.
SLD_RESULT sld_hub_attach_device(SLD_HUB& hub);
// Closes it (nodes must not need it any more).
void sld_hub_detach_device(SLD_HUB& hub);
// Reads the hub's information word and node words into `hub` through its open,
// locked device handle: 8 when the device answers no hub word.
SLD_RESULT sld_hub_read_words(SLD_HUB& hub);
// Loads `code` into the device's IR unless it is the one loaded last through the handle.
SLD_RESULT sld_hub_load_ir(SLD_HUB& hub, u16 code);
// Closes a hub handle with every node still open under it.
void sld_hub_close_handle(SLD_REGISTRY& registry, u32 hub);
// Closes a node handle: releases its lock and, for the hub's last node, the device handle.
void sld_node_close_handle(SLD_REGISTRY& registry, u32 node);
