#pragma once
#include <set>
#include <string>

namespace platform {

// Accounts whose new password has not reached the mirror yet. A change of password marks the
// account here before the new password is in force anywhere, and the mark goes only once the
// machine holds the new password, so that the old one never opens SMB again, also after a
// restart, when the machine could not take the new one (a full disk). A small file of its
// own beside machine.json: it still fits where machine.json no longer does. A file that cannot
// be read may have named any account we made: all of them count as marked, with an ERROR, and
// the file is kept aside and written again naming them, until each gets its password again.
// While the machine cannot list its accounts, such a file stays as it is and takes no new mark.
// `added` tells whether this call made the mark (false: it was there already).
bool markPasswordPending(const std::string& account, std::string* error = nullptr, bool* added = nullptr);
void clearPasswordPending(const std::string& account);
// Lower-case names.
std::set<std::string> pendingPasswords();

} // namespace platform
