#pragma once
#include <string>

namespace platform {

// The NT hash of a password as Windows and Samba keep it: MD4 of its UTF-16LE form, as 32
// upper-case hex digits. The machine keeps it so that the SMB password database can be set
// (again) without the password itself.
std::string ntHash(const std::string& utf8Password);

} // namespace platform
