/*
 * Simulates the firewall on one section of the machine state. Firewall answers with Win32 codes,
 * FirewallPolicy and FirewallRules with HRESULTs; they share removeNamed and appendRule, so both
 * sides work on the same rules. Reads take a fresh copy through readSection; changes pass refusal
 * and then edit the live state inside MachineState::update. The classes hold no data of their own,
 * so nothing has to be refreshed between calls.
 */
#include "platform/firewall.h"

#include "platform/machine_state.h"
#include "platform/win_error.h"

#include <algorithm>
#include <cctype>
#include <map>

#include <nlohmann/json.hpp>

namespace platform {
namespace {

const char kSection[] = "firewall";
const char kRules[] = "rules";
const char kProfiles[] = "profiles";
const char kGroups[] = "groups";
const char kIndirectStrings[] = "indirectStrings";

const std::map<std::string, std::string>& defaultIndirectStrings()
{
    static const std::map<std::string, std::string> strings = {
        {"@FirewallAPI.dll,-32752", "Network Discovery"},
        {"@FirewallAPI.dll,-28502", "File and Printer Sharing"},
    };
    return strings;
}

bool sameName(const std::string& a, const std::string& b)
{
    // The size test must come first: std::equal reads as many bytes from b as a has.
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// The member names must match those fromJson reads; a name changed on one side alone would
// silently read back as its default.
nlohmann::json toJson(const FirewallRule& rule)
{
    return nlohmann::json{{"name", rule.name},         {"description", rule.description},
                          {"localPorts", rule.localPorts}, {"protocol", rule.protocol},
                          {"direction", rule.direction}, {"profiles", rule.profiles},
                          {"enabled", rule.enabled},   {"action", rule.action},
                          {"program", rule.program}};
}

// Reads one member and falls back when it is missing or of a type get cannot convert, so a
// hand-edited file does not throw.
template <typename T>
T member(const nlohmann::json& value, const char* key, T fallback)
{
    const auto found = value.find(key);
    if (found == value.end())
        return fallback;
    try {
        return found->get<T>();
    } catch (const nlohmann::json::exception&) {
        return fallback;
    }
}

FirewallRule fromJson(const nlohmann::json& value)
{
    FirewallRule rule;
    // A malformed entry becomes a default rule with an empty name; readRules still lists it.
    if (!value.is_object())
        return rule;
    // The fallbacks repeat FirewallRule's own defaults, so a rule seeded with just a name equals a
    // default rule with that name.
    rule.name = member(value, "name", std::string());
    rule.description = member(value, "description", std::string());
    rule.localPorts = member(value, "localPorts", std::string("*"));
    rule.protocol = member(value, "protocol", kFirewallProtocolTcp);
    rule.direction = member(value, "direction", std::string("in"));
    rule.profiles = member(value, "profiles", kFirewallProfilesAll);
    rule.enabled = member(value, "enabled", true);
    rule.action = member(value, "action", std::string("allow"));
    rule.program = member(value, "program", std::string());
    return rule;
}

nlohmann::json& sectionOf(nlohmann::json& state)
{
    nlohmann::json& section = state[kSection];
    if (!section.is_object())
        section = nlohmann::json::object();
    return section;
}

// The rules array of the section, created when missing or malformed.
nlohmann::json& rulesOf(nlohmann::json& state)
{
    nlohmann::json& rules = sectionOf(state)[kRules];
    if (!rules.is_array())
        rules = nlohmann::json::array();
    return rules;
}

nlohmann::json readSection()
{
    // The section is returned by value because `state` ends with this call. An empty object stands
    // for a missing section, so callers can search it without a further test.
    const nlohmann::json state = MachineState::read();
    const auto section = state.find(kSection);
    if (section == state.end() || !section->is_object())
        return nlohmann::json::object();
    return *section;
}

std::vector<FirewallRule> readRules()
{
    std::vector<FirewallRule> result;
    const nlohmann::json section = readSection();
    const auto rules = section.find(kRules);
    if (rules == section.end() || !rules->is_array())
        return result;
    for (const auto& value : *rules)
        result.push_back(fromJson(value));
    return result;
}

// The code injected for the step, for this object first and then for every object.
unsigned injected(const std::string& step, const std::string& object)
{
    const std::string operation = std::string("firewall.") + step;
    if (!object.empty()) {
        if (const unsigned code = MachineState::injectedFailure(operation + ":" + object))
            return code;
    }
    return MachineState::injectedFailure(operation);
}

HResult injectedHResult(const std::string& step, const std::string& object = std::string())
{
    // An injected 5 comes back as 0x80070005; no injection means kSOk.
    const unsigned code = injected(step, object);
    return code ? hresultFromWin32(code) : kSOk;
}

unsigned refusal(const char* step, const std::string& object)
{
    // Elevation is tested first here, so a caller without it gets error 5 even when another code
    // is injected.
    if (!MachineState::isElevated())
        return kErrorAccessDenied;
    return injected(step, object);
}

unsigned removeNamed(const std::string& name, int* removed)
{
    // Copies the rules to keep instead of erasing while iterating. With rules "Web", "web" and
    // "DNS", removing "WEB" counts 2 and keeps "DNS". Entries that are not objects are kept.
    int count = 0;
    const bool written = MachineState::update([&](nlohmann::json& state) {
        nlohmann::json& rules = rulesOf(state);
        nlohmann::json kept = nlohmann::json::array();
        for (const auto& value : rules) {
            if (value.is_object() && sameName(member(value, "name", std::string()), name))
                ++count;
            else
                kept.push_back(value);
        }
        rules = std::move(kept);
        return count > 0;
    });
    if (removed)
        *removed = count;
    if (!written)
        return MachineState::updateFailure();
    return count > 0 ? kErrorSuccess : kErrorFileNotFound;
}

unsigned appendRule(const FirewallRule& rule)
{
    const bool written = MachineState::update([&](nlohmann::json& state) {
        rulesOf(state).push_back(toJson(rule));
        return true;
    });
    return written ? kErrorSuccess : MachineState::updateFailure();
}

} // namespace

unsigned Firewall::addRule(const FirewallRule& rule)
{
    // A nameless rule is refused before elevation or injected codes are looked at.
    if (rule.name.empty())
        return kErrorInvalidParameter;
    if (const unsigned code = refusal("add", rule.name))
        return code;
    return appendRule(rule);
}

unsigned Firewall::removeRules(const std::string& name, int* removed)
{
    // Zeroed first so that a refused call does not leave an old count behind.
    if (removed)
        *removed = 0;
    if (const unsigned code = refusal("remove", name))
        return code;
    return removeNamed(name, removed);
}

std::vector<FirewallRule> Firewall::findRules(const std::string& name)
{
    std::vector<FirewallRule> matching;
    // readRules returns a fresh vector, so its elements can be moved out rather than copied.
    for (auto& rule : readRules()) {
        if (sameName(rule.name, name))
            matching.push_back(std::move(rule));
    }
    return matching;
}

std::vector<FirewallRule> Firewall::allRules() { return readRules(); }

long Firewall::groupProfiles(const std::string& group)
{
    const nlohmann::json section = readSection();
    const auto groups = section.find(kGroups);
    if (groups == section.end() || !groups->is_object())
        return 0;
    // Keys are compared without regard to case, which a direct lookup cannot do; a match whose
    // value is not an integer is passed over.
    for (auto it = groups->begin(); it != groups->end(); ++it) {
        if (sameName(it.key(), group) && it.value().is_number_integer())
            return it.value().get<long>();
    }
    return 0;
}

// 0 and values that are HRESULT failures already pass unchanged. Others keep their low 16 bits:
// 1223 is 0x4C7 and becomes 0x800704C7.
HResult hresultFromWin32(unsigned code)
{
    if (code == 0 || (code & 0x80000000u))
        return code;
    return 0x80070000u | (code & 0xFFFFu);
}

HResult comInitialize() { return injectedHResult("coinit"); }

// comInitialize keeps no state, so there is nothing to undo.
void comUninitialize() {}

HResult loadIndirectString(const std::string& source, std::string* text)
{
    if (const HResult failed = injectedHResult("resolve", source))
        return failed;
    // A seeded table replaces the built-in one, so a test can leave a string out.
    const nlohmann::json section = readSection();
    const auto seeded = section.find(kIndirectStrings);
    std::string resolved;
    if (seeded != section.end() && seeded->is_object()) {
        resolved = member(*seeded, source.c_str(), std::string());
    } else {
        const auto found = defaultIndirectStrings().find(source);
        if (found != defaultIndirectStrings().end())
            resolved = found->second;
    }
    // An empty text counts as not found, whichever table it came from.
    if (resolved.empty())
        return hresultFromWin32(kErrorFileNotFound);
    if (text)
        *text = resolved;
    return kSOk;
}

HResult createFirewallRule(const std::string& name, FirewallRule* rule)
{
    // The name serves just to pick an injected failure. The rule comes back with its defaults and
    // no name, so the caller has to set one before add accepts it.
    if (const HResult failed = injectedHResult("create", name))
        return failed;
    *rule = FirewallRule();
    return kSOk;
}

HResult FirewallRules::item(const std::string& name, FirewallRule* rule) const
{
    if (const HResult failed = injectedHResult("item", name))
        return failed;
    const std::vector<FirewallRule> found = Firewall::findRules(name);
    if (found.empty())
        return kHResultFileNotFound;
    if (rule)
        *rule = found.front();
    return kSOk;
}

HResult FirewallRules::remove(const std::string& name)
{
    if (const unsigned code = refusal("remove", name))
        return hresultFromWin32(code);
    // The kErrorFileNotFound of removeNamed turns into 0x80070002 here, the same value item gives
    // for an unknown name.
    return hresultFromWin32(removeNamed(name, nullptr));
}

HResult FirewallRules::add(const FirewallRule& rule)
{
    if (rule.name.empty())
        return hresultFromWin32(kErrorInvalidParameter);
    if (const unsigned code = refusal("add", rule.name))
        return hresultFromWin32(code);
    return hresultFromWin32(appendRule(rule));
}

HResult FirewallPolicy::create(std::unique_ptr<FirewallPolicy>* policy)
{
    if (const HResult failed = injectedHResult("policy"))
        return failed;
    *policy = std::make_unique<FirewallPolicy>();
    return kSOk;
}

HResult FirewallPolicy::profileEnabled(long profile, bool* enabled) const
{
    // The decimal mask is both the member name in the file and the object in the failure name, as
    // in "firewall.profile:2".
    const std::string key = std::to_string(profile);
    if (const HResult failed = injectedHResult("profile", key))
        return failed;
    // One profile at a time: a combined mask such as 3 is refused.
    if (profile != kFirewallProfileDomain && profile != kFirewallProfilePrivate && profile != kFirewallProfilePublic)
        return hresultFromWin32(kErrorInvalidParameter);
    const nlohmann::json section = readSection();
    const auto profiles = section.find(kProfiles);
    bool on = true; // the firewall is on for every profile until seeded otherwise
    if (profiles != section.end() && profiles->is_object())
        on = member(*profiles, key.c_str(), true);
    *enabled = on;
    return kSOk;
}

HResult FirewallPolicy::rules(std::unique_ptr<FirewallRules>* rules) const
{
    if (const HResult failed = injectedHResult("rules"))
        return failed;
    *rules = std::make_unique<FirewallRules>();
    return kSOk;
}

HResult FirewallPolicy::enableRuleGroup(long profileMask, const std::string& group, bool enable)
{
    if (const unsigned code = refusal("enableGroup", group))
        return hresultFromWin32(code);
    const bool written = MachineState::update([&](nlohmann::json& state) {
        nlohmann::json& groups = sectionOf(state)[kGroups];
        if (!groups.is_object())
            groups = nlohmann::json::object();
        // Reuse the spelling of a key that is already there, so "network discovery" updates
        // "Network Discovery" instead of adding a second entry.
        std::string key = group;
        for (auto it = groups.begin(); it != groups.end(); ++it) {
            if (sameName(it.key(), group))
                key = it.key();
        }
        const long current = groups.contains(key) ? member(groups, key.c_str(), 0L) : 0L;
        // Other profiles keep their bits: from 2, enabling mask 5 gives 7, and disabling mask 2
        // then gives 5.
        groups[key] = enable ? (current | profileMask) : (current & ~profileMask);
        return true;
    });
    return written ? kSOk : kEAccessDenied;
}

} // namespace platform
