#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace platform {

// The registry of the simulated machine: the `registry` section of machine.json maps a
// full key path ("HKEY_LOCAL_MACHINE\SOFTWARE\...") to its values, each value name to
// {"type": "REG_DWORD" | "REG_SZ" | ..., "data": ...}. Key paths and value names compare
// ignoring case; there is one view (no 32/64-bit split). Every call returns a Windows
// error code; a code injected under the Windows function's name ("RegCreateKeyEx",
// "RegSetValueEx", ...) is returned instead. Writes under HKEY_LOCAL_MACHINE need elevation.

struct RegistryValue {
    std::string type;
    nlohmann::json data;
};

// RegCreateKeyEx: creates the key when missing.
unsigned createRegistryKey(const std::string& key);
// RegOpenKeyEx: 2 when the key does not exist; `forWriting` checks the right to change it.
unsigned openRegistryKey(const std::string& key, bool forWriting);
// RegSetValueEx: 2 when the key does not exist.
unsigned setRegistryValue(const std::string& key, const std::string& name, const RegistryValue& value);
// RegQueryValueEx: 2 when the key or the value does not exist.
unsigned queryRegistryValue(const std::string& key, const std::string& name, RegistryValue* out);
// RegDeleteValue: 2 when the key or the value does not exist.
unsigned deleteRegistryValue(const std::string& key, const std::string& name);

} // namespace platform
