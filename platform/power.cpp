/*
 * Answers power management calls from the machine's JSON state. Each public function first gives
 * an injected failure its chance, then either reads a fresh copy of the section through
 * powerSection or edits the state inside MachineState::update. Nothing is cached here, so a call
 * sees the state as it is read at that moment. Output parameters are written only on the way to
 * returning 0.
 */
#include "platform/power.h"

#include "platform/machine_state.h"

namespace platform {
namespace {

using nlohmann::json;

const char kSection[] = "power";
// Covers both an absent entry and one of the wrong JSON type.
constexpr unsigned kNotFound = 2;

// Returns a copy, which callers must keep in a local while they use iterators into it. A missing
// or malformed section becomes an empty object, because find and value below expect an object.
json powerSection()
{
    const json state = MachineState::read();
    const auto it = state.find(kSection);
    return it != state.end() && it->is_object() ? *it : json::object();
}

std::string settingKey(const std::string& subgroup, const std::string& setting) { return subgroup + "/" + setting; }

} // namespace

unsigned powerGetActiveScheme(std::string* scheme)
{
    if (const unsigned injected = MachineState::injectedFailure("PowerGetActiveScheme"))
        return injected;
    const json power = powerSection();
    const auto it = power.find("activeScheme");
    if (it == power.end() || !it->is_string())
        return kNotFound;
    *scheme = it->get<std::string>();
    return 0;
}

unsigned powerSetActiveScheme(const std::string& scheme)
{
    if (const unsigned injected = MachineState::injectedFailure("PowerSetActiveScheme"))
        return injected;
    unsigned result = 0;
    // The callback's return value only tells update whether to go on, so the error code leaves
    // through the captured `result`.
    MachineState::update([&](json& state) {
        json& power = state[kSection];
        // The order of the tests matters: indexing by name throws on a string or a number, so each
        // level is known to be an object before the next is looked up.
        if (!power.is_object() || !power["schemes"].is_object() || !power["schemes"].contains(scheme)) {
            result = kNotFound;
            return false;
        }
        power["activeScheme"] = scheme;
        // A missing counter starts at 0, so the first activation stores 1. Choosing the scheme
        // that is already active counts too.
        power["activations"] = power.value("activations", 0) + 1;
        return true;
    });
    return result;
}

unsigned powerEnumerateSchemes(unsigned index, std::string* scheme)
{
    if (const unsigned injected = MachineState::injectedFailure("PowerEnumerate"))
        return injected;
    const json power = powerSection();
    const auto schemes = power.find("schemes");
    if (schemes == power.end() || !schemes->is_object())
        return kErrorNoMoreItems;
    // JSON object iterators cannot jump to an index, so the position is counted along. With two
    // schemes, 0 and 1 succeed and 2 gets kErrorNoMoreItems. Since each call reads the state anew,
    // positions hold only while the set of schemes stays the same.
    unsigned position = 0;
    for (auto it = schemes->begin(); it != schemes->end(); ++it, ++position) {
        if (position == index) {
            *scheme = it.key();
            return 0;
        }
    }
    return kErrorNoMoreItems;
}

unsigned powerReadValueIndex(const std::string& scheme, const std::string& subgroup, const std::string& setting,
                             bool ac, unsigned* value)
{
    if (const unsigned injected =
            MachineState::injectedFailure(ac ? "PowerReadACValueIndex" : "PowerReadDCValueIndex"))
        return injected;
    const json power = powerSection();
    const json schemes = power.value("schemes", json::object());
    // `schemes` is const, where indexing a missing key is undefined, so contains has to come
    // first.
    if (!schemes.is_object() || !schemes.contains(scheme) || !schemes[scheme].is_object())
        return kNotFound;
    const json entry = schemes[scheme].value(settingKey(subgroup, setting), json());
    const char* side = ac ? "ac" : "dc";
    // A negative or fractional number is treated as missing.
    if (!entry.is_object() || !entry.contains(side) || !entry[side].is_number_unsigned())
        return kNotFound;
    *value = entry[side].get<unsigned>();
    return 0;
}

unsigned powerWriteValueIndex(const std::string& scheme, const std::string& subgroup, const std::string& setting,
                              bool ac, unsigned value)
{
    if (const unsigned injected =
            MachineState::injectedFailure(ac ? "PowerWriteACValueIndex" : "PowerWriteDCValueIndex"))
        return injected;
    unsigned result = 0;
    MachineState::update([&](json& state) {
        json& schemes = state[kSection]["schemes"];
        if (!schemes.is_object() || !schemes.contains(scheme) || !schemes[scheme].is_object()) {
            result = kNotFound;
            return false;
        }
        // Creates the setting when the scheme lacks it, and leaves the other side alone: writing
        // "ac" keeps a stored "dc".
        schemes[scheme][settingKey(subgroup, setting)][ac ? "ac" : "dc"] = value;
        return true;
    });
    return result;
}

unsigned getSystemPowerStatus(unsigned* batteryFlag)
{
    if (const unsigned injected = MachineState::injectedFailure("GetSystemPowerStatus"))
        return injected;
    const json power = powerSection();
    // The null default fails the is_object test, so a missing battery entry ends as kNotFound.
    const json battery = power.value("battery", json());
    if (!battery.is_object() || !battery.contains("batteryFlag") || !battery["batteryFlag"].is_number_unsigned())
        return kNotFound;
    *batteryFlag = battery["batteryFlag"].get<unsigned>();
    return 0;
}

unsigned getPwrCapabilities(PowerCapabilities* capabilities)
{
    if (const unsigned injected = MachineState::injectedFailure("GetPwrCapabilities"))
        return injected;
    const json power = powerSection();
    const json found = power.value("capabilities", json());
    if (!found.is_object())
        return kNotFound;
    // Only a missing group is an error; a single missing flag reads as false and overwrites what
    // the caller had there.
    capabilities->lidPresent = found.value("lidPresent", false);
    capabilities->systemS4 = found.value("systemS4", false);
    capabilities->hiberFilePresent = found.value("hiberFilePresent", false);
    return 0;
}

} // namespace platform
