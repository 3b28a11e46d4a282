#pragma once
// How one service is kept in the `services` section of machine.json; shared by the
// manager (service_control.cpp) and the dispatcher (service_dispatcher.cpp).
//
//   "<name>": { "displayName", "binaryPathName", "serviceType", "startType",
//               "errorControl", "loadOrderGroup", "dependencies", "serviceStartName",
//               "description", "failureActions", "failureActionsOnNonCrashFailures",
//               "delayedAutoStart",
//               "securityDescriptor", "markedForDelete",
//               "status": { "currentState", "controlsAccepted", "win32ExitCode",
//                           "serviceSpecificExitCode", "checkPoint", "waitHint" },
//               "process": { "pid", "startTime" },       // while a spawned process runs
//               "controlSequence", "controlAcknowledged" } // STOP handshake
//
// A record without "binaryPathName" is simulated by the machine itself (a system
// service such as LanmanServer): start and stop take effect at once, unless the record
// carries "startDelayMs", which holds a start in START_PENDING for that long. A machine
// without a `services` section has LanmanServer (automatic, running) and the discovery
// services SSDPSRV, upnphost, fdPHost and FDResPub (manual, stopped).
#include "platform/service_control.h"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform {
namespace service_record {

const char kServicesSection[] = "services";

bool sameServiceName(const std::string& a, const std::string& b);

// Fields of a record that people and tests may have seeded by hand: a missing or
// wrongly typed value gives the fallback.
bool boolField(const nlohmann::json& object, const char* key, bool fallback);
unsigned unsignedField(const nlohmann::json& object, const char* key, unsigned fallback);
std::string textField(const nlohmann::json& object, const char* key, const std::string& fallback = std::string());
std::vector<std::string> textListField(const nlohmann::json& object, const char* key);

// The `services` object of the state, created when missing.
nlohmann::json& servicesOf(nlohmann::json& state);

// A copy of the `services` object of the state; empty when missing.
nlohmann::json servicesIn(const nlohmann::json& state);

// The stored key of a service, empty when there is none.
std::string findKey(const nlohmann::json& services, const std::string& name);

ServiceStatus statusOf(const nlohmann::json& record);
void storeStatus(nlohmann::json& record, const ServiceStatus& status);

// The `services` section of a machine that nobody has seeded yet.
nlohmann::json freshServices();

// Milliseconds since the epoch, for the slow starts of simulated services.
long long nowMs();

// A simulated service whose start was slowed by `startDelayMs` reaches RUNNING once its
// time has come. True when the record changed.
bool settleSlowStart(nlohmann::json& record);

// The kernel's start time of a live process (clock ticks since boot); 0 when the process
// is gone or a zombie. With the pid it tells a process from a later one with its number.
unsigned long long processStartTime(int pid);

// The pid of the recorded process, alive or not; 0 when none is recorded.
int recordedProcessId(const nlohmann::json& record);

// The recorded process when it still runs, else 0.
int liveProcessId(const nlohmann::json& record);

// A record whose spawned process is gone without a STOPPED report becomes STOPPED with
// exit code 1067. True when the record changed.
bool settleVanishedProcess(nlohmann::json& record);

} // namespace service_record
} // namespace platform
