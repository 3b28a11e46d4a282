#pragma once
#include <string>

namespace platform {

// The power management API of the simulated machine: the `power` section of
// machine.json,
//   { "activeScheme": guid,
//     "schemes": { guid: { "<subgroup guid>/<setting guid>": { "ac": n, "dc": n } } },
//     "battery": { "batteryFlag": n } (128 = no system battery),
//     "capabilities": { "lidPresent", "systemS4", "hiberFilePresent" },
//     "activations": number of PowerSetActiveScheme calls }.
// A missing value fails its read (2). A code injected under the Windows function's name
// ("PowerReadACValueIndex", "PowerWriteDCValueIndex", "PowerEnumerate", ...) is
// returned instead.
constexpr unsigned kErrorNoMoreItems = 259;
constexpr unsigned kNoSystemBattery = 128;

struct PowerCapabilities {
    bool lidPresent = false;
    bool systemS4 = false;
    bool hiberFilePresent = false;
};

unsigned powerGetActiveScheme(std::string* scheme);
unsigned powerSetActiveScheme(const std::string& scheme);
// The scheme at `index` of the machine's schemes; 259 past the last one.
unsigned powerEnumerateSchemes(unsigned index, std::string* scheme);
unsigned powerReadValueIndex(const std::string& scheme, const std::string& subgroup, const std::string& setting,
                             bool ac, unsigned* value);
unsigned powerWriteValueIndex(const std::string& scheme, const std::string& subgroup, const std::string& setting,
                              bool ac, unsigned value);
// GetSystemPowerStatus: the battery flag.
unsigned getSystemPowerStatus(unsigned* batteryFlag);
unsigned getPwrCapabilities(PowerCapabilities* capabilities);

} // namespace platform
