/*
 * Keeps a registry as one JSON object in the machine state, from full key path to an object of
 * named values, each with a type and data. Keys are flat: a path is a single name, and its parent
 * need not exist. The functions that change something go through changeRegistry, which checks for
 * a refusal and then edits inside MachineState::update; the others call refusalFor themselves and
 * only look.
 */
#include "platform/registry.h"

#include "platform/local_accounts.h"
#include "platform/machine_state.h"
#include "platform/win_error.h"

namespace platform {
namespace {

using nlohmann::json;

const char kRegistrySection[] = "registry";
const char kMachineHive[] = "HKEY_LOCAL_MACHINE\\";

// The array size includes the terminating null, hence the - 1. The backslash at the end of the
// prefix keeps out a hive whose name merely starts the same way.
bool needsElevation(const std::string& key)
{
    return key.size() >= sizeof kMachineHive - 1 && sameAccountName(key.substr(0, sizeof kMachineHive - 1), kMachineHive);
}

// Names compare like account names: whole, ignoring ASCII letter case.
template <typename Json>
auto findIgnoringCase(Json& object, const std::string& name) -> decltype(object.begin())
{
    // A linear search, because the object's own find is case-sensitive. Should two names differ
    // only in case, the first in the object's order wins.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (sameAccountName(it.key(), name))
            return it;
    }
    return object.end();
}

// Changes its argument: a missing or malformed section is replaced by an empty object, so the
// caller can search and insert at once.
json& registryOf(json& state)
{
    if (!state.contains(kRegistrySection) || !state[kRegistrySection].is_object())
        state[kRegistrySection] = json::object();
    return state[kRegistrySection];
}

// A failure may be injected for one value ("RegSetValueEx:ForceGuest") or for the operation.
unsigned refusalFor(const char* operation, const std::string& key, bool writing, const std::string& object = std::string())
{
    // Comes before the elevation test, so an injected code wins over access denied.
    if (const unsigned injected = MachineState::injectedFailureFor(operation, object))
        return injected;
    if (writing && needsElevation(key) && !MachineState::isElevated())
        return kErrorAccessDenied;
    return kErrorSuccess;
}

// `change` gets the registry section and returns an error code; any code but success makes the
// callback return false, which refuses the update.
unsigned changeRegistry(const char* operation, const std::string& key, const std::string& object,
                        const std::function<unsigned(json&)>& change)
{
    if (const unsigned refused = refusalFor(operation, key, true, object))
        return refused;
    unsigned code = kErrorSuccess;
    const bool written = MachineState::update([&](json& state) {
        code = change(registryOf(state));
        return code == kErrorSuccess;
    });
    // `code` may still say success when update returns false, so that case takes its answer from
    // updateFailure.
    return written ? code : MachineState::updateFailure();
}

} // namespace

unsigned createRegistryKey(const std::string& key)
{
    if (key.empty())
        return kErrorInvalidParameter;
    return changeRegistry("RegCreateKeyEx", key, std::string(), [&](json& registry) -> unsigned {
        // An existing key, in whatever letter case, keeps its values, and creating it again
        // succeeds.
        if (findIgnoringCase(registry, key) == registry.end())
            registry[key] = json::object();
        return kErrorSuccess;
    });
}

// Gives out no handle; it only tells whether the key could be opened. `forWriting` adds the
// elevation test.
unsigned openRegistryKey(const std::string& key, bool forWriting)
{
    if (const unsigned refused = refusalFor("RegOpenKeyEx", key, forWriting))
        return refused;
    // registryOf may insert an empty section, but only into this local copy.
    json state = MachineState::read();
    json& registry = registryOf(state);
    return findIgnoringCase(registry, key) == registry.end() ? kErrorFileNotFound : kErrorSuccess;
}

unsigned setRegistryValue(const std::string& key, const std::string& name, const RegistryValue& value)
{
    return changeRegistry("RegSetValueEx", key, name, [&](json& registry) -> unsigned {
        const auto keyIt = findIgnoringCase(registry, key);
        // Setting a value does not create its key; createRegistryKey has to come first.
        if (keyIt == registry.end() || !keyIt->is_object())
            return kErrorFileNotFound;
        const auto valueIt = findIgnoringCase(*keyIt, name);
        // Keeps the spelling already stored: setting "forceguest" over "ForceGuest" replaces that
        // entry instead of adding a second one.
        const std::string storedName = valueIt == keyIt->end() ? name : valueIt.key();
        (*keyIt)[storedName] = json{{"type", value.type}, {"data", value.data}};
        return kErrorSuccess;
    });
}

unsigned queryRegistryValue(const std::string& key, const std::string& name, RegistryValue* out)
{
    if (const unsigned refused = refusalFor("RegQueryValueEx", key, false, name))
        return refused;
    // The pointer must live as long as the iterators below, which lead into the shared state. That
    // state is const, so registryOf cannot be used and the section is checked by hand.
    const std::shared_ptr<const json> state = MachineState::snapshot();
    const auto registry = state->find(kRegistrySection);
    if (registry == state->end() || !registry->is_object())
        return kErrorFileNotFound;
    const auto keyIt = findIgnoringCase(*registry, key);
    if (keyIt == registry->end() || !keyIt->is_object())
        return kErrorFileNotFound;
    const auto valueIt = findIgnoringCase(*keyIt, name);
    if (valueIt == keyIt->end() || !valueIt->is_object())
        return kErrorFileNotFound;
    // A null `out` turns the call into a test of existence. A missing type is returned as an empty
    // string, missing data as null.
    if (out) {
        out->type = valueIt->value("type", std::string());
        out->data = valueIt->contains("data") ? valueIt->at("data") : json();
    }
    return kErrorSuccess;
}

unsigned deleteRegistryValue(const std::string& key, const std::string& name)
{
    return changeRegistry("RegDeleteValue", key, name, [&](json& registry) -> unsigned {
        const auto keyIt = findIgnoringCase(registry, key);
        if (keyIt == registry.end() || !keyIt->is_object())
            return kErrorFileNotFound;
        const auto valueIt = findIgnoringCase(*keyIt, name);
        if (valueIt == keyIt->end())
            return kErrorFileNotFound;
        // Removes the value only; the key stays, even when this was its last value.
        keyIt->erase(valueIt);
        return kErrorSuccess;
    });
}

} // namespace platform
