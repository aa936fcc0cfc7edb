#pragma once
// The texts a run posted, as the engage tests look at them.
#include <algorithm>
#include <string>
#include <vector>

using TEXTS = std::vector<std::string>;

inline bool contains(const TEXTS& texts, const std::string& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// The silicon-ID error posted for device 1.
inline const std::string SIID_ERROR_1 =
    "Can't recognize silicon ID for device 1. A device's silicon ID is different from its JTAG ID. Verify that all "
    "cables are securely connected, select a different device, or check the power on the target system. Make sure "
    "the device pins are connected and configured correctly.";
