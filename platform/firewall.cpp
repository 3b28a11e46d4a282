#include "platform/firewall.h"

#include "platform/machine_state.h"
#include "platform/win_error.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace platform {
namespace {

const char kSection[] = "firewall";
const char kRules[] = "rules";

bool sameName(const std::string& a, const std::string& b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

nlohmann::json toJson(const FirewallRule& rule)
{
    return nlohmann::json{{"name", rule.name},         {"direction", "in"},
                          {"protocol", rule.protocol}, {"port", rule.port},
                          {"program", rule.program},   {"group", rule.group},
                          {"profile", rule.profile},   {"action", rule.action},
                          {"enabled", rule.enabled}};
}

FirewallRule fromJson(const nlohmann::json& value)
{
    FirewallRule rule;
    if (!value.is_object())
        return rule;
    rule.name = value.value("name", std::string());
    rule.protocol = value.value("protocol", std::string("TCP"));
    rule.port = value.value("port", 0);
    rule.program = value.value("program", std::string());
    rule.group = value.value("group", std::string());
    rule.profile = value.value("profile", std::string("any"));
    rule.action = value.value("action", std::string("allow"));
    rule.enabled = value.value("enabled", true);
    return rule;
}

// The rules array of the section, created when missing or malformed.
nlohmann::json& rulesOf(nlohmann::json& state)
{
    nlohmann::json& section = state[kSection];
    if (!section.is_object())
        section = nlohmann::json::object();
    nlohmann::json& rules = section[kRules];
    if (!rules.is_array())
        rules = nlohmann::json::array();
    return rules;
}

std::vector<FirewallRule> readRules()
{
    std::vector<FirewallRule> result;
    const nlohmann::json state = MachineState::read();
    const auto section = state.find(kSection);
    if (section == state.end() || !section->is_object())
        return result;
    const auto rules = section->find(kRules);
    if (rules == section->end() || !rules->is_array())
        return result;
    for (const auto& value : *rules)
        result.push_back(fromJson(value));
    return result;
}

unsigned refusal(const char* operation)
{
    if (!MachineState::isElevated())
        return kErrorAccessDenied;
    return MachineState::injectedFailure(operation);
}

} // namespace

unsigned Firewall::addRule(const FirewallRule& rule)
{
    if (rule.name.empty())
        return kErrorInvalidParameter;
    if (const unsigned code = refusal("firewall.add"))
        return code;
    const bool written = MachineState::update([&](nlohmann::json& state) {
        rulesOf(state).push_back(toJson(rule));
        return true;
    });
    return written ? kErrorSuccess : kErrorAccessDenied;
}

unsigned Firewall::removeRules(const std::string& name, int* removed)
{
    if (removed)
        *removed = 0;
    if (const unsigned code = refusal("firewall.remove"))
        return code;
    int count = 0;
    const bool written = MachineState::update([&](nlohmann::json& state) {
        nlohmann::json& rules = rulesOf(state);
        nlohmann::json kept = nlohmann::json::array();
        for (const auto& value : rules) {
            if (value.is_object() && sameName(value.value("name", std::string()), name))
                ++count;
            else
                kept.push_back(value);
        }
        rules = std::move(kept);
        return count > 0;
    });
    if (!written)
        return kErrorAccessDenied;
    if (removed)
        *removed = count;
    return count > 0 ? kErrorSuccess : kErrorFileNotFound;
}

std::vector<FirewallRule> Firewall::findRules(const std::string& name)
{
    std::vector<FirewallRule> matching;
    for (auto& rule : readRules()) {
        if (sameName(rule.name, name))
            matching.push_back(std::move(rule));
    }
    return matching;
}

std::vector<FirewallRule> Firewall::allRules() { return readRules(); }

} // namespace platform
