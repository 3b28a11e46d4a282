#pragma once
#include <string>

namespace platform {

// Where every "C:/" of the Windows layout lives: $KOVA_SYSTEM_DRIVE, else /var/lib/kova.
std::string systemDrive();

// %ProgramData%: $ProgramData, else <system drive>/ProgramData.
std::string programDataDir();

// Joins with exactly one "/" between the parts.
std::string joinPath(const std::string& a, const std::string& b);

} // namespace platform
