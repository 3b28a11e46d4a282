/*
 * Reads and changes the JSON records that describe services, tolerating missing or wrongly typed
 * values. Lookups go from the whole state to its services section, then to a stored key and its
 * record. The status is partly stored and partly worked out: the process id comes from comparing
 * the recorded pid and start time with the kernel's. The two settle functions bring a stale record
 * up to date and tell the caller whether it changed; writing the state back is left to the caller.
 */
#include "platform/service_record.h"

#include <chrono>

#include "platform/win_error.h"

#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>

namespace platform {
namespace service_record {
using nlohmann::json;

bool boolField(const json& object, const char* key, bool fallback)
{
    const auto it = object.find(key);
    return (it != object.end() && it->is_boolean()) ? it->get<bool>() : fallback;
}

// A negative number, a fraction or a quoted number gives the fallback, just as a missing key does.
unsigned unsignedField(const json& object, const char* key, unsigned fallback)
{
    const auto it = object.find(key);
    return (it != object.end() && it->is_number_unsigned()) ? it->get<unsigned>() : fallback;
}

std::string textField(const json& object, const char* key, const std::string& fallback)
{
    const auto it = object.find(key);
    return (it != object.end() && it->is_string()) ? it->get<std::string>() : fallback;
}

// Items that are not strings are dropped one by one: ["a", 5, "b"] gives a and b.
std::vector<std::string> textListField(const json& object, const char* key)
{
    std::vector<std::string> list;
    const auto it = object.find(key);
    if (it != object.end() && it->is_array()) {
        for (const json& item : *it) {
            if (item.is_string())
                list.push_back(item.get<std::string>());
        }
    }
    return list;
}

bool sameServiceName(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The cast is needed because tolower is undefined for negative values, which a plain char
        // can hold for bytes above 127.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

namespace {
json systemService(const char* displayName, unsigned startType, unsigned state)
{
    ServiceStatus status;
    status.serviceType = 0x20; // shared process
    status.currentState = state;
    status.controlsAccepted = state == kServiceRunning ? unsigned(kServiceAcceptStop) : 0u;
    // There is no binaryPathName here, which is what marks the service as simulated for
    // settleSlowStart.
    json record = {{"displayName", displayName}, {"serviceType", 0x20}, {"startType", startType},
                   {"errorControl", kServiceErrorNormal}, {"serviceStartName", "LocalSystem"}};
    storeStatus(record, status);
    return record;
}

} // namespace

// A fresh machine runs the file server and has the discovery services installed but idle.
json freshServices()
{
    return json{{"LanmanServer", systemService("Server", kServiceAutoStart, kServiceRunning)},
                {"SSDPSRV", systemService("SSDP Discovery", kServiceDemandStart, kServiceStopped)},
                {"upnphost", systemService("UPnP Device Host", kServiceDemandStart, kServiceStopped)},
                {"fdPHost", systemService("Function Discovery Provider Host", kServiceDemandStart, kServiceStopped)},
                {"FDResPub", systemService("Function Discovery Resource Publication", kServiceDemandStart,
                                           kServiceStopped)}};
}

// Returns a reference into the state, so changes made through it change the state. A section that
// is not an object is replaced by the fresh set.
json& servicesOf(json& state)
{
    if (!state.contains(kServicesSection) || !state[kServicesSection].is_object())
        state[kServicesSection] = freshServices();
    return state[kServicesSection];
}

// Falls back to the fresh set without storing it, so a reader sees the same services that
// servicesOf would create.
json servicesIn(const json& state)
{
    const auto it = state.find(kServicesSection);
    return (it != state.end() && it->is_object()) ? *it : freshServices();
}

long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool settleSlowStart(json& record)
{
    // A record with a program of its own must report RUNNING itself.
    if (record.contains("binaryPathName") || statusOf(record).currentState != kServiceStartPending)
        return false;
    const auto until = record.find("runningAtMs");
    // With runningAtMs at 5000 the service still waits at 4999 and runs at 5000. A missing or
    // non-numeric time counts as already reached.
    if (until != record.end() && until->is_number() && until->get<long long>() > nowMs())
        return false;
    ServiceStatus status = statusOf(record);
    status.currentState = kServiceRunning;
    status.controlsAccepted = kServiceAcceptStop;
    storeStatus(record, status);
    record.erase("runningAtMs");
    return true;
}

// Gives the key in its stored spelling, which callers need for indexing: asking for lanmanserver
// yields LanmanServer. Entries that are not objects are skipped.
std::string findKey(const json& services, const std::string& name)
{
    if (!services.is_object())
        return std::string();
    for (auto it = services.begin(); it != services.end(); ++it) {
        if (it.value().is_object() && sameServiceName(it.key(), name))
            return it.key();
    }
    return std::string();
}

ServiceStatus statusOf(const json& record)
{
    ServiceStatus status;
    status.serviceType = unsignedField(record, "serviceType", kServiceWin32OwnProcess);
    const auto stored = record.find("status");
    if (stored != record.end() && stored->is_object()) {
        status.currentState = unsignedField(*stored, "currentState", kServiceStopped);
        status.controlsAccepted = unsignedField(*stored, "controlsAccepted", 0);
        status.win32ExitCode = unsignedField(*stored, "win32ExitCode", 0);
        status.serviceSpecificExitCode = unsignedField(*stored, "serviceSpecificExitCode", 0);
        status.checkPoint = unsignedField(*stored, "checkPoint", 0);
        status.waitHint = unsignedField(*stored, "waitHint", 0);
    }
    // The process id is not part of the stored status; it is looked up each time and is 0 once the
    // process is gone.
    if (status.currentState != kServiceStopped)
        status.processId = static_cast<unsigned>(liveProcessId(record));
    return status;
}

// Replaces the whole status object. The service type and process id are left out, since statusOf
// takes them from the record's other fields.
void storeStatus(json& record, const ServiceStatus& status)
{
    record["status"] = json{{"currentState", status.currentState},
                            {"controlsAccepted", status.controlsAccepted},
                            {"win32ExitCode", status.win32ExitCode},
                            {"serviceSpecificExitCode", status.serviceSpecificExitCode},
                            {"checkPoint", status.checkPoint},
                            {"waitHint", status.waitHint}};
}

unsigned long long processStartTime(int pid)
{
    if (pid <= 0)
        return 0;
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    if (!file)
        return 0;
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses: fields resume after the last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    fields >> state;
    // A zombie keeps its entry under /proc until its parent collects it, yet it no longer runs.
    if (state == "Z" || state == "X" || state == "x")
        return 0;
    // Field 22 is the start time; `state` was field 3.
    std::string skipped;
    // Skips the 18 fields from 4 to 21, so the next read is field 22.
    for (int field = 4; field < 22; ++field)
        fields >> skipped;
    unsigned long long startTime = 0;
    fields >> startTime;
    return startTime;
}

int recordedProcessId(const json& record)
{
    const auto process = record.find("process");
    if (process == record.end() || !process->is_object())
        return 0;
    return int(unsignedField(*process, "pid", 0));
}

// Without a usable start time the process counts as gone, because the pid alone may by now belong
// to another one.
int liveProcessId(const json& record)
{
    const int pid = recordedProcessId(record);
    if (pid <= 0)
        return 0;
    const json& process = record["process"];
    const auto startTime = process.find("startTime");
    if (startTime == process.end() || !startTime->is_number_unsigned())
        return 0;
    const unsigned long long expected = startTime->get<unsigned long long>();
    // If pid 500 was recorded with start time 9000 and now shows 12000, the number was reused and
    // the result is 0. A recorded 0 is ruled out because processStartTime also returns 0 for a
    // missing process, and the two would match.
    return (expected != 0 && processStartTime(pid) == expected) ? pid : 0;
}

// Records without a process entry are left alone, which covers simulated services and those that
// reported STOPPED.
bool settleVanishedProcess(json& record)
{
    if (!record.contains("process"))
        return false;
    const ServiceStatus current = statusOf(record);
    if (current.currentState == kServiceStopped || liveProcessId(record) != 0)
        return false;
    // Starts from a new status so that the controls and progress values of the dead process are
    // not carried over; only the service type is.
    ServiceStatus stopped;
    stopped.serviceType = current.serviceType;
    stopped.currentState = kServiceStopped;
    stopped.win32ExitCode = kErrorProcessAborted;
    storeStatus(record, stopped);
    // With the entry gone, a second call finds nothing to settle.
    record.erase("process");
    return true;
}

} // namespace service_record
} // namespace platform
