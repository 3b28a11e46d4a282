#pragma once
#include <string>

// kova-repair's command line: options match anywhere, in any case, after any mix of
// leading '-' and '/'.
bool hasOption(int argc, char** argv, const std::string& name);
int reportResult(bool ok, const std::string& successMessage, const std::string& errorText);
void printUsage();

// The whole program: usage, the watchdog service, or the first action given.
int runRepairTool(int argc, char** argv);
