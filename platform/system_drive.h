#pragma once
#include <string>

namespace platform {

// Where every "C:/" of the Windows layout lives: $KOVA_SYSTEM_DRIVE, else /var/lib/kova.
std::string systemDrive();

// %ProgramData%: $ProgramData, else <system drive>/ProgramData.
std::string programDataDir();

// The data directory a program was pointed at: $KOVA_DATA_ROOT, empty when unset.
// scripts/run.sh sets it, and a --data-root on a program's command line sets it for that
// process, so the programs it starts (kova-repair, kova-service) find the same directory.
std::string dataRootOverride();
void setDataRootOverride(const std::string& path);

// Joins with exactly one "/" between the parts.
std::string joinPath(const std::string& a, const std::string& b);

} // namespace platform
