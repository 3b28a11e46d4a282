#pragma once
#include "platform/service_control.h"

#include <string>

// What kova-repair does to the core service KOVA and the watchdog KOVAWatchdog through
// the Service Control Manager. Each action returns false with a text on failure.
namespace repair {

extern const char kCoreServiceName[];     // "KOVA"
extern const char kWatchdogServiceName[]; // "KOVAWatchdog"

// The process-wide Windows error of the failing step, 0 when none (or when the step that
// failed has a fixed text of its own).
unsigned lastError();
void resetLastError();

// 0 on success; 2 when the failing step was refused for rights (5 or 740); else 1.
int exitCodeForLastError(bool ok);
std::string lastErrorText();

// The tool's own full path, empty when not available; the core's program beside it.
std::string toolPath();
std::string coreExePath();

bool startCoreService(std::string* error);
bool stopCoreService(std::string* error);
bool restartCoreService(std::string* error);
bool repairCoreService(std::string* error);
bool installWatchdog(std::string* error);
bool uninstallWatchdog(std::string* error);

void setFailureActions(const platform::ScHandle& service);
bool waitServiceState(const platform::ScHandle& service, unsigned targetState, int polls, std::string* error);

bool isCoreServiceRunning();
bool coreStoppedWithError();

} // namespace repair
