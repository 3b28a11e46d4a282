#pragma once
#include <string>
#include <vector>

namespace platform {

// One inbound rule of the simulated Windows firewall.
struct FirewallRule {
    std::string name;
    std::string protocol = "TCP"; // "TCP", "UDP" or "Any"
    int port = 0;                 // local port; 0 means any port
    std::string program;          // full path of the program the rule is bound to, or empty
    std::string group;            // rule group, or empty
    std::string profile = "any";
    std::string action = "allow";
    bool enabled = true;
};

// The inbound rules kept in machine.json's "firewall" section. Every call returns a
// Windows error code (0 on success); changes need elevation (error 5 otherwise), and
// the failure map can inject an error for "firewall.add" or "firewall.remove".
class Firewall {
public:
    // Adds the rule; rules may share a name, as with the real firewall.
    static unsigned addRule(const FirewallRule& rule);

    // Removes every rule with this name (case-insensitive); 2 when none matched.
    static unsigned removeRules(const std::string& name, int* removed = nullptr);

    // Rules with this name (case-insensitive), in the order they were added.
    static std::vector<FirewallRule> findRules(const std::string& name);

    static std::vector<FirewallRule> allRules();
};

} // namespace platform
