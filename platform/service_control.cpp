/*
 * Creates, opens, configures, starts, stops and deletes services that exist as JSON records in the
 * shared machine state. A manager handle leads to service handles, and later calls check the
 * rights stored in the handle, then look for an injected failure, and then touch the record. Most
 * changes pass through changeRecord, which brings the record up to date under the machine lock
 * before the actual change and writes the result back. Stopping a spawned service is a handshake
 * in two parts: a sequence number is stored under the lock, then the process is signalled and its
 * acknowledgement awaited without the lock.
 */
#include "platform/service_control.h"

#include "platform/machine_state.h"
#include "platform/process_spawn.h"
#include "platform/sddl.h"
#include "platform/service_record.h"
#include "platform/win_error.h"

#include <chrono>
#include <csignal>
#include <thread>

namespace platform {

const char kScmServiceVariable[] = "KOVA_SCM_SERVICE";

namespace {

using nlohmann::json;
using namespace service_record;

constexpr unsigned kScManagerQueryLockStatus = 0x0010;
constexpr unsigned kInitialStartWaitHintMs = 2000;
// Bounds the whole wait for a stop; the record is read again every kControlPoll until then.
constexpr auto kControlTimeout = std::chrono::seconds(30);
constexpr auto kControlPoll = std::chrono::milliseconds(10);
constexpr size_t kMaxServiceNameLength = 256;

// Rights an interactive user gets on a service without a security descriptor.
constexpr unsigned kDefaultUserServiceRights = kServiceQueryConfig | kServiceQueryStatus | kServiceEnumerateDependents |
                                               kServiceInterrogate | kServiceUserDefinedControl | kServiceReadControl;

// Accepts 1 to 256 bytes without a slash or backslash.
bool validServiceName(const std::string& name)
{
    if (name.empty() || name.size() > kMaxServiceNameLength)
        return false;
    return name.find_first_of("/\\") == std::string::npos;
}

// The handle must hold every bit in `rights`; one missing bit is enough for a refusal. The machine
// state is not consulted, so rights granted at opening stay with the handle.
unsigned requireServiceHandle(const ScHandle& service, unsigned rights)
{
    if (service.kind != ScHandle::Kind::Service)
        return kErrorInvalidHandle;
    return (service.access & rights) == rights ? kErrorSuccess : kErrorAccessDenied;
}

// Runs `change` on the service's record under the machine lock; the record is written
// back when `change` reports that it changed something.
unsigned changeRecord(const std::string& name, const std::function<unsigned(json& record, bool& changed)>& change)
{
    // The lambda's return value says whether to write the state, so the Windows error code travels
    // out through this variable instead.
    unsigned code = kErrorSuccess;
    std::string ioError;
    const bool ok = MachineState::update(
        [&](json& state) {
            json& services = servicesOf(state);
            const std::string key = findKey(services, name);
            if (key.empty()) {
                code = kErrorServiceDoesNotExist;
                return false;
            }
            json& record = services[key];
            // Settling comes first, so that `change` judges the present state of the service and
            // not what was last written down.
            bool changed = settleVanishedProcess(record);
            // The call stands left of ||, as otherwise a true `changed` would skip it.
            changed = settleSlowStart(record) || changed;
            // `changed` may already be true here. `change` may set it but must not clear it, or
            // the settled state would be lost; that state is written even when `change` returns an
            // error.
            code = change(record, changed);
            // A service marked for deletion goes once it has stopped.
            if (boolField(record, "markedForDelete", false) && statusOf(record).currentState == kServiceStopped) {
                // Ends the life of `record`, which refers into `services`; nothing may use it
                // after this.
                services.erase(key);
                changed = true;
            }
            return changed;
        },
        &ioError);
    // A failed update hides whatever code the lambda chose, since the change did not reach the
    // machine state.
    return ok ? code : kErrorAccessDenied;
}

// A change of configuration: refused once the service is marked for deletion.
unsigned changeConfiguration(const ScHandle& service, const char* operation, unsigned rights,
                             const std::function<void(json& record)>& change)
{
    // Checked before the injected failure, so a handle without the rights gets its own error even
    // when a failure is set up for the operation.
    if (const unsigned refused = requireServiceHandle(service, rights))
        return refused;
    if (const unsigned injected = MachineState::injectedFailureFor(operation, service.serviceName))
        return injected;
    // A refusal leaves `changed` as it came, so it causes no write by itself, while a successful
    // change is written even if the values are the same as before.
    return changeRecord(service.serviceName, [&](json& record, bool& changed) -> unsigned {
        if (boolField(record, "markedForDelete", false))
            return kErrorServiceMarkedForDelete;
        change(record);
        changed = true;
        return kErrorSuccess;
    });
}

const char* failureActionName(FailureActionType type)
{
    switch (type) {
    case FailureActionType::Restart: return "restart";
    case FailureActionType::Reboot: return "reboot";
    case FailureActionType::RunCommand: return "runCommand";
    case FailureActionType::None: break;
    }
    return "none";
}

// Gives the right a handle needs for a control. 0 stands for a code that is not handled here,
// which controlService answers with kErrorInvalidParameter; 128 to 255 is the user-defined range.
unsigned rightsForControl(unsigned control)
{
    switch (control) {
    case kServiceControlStop: return kServiceStop;
    case kServiceControlInterrogate: return kServiceInterrogate;
    case kServiceControlPause:
    case kServiceControlContinue: return kServicePauseContinue;
    default: return (control >= 128 && control <= 255) ? unsigned(kServiceUserDefinedControl) : 0u;
    }
}

// Such a record has no program to spawn or signal, so its states are changed directly.
// createService does store a path, and changeServiceConfig with a path turns a simulated service
// into one that is spawned.
bool simulatedService(const json& record) { return !record.contains("binaryPathName"); }

// Validates a STOP and opens the handshake with the service's dispatcher: the
// sequence number it must acknowledge, and the process to signal.
unsigned beginStop(json& record, bool& changed, int* pid, unsigned* sequence)
{
    ServiceStatus status = statusOf(record);
    if (status.currentState == kServiceStopped)
        return kErrorServiceNotActive;
    // Stops at once and leaves *pid at the caller's 0, which tells controlService that there is
    // nobody to signal or wait for.
    if (simulatedService(record)) {
        status.currentState = kServiceStopped;
        status.controlsAccepted = 0;
        status.win32ExitCode = 0;
        storeStatus(record, status);
        changed = true;
        return kErrorSuccess;
    }
    // While a start or stop is under way the service takes no further stop, whatever
    // controlsAccepted says.
    if (status.currentState == kServiceStartPending || status.currentState == kServiceStopPending)
        return kErrorServiceCannotAcceptCtrl;
    if (!(status.controlsAccepted & kServiceAcceptStop))
        return kErrorInvalidServiceControl;
    *pid = liveProcessId(record);
    *sequence = unsignedField(record, "controlSequence", 0) + 1;
    // Counts stops within one run: startService sets 0, so the first stop asks for acknowledgement
    // of 1 and the next one of 2.
    record["controlSequence"] = *sequence;
    changed = true;
    return kErrorSuccess;
}

// Waits until the dispatcher has run the handler for `sequence`, or the process is gone.
bool waitForAcknowledgement(const std::string& name, unsigned sequence)
{
    // The steady clock keeps the timeout right when the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + kControlTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Read afresh on each round, and outside changeRecord: the dispatcher has to write its
        // acknowledgement into the same state meanwhile.
        const json state = MachineState::read();
        const json services = servicesIn(state);
        const std::string key = findKey(services, name);
        // A missing record counts as done, because a service marked for deletion is erased once it
        // has stopped.
        if (key.empty())
            return true;
        const json& record = services[key];
        // With >= a later acknowledgement also serves: a caller waiting for 1 is released by 2. A
        // process that died without acknowledging ends the wait too.
        if (unsignedField(record, "controlAcknowledged", 0) >= sequence || liveProcessId(record) == 0 ||
            statusOf(record).currentState == kServiceStopped)
            return true;
        std::this_thread::sleep_for(kControlPoll);
    }
    return false;
}

// Goes through changeRecord although it only reads, so that a vanished process or a finished slow
// start is settled and written back first. With a null `status` that settling is all it does.
unsigned readStatus(const std::string& name, ServiceStatus* status)
{
    return changeRecord(name, [&](json& record, bool&) -> unsigned {
        if (status)
            *status = statusOf(record);
        return kErrorSuccess;
    });
}

} // namespace

unsigned openScManager(unsigned desiredAccess, ScHandle* manager)
{
    if (const unsigned injected = MachineState::injectedFailure("OpenSCManager"))
        return injected;
    // Together 0x15. A user without elevation who asks for kScManagerCreateService (0x2) has a bit
    // outside that mask and is refused, as is one asking for kScManagerAllAccess.
    const unsigned userRights = kScManagerConnect | kScManagerEnumerateService | kScManagerQueryLockStatus;
    if (!MachineState::isElevated() && (desiredAccess & ~userRights))
        return kErrorAccessDenied;
    if (manager) {
        manager->kind = ScHandle::Kind::Manager;
        manager->serviceName.clear();
        // The right to connect is added even when it was not asked for.
        manager->access = desiredAccess | kScManagerConnect;
    }
    return kErrorSuccess;
}

unsigned createService(const ScHandle& manager, const std::string& name, const std::string& displayName,
                       unsigned desiredAccess, unsigned serviceType, unsigned startType, unsigned errorControl,
                       const std::string& binaryPathName, const std::string& loadOrderGroup,
                       const std::vector<std::string>& dependencies, const std::string& serviceStartName,
                       ScHandle* service)
{
    if (manager.kind != ScHandle::Kind::Manager)
        return kErrorInvalidHandle;
    // openScManager grants this right to elevated callers alone, which is why elevation is not
    // tested again here.
    if (!(manager.access & kScManagerCreateService))
        return kErrorAccessDenied;
    if (const unsigned injected = MachineState::injectedFailure("CreateService"))
        return injected;
    if (!validServiceName(name))
        return kErrorInvalidName;
    // The numbers are unsigned, so the upper bound is the whole range check: start types 0 to 4,
    // error controls 0 to 3.
    if (binaryPathName.empty() || serviceType != kServiceWin32OwnProcess || startType > kServiceDisabled ||
        errorControl > kServiceErrorCritical)
        return kErrorInvalidParameter;

    unsigned code = kErrorSuccess;
    std::string stored = name;
    const bool ok = MachineState::update([&](json& state) {
        json& services = servicesOf(state);
        // The lookup and the insertion share one update, so two callers cannot both find the name
        // free.
        const std::string existing = findKey(services, name);
        if (!existing.empty()) {
            code = boolField(services[existing], "markedForDelete", false) ? kErrorServiceMarkedForDelete
                                                                      : kErrorServiceExists;
            // Nothing is written, and the existing record stays as it is.
            return false;
        }
        json record{{"displayName", displayName.empty() ? name : displayName},
                    {"binaryPathName", binaryPathName},
                    {"serviceType", serviceType},
                    {"startType", startType},
                    {"errorControl", errorControl},
                    {"loadOrderGroup", loadOrderGroup},
                    {"dependencies", dependencies},
                    {"serviceStartName", serviceStartName.empty() ? std::string("LocalSystem") : serviceStartName},
                    {"markedForDelete", false}};
        // A default status is a stopped service with exit code 0; creating does not start
        // anything.
        storeStatus(record, ServiceStatus());
        services[name] = record;
        return true;
    });
    if (!ok)
        return kErrorAccessDenied;
    // On failure the caller's handle is left untouched.
    if (code == kErrorSuccess && service) {
        service->kind = ScHandle::Kind::Service;
        service->serviceName = stored;
        service->access = desiredAccess;
    }
    return code;
}

unsigned openService(const ScHandle& manager, const std::string& name, unsigned desiredAccess, ScHandle* service)
{
    if (manager.kind != ScHandle::Kind::Manager)
        return kErrorInvalidHandle;
    if (const unsigned injected = MachineState::injectedFailureFor("OpenService", name))
        return injected;
    if (!validServiceName(name))
        return kErrorInvalidName;
    // A private copy of the state: opening checks and reads, and writes nothing back.
    json state = MachineState::read();
    const json& services = servicesOf(state);
    const std::string key = findKey(services, name);
    if (key.empty())
        return kErrorServiceDoesNotExist;
    if (!MachineState::isElevated()) {
        const json& record = services[key];
        // A stored descriptor replaces these default rights and does not add to them. The default
        // is 0x2018D, so a user asking for kServiceStart (0x10) needs a descriptor that grants it.
        unsigned allowed = kDefaultUserServiceRights;
        // A descriptor that does not parse yields 0, so a request for any right is then refused.
        if (record.contains("securityDescriptor"))
            allowed = sddlUserRights(textField(record, "securityDescriptor"));
        if (desiredAccess & ~allowed)
            return kErrorAccessDenied;
    }
    if (service) {
        service->kind = ScHandle::Kind::Service;
        // Takes the spelling of the record, which can differ in case from the name the caller
        // gave.
        service->serviceName = key;
        service->access = desiredAccess;
    }
    return kErrorSuccess;
}

unsigned changeServiceConfig(const ScHandle& service, unsigned serviceType, unsigned startType, unsigned errorControl,
                             const std::string* binaryPathName, const std::string* loadOrderGroup,
                             const std::vector<std::string>* dependencies, const std::string* serviceStartName,
                             const std::string* displayName)
{
    // kServiceNoChange is the largest unsigned value and would fail the range checks, so it is let
    // through by name. Bad parameters are reported before the handle is looked at.
    if ((serviceType != kServiceNoChange && serviceType != kServiceWin32OwnProcess) ||
        (startType != kServiceNoChange && startType > kServiceDisabled) ||
        (errorControl != kServiceNoChange && errorControl > kServiceErrorCritical) ||
        (binaryPathName && binaryPathName->empty()))
        return kErrorInvalidParameter;
    // The settings are applied in one update, so others see either the old configuration or the
    // complete new one. A running process is not touched; a new path takes effect at the next
    // start.
    return changeConfiguration(service, "ChangeServiceConfig", kServiceChangeConfig, [&](json& record) {
        if (serviceType != kServiceNoChange)
            record["serviceType"] = serviceType;
        if (startType != kServiceNoChange)
            record["startType"] = startType;
        if (errorControl != kServiceNoChange)
            record["errorControl"] = errorControl;
        if (binaryPathName)
            record["binaryPathName"] = *binaryPathName;
        if (loadOrderGroup)
            record["loadOrderGroup"] = *loadOrderGroup;
        if (dependencies)
            record["dependencies"] = *dependencies;
        // Null keeps the account, while an empty text resets it to LocalSystem.
        if (serviceStartName)
            record["serviceStartName"] = serviceStartName->empty() ? std::string("LocalSystem") : *serviceStartName;
        // An empty display name counts as no change, unlike an empty load order group, which is
        // stored.
        if (displayName && !displayName->empty())
            record["displayName"] = *displayName;
    });
}

unsigned setServiceDescription(const ScHandle& service, const std::string& description)
{
    // The four setters that use this operation name share its injected failure, so one entry for
    // it affects them alike.
    return changeConfiguration(service, "ChangeServiceConfig2", kServiceChangeConfig,
                               [&](json& record) { record["description"] = description; });
}

unsigned setServiceFailureActions(const ScHandle& service, const FailureActions& actions)
{
    // Restart actions also need the right to start the service.
    unsigned rights = kServiceChangeConfig;
    // One restart action is enough to raise the needed rights from 0x2 to 0x12, even if the others
    // are of different types.
    for (const FailureAction& action : actions.actions) {
        if (action.type == FailureActionType::Restart)
            rights |= kServiceStart;
    }
    return changeConfiguration(service, "ChangeServiceConfig2", rights, [&](json& record) {
        // Keeps the caller's order of actions.
        json list = json::array();
        for (const FailureAction& action : actions.actions)
            list.push_back({{"type", failureActionName(action.type)}, {"delayMs", action.delayMs}});
        // Replaces the earlier actions as a whole; an empty list therefore clears them.
        record["failureActions"] = {{"resetPeriodSeconds", actions.resetPeriodSeconds},
                                    {"rebootMessage", actions.rebootMessage},
                                    {"command", actions.command},
                                    {"actions", list}};
    });
}

unsigned setServiceFailureActionsFlag(const ScHandle& service, bool onNonCrashFailures)
{
    return changeConfiguration(service, "ChangeServiceConfig2", kServiceChangeConfig, [&](json& record) {
        // Kept beside "failureActions" and not inside it, so that replacing the actions does not
        // reset the flag.
        record["failureActionsOnNonCrashFailures"] = onNonCrashFailures;
    });
}

unsigned setServiceDelayedAutoStart(const ScHandle& service, bool delayed)
{
    // Stored whatever the start type is, without changing "startType".
    return changeConfiguration(service, "ChangeServiceConfig2", kServiceChangeConfig,
                               [&](json& record) { record["delayedAutoStart"] = delayed; });
}

unsigned setServiceSecurity(const ScHandle& service, const std::string& sddl)
{
    if (const unsigned refused = requireServiceHandle(service, kServiceWriteDac))
        return refused;
    if (const unsigned injected = MachineState::injectedFailure("SetServiceObjectSecurity"))
        return injected;
    // Checked before storing, because openService would read an unparsable text as no rights at
    // all for a user.
    if (!sddlIsValid(sddl))
        return kErrorInvalidParameter;
    // Uses changeRecord directly, so a service marked for deletion still takes a new descriptor.
    return changeRecord(service.serviceName, [&](json& record, bool& changed) -> unsigned {
        // Takes effect when a user next opens the service; handles already open keep their rights.
        record["securityDescriptor"] = sddl;
        changed = true;
        return kErrorSuccess;
    });
}

unsigned queryServiceConfig(const ScHandle& service, ServiceConfig* config)
{
    if (const unsigned refused = requireServiceHandle(service, kServiceQueryConfig))
        return refused;
    if (const unsigned injected = MachineState::injectedFailure("QueryServiceConfig"))
        return injected;
    // Works on a snapshot and settles nothing, as the configuration does not depend on whether the
    // process lives.
    const json state = MachineState::read();
    const json services = servicesIn(state);
    const std::string key = findKey(services, service.serviceName);
    if (key.empty())
        return kErrorServiceDoesNotExist;
    // With a null `config` the call still tells whether the service exists.
    if (config) {
        const json& record = services[key];
        // The fallbacks cover records that lack a field, such as a simulated service without a
        // path; the display name falls back to the service's key.
        config->serviceType = unsignedField(record, "serviceType", kServiceWin32OwnProcess);
        config->startType = unsignedField(record, "startType", kServiceDemandStart);
        config->errorControl = unsignedField(record, "errorControl", kServiceErrorNormal);
        config->binaryPathName = textField(record, "binaryPathName");
        config->loadOrderGroup = textField(record, "loadOrderGroup");
        config->dependencies = textListField(record, "dependencies");
        config->serviceStartName = textField(record, "serviceStartName", "LocalSystem");
        config->displayName = textField(record, "displayName", key);
    }
    return kErrorSuccess;
}

unsigned queryServiceStatus(const ScHandle& service, ServiceStatus* status)
{
    if (const unsigned refused = requireServiceHandle(service, kServiceQueryStatus))
        return refused;
    if (const unsigned injected = MachineState::injectedFailureFor("QueryServiceStatus", service.serviceName))
        return injected;
    // May write to the machine state, since reading a status settles the record first.
    return readStatus(service.serviceName, status);
}

unsigned startService(const ScHandle& service)
{
    if (const unsigned refused = requireServiceHandle(service, kServiceStart))
        return refused;
    if (const unsigned injected = MachineState::injectedFailureFor("StartService", service.serviceName))
        return injected;
    return changeRecord(service.serviceName, [&](json& record, bool& changed) -> unsigned {
        if (boolField(record, "markedForDelete", false))
            return kErrorServiceMarkedForDelete;
        if (unsignedField(record, "startType", kServiceDemandStart) == kServiceDisabled)
            return kErrorServiceDisabled;
        // Any state but stopped is refused, the pending and paused ones included.
        if (statusOf(record).currentState != kServiceStopped)
            return kErrorServiceAlreadyRunning;
        // Begins with a fresh status, so the exit codes and checkpoint of the previous run do not
        // carry over into it.
        ServiceStatus status;
        status.serviceType = unsignedField(record, "serviceType", kServiceWin32OwnProcess);
        if (simulatedService(record)) {
            // Without a delay the service runs at once and accepts a stop. With 1500 it is
            // start-pending, accepts nothing yet, and gets a due time 1500 ms from now in
            // "runningAtMs".
            const unsigned delayMs = unsignedField(record, "startDelayMs", 0);
            status.currentState = delayMs > 0 ? kServiceStartPending : kServiceRunning;
            status.controlsAccepted = delayMs > 0 ? 0u : unsigned(kServiceAcceptStop);
            storeStatus(record, status);
            if (delayMs > 0)
                record["runningAtMs"] = nowMs() + delayMs;
            changed = true;
            return kErrorSuccess;
        }
        // Spawned under the machine lock, so the new process's dispatcher reads its
        // record only once the pid below is in it.
        const SpawnResult spawned = spawnDetached(splitCommandLine(textField(record, "binaryPathName")),
                                                  {{kScmServiceVariable, service.serviceName}});
        // Returns before the record is touched, so a failed spawn leaves the service stopped and
        // the caller gets the spawn error.
        if (spawned.error != kErrorSuccess)
            return spawned.error;
        status.currentState = kServiceStartPending;
        status.waitHint = kInitialStartWaitHintMs;
        storeStatus(record, status);
        // The system can give a pid to another process later, so the start time is stored along
        // with it.
        record["process"] = {{"pid", spawned.pid}, {"startTime", spawned.startTime}};
        // Both counters must go back together: a 3 left in "controlAcknowledged" from the last run
        // would make the first stop, sequence 1, look acknowledged before its handler ran.
        record["controlSequence"] = 0;
        record["controlAcknowledged"] = 0;
        changed = true;
        return kErrorSuccess;
    });
}

unsigned controlService(const ScHandle& service, unsigned control, ServiceStatus* status)
{
    const unsigned rights = rightsForControl(control);
    if (rights == 0)
        return kErrorInvalidParameter;
    if (const unsigned refused = requireServiceHandle(service, rights))
        return refused;
    if (const unsigned injected = MachineState::injectedFailure("ControlService"))
        return injected;

    // Filled by beginStop inside the lambda and used after the lock is released; a pid of 0 means
    // that no signal is to be sent.
    int pid = 0;
    unsigned sequence = 0;
    const unsigned code = changeRecord(service.serviceName, [&](json& record, bool& changed) -> unsigned {
        // Taken before the control acts, so a caller whose control is refused still learns the
        // current status.
        if (status)
            *status = statusOf(record);
        if (control == kServiceControlStop)
            return beginStop(record, changed, &pid, &sequence);
        if (statusOf(record).currentState == kServiceStopped)
            return kErrorServiceNotActive;
        // Interrogation answers the recorded status; other controls have no road to the
        // process on this machine.
        return control == kServiceControlInterrogate ? kErrorSuccess : kErrorInvalidServiceControl;
    });
    // Covers refusals, interrogation, simulated services and a stop that found no live process.
    // After a success the status is read again to show the effect.
    if (code != kErrorSuccess || pid == 0) {
        if (code == kErrorSuccess)
            readStatus(service.serviceName, status);
        return code;
    }
    ::kill(pid, SIGTERM);
    // The signal goes out after changeRecord has returned, so the new sequence number is already
    // stored when the handler runs. Waiting under the lock would keep the dispatcher from
    // reporting back.
    const bool acknowledged = waitForAcknowledgement(service.serviceName, sequence);
    readStatus(service.serviceName, status);
    // After a timeout the request stays in the record, and the service may still stop later.
    return acknowledged ? kErrorSuccess : kErrorServiceRequestTimeout;
}

unsigned deleteService(const ScHandle& service)
{
    if (const unsigned refused = requireServiceHandle(service, kServiceDelete))
        return refused;
    if (const unsigned injected = MachineState::injectedFailure("DeleteService"))
        return injected;
    unsigned code = kErrorSuccess;
    // Calls update directly, since a successful deletion may either erase the record or just mark
    // it.
    const bool ok = MachineState::update([&](json& state) {
        json& services = servicesOf(state);
        const std::string key = findKey(services, service.serviceName);
        if (key.empty()) {
            code = kErrorServiceDoesNotExist;
            return false;
        }
        json& record = services[key];
        if (boolField(record, "markedForDelete", false)) {
            code = kErrorServiceMarkedForDelete;
            return false;
        }
        // Settled first, so that a service whose process has died is erased right away and not
        // marked as if it still ran.
        settleVanishedProcess(record);
        // A marked record stays visible, and refuses starts and configuration changes, until
        // changeRecord finds it stopped and erases it. Handles hold just the name, so after the
        // erasure they get kErrorServiceDoesNotExist.
        if (statusOf(record).currentState == kServiceStopped)
            services.erase(key);
        else
            record["markedForDelete"] = true;
        return true;
    });
    return ok ? code : kErrorAccessDenied;
}

} // namespace platform
