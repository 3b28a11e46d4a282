#pragma once
#include <string>
#include <vector>

namespace platform {

// Account rights of the simulated machine's local security policy: the `lsaRights`
// section of machine.json maps a SID text to the list of its rights
// ("SeNetworkLogonRight", ...). Every call returns a Windows error code; a code injected
// under the Windows function's name ("LsaOpenPolicy", "LsaAddAccountRights",
// "LsaRemoveAccountRights") is returned instead. Opening the policy needs elevation.

// LsaOpenPolicy with all access: 5 when not elevated.
unsigned openLsaPolicy();
// LsaAddAccountRights with one right; adding a right the account holds is no error.
unsigned addAccountRight(const std::string& sid, const std::string& right);
// LsaRemoveAccountRights with one right: 2 when the account does not hold it.
unsigned removeAccountRight(const std::string& sid, const std::string& right);
// LsaEnumerateAccountRights: the rights of the SID, empty when none.
std::vector<std::string> accountRights(const std::string& sid);

} // namespace platform
