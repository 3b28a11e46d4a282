#pragma once
#include <string>

namespace platform {

// The discretionary access list of a security descriptor text (SDDL), as far as the
// simulated machine needs it: "D:" with optional flags, then ACEs "(type;flags;rights;;;sid)"
// whose rights are two-letter codes (CC, LC, RP, WP, SD, GA, ...) or a hex number.

// True when the text has a discretionary list that parses.
bool sddlIsValid(const std::string& sddl);

// The service rights that the list gives an interactive, non-elevated user (member of
// IU, AU, BU and WD): allowed ACEs of those accounts minus their denied ones. 0 when the
// text does not parse.
unsigned sddlUserRights(const std::string& sddl);

} // namespace platform
