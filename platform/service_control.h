#pragma once
#include <string>
#include <vector>

namespace platform {

// The Service Control Manager of the simulated machine: the `services` section of
// machine.json. It is a real process manager: starting a service spawns its registered
// command line detached, with KOVA_SCM_SERVICE=<name> in the environment (the service
// inherits the starter's environment otherwise); the program's dispatcher
// (service_dispatcher.h) writes the service's states back; STOP is delivered as
// SIGTERM. A query that finds the process gone without a STOPPED report answers
// STOPPED with exit code 1067. Service names compare ignoring ASCII case.
//
// Every call returns a Windows error code (0 on success). A code injected into the
// machine's failure map under the Windows function's name ("OpenSCManager",
// "CreateService", "OpenService", "ChangeServiceConfig", "ChangeServiceConfig2",
// "SetServiceObjectSecurity", "QueryServiceConfig", "QueryServiceStatus",
// "StartService", "ControlService", "DeleteService") is returned instead.
//
// Rights: with KOVA_ELEVATED=0 the caller is an interactive user. It may open the
// manager only to connect or enumerate, and a service only with the rights that the
// service's security descriptor grants to interactive, authenticated or all users
// (without one: query, interrogate and user-defined controls). Anything else is 5.
// Failure actions and dependencies are stored only: nothing restarts a failed service by
// itself, and starting a service does not start what it depends on.

// The environment variable that tells a spawned program which service it runs.
extern const char kScmServiceVariable[]; // "KOVA_SCM_SERVICE"

// Rights of the manager and of a service (the Win32 values).
enum ScAccess : unsigned {
    kScManagerConnect = 0x0001,
    kScManagerCreateService = 0x0002,
    kScManagerEnumerateService = 0x0004,
    kScManagerAllAccess = 0xF003F,

    kServiceQueryConfig = 0x0001,
    kServiceChangeConfig = 0x0002,
    kServiceQueryStatus = 0x0004,
    kServiceEnumerateDependents = 0x0008,
    kServiceStart = 0x0010,
    kServiceStop = 0x0020,
    kServicePauseContinue = 0x0040,
    kServiceInterrogate = 0x0080,
    kServiceUserDefinedControl = 0x0100,
    kServiceDelete = 0x00010000,
    kServiceReadControl = 0x00020000,
    kServiceWriteDac = 0x00040000,
    kServiceWriteOwner = 0x00080000,
    kServiceAllAccess = 0x000F01FF,
};

enum : unsigned { kServiceWin32OwnProcess = 0x10 };

enum ServiceStartType : unsigned {
    kServiceBootStart = 0,
    kServiceSystemStart = 1,
    kServiceAutoStart = 2,
    kServiceDemandStart = 3,
    kServiceDisabled = 4,
};

enum ServiceErrorControl : unsigned {
    kServiceErrorIgnore = 0,
    kServiceErrorNormal = 1,
    kServiceErrorSevere = 2,
    kServiceErrorCritical = 3,
};

// Leaves a numeric setting as it is in `changeServiceConfig`.
constexpr unsigned kServiceNoChange = 0xFFFFFFFF;

enum ServiceState : unsigned {
    kServiceStopped = 1,
    kServiceStartPending = 2,
    kServiceStopPending = 3,
    kServiceRunning = 4,
    kServiceContinuePending = 5,
    kServicePausePending = 6,
    kServicePaused = 7,
};

enum ServiceControlCode : unsigned {
    kServiceControlStop = 1,
    kServiceControlPause = 2,
    kServiceControlContinue = 3,
    kServiceControlInterrogate = 4,
    kServiceControlShutdown = 5,
};

enum ServiceAccept : unsigned {
    kServiceAcceptStop = 0x1,
    kServiceAcceptPauseContinue = 0x2,
    kServiceAcceptShutdown = 0x4,
};

struct ServiceStatus {
    unsigned serviceType = kServiceWin32OwnProcess;
    unsigned currentState = kServiceStopped;
    unsigned controlsAccepted = 0;
    unsigned win32ExitCode = 0;
    unsigned serviceSpecificExitCode = 0;
    unsigned checkPoint = 0;
    unsigned waitHint = 0;
    unsigned processId = 0; // 0 unless the process runs
};

struct ServiceConfig {
    unsigned serviceType = kServiceWin32OwnProcess;
    unsigned startType = kServiceDemandStart;
    unsigned errorControl = kServiceErrorNormal;
    std::string binaryPathName;
    std::string loadOrderGroup;
    std::vector<std::string> dependencies;
    std::string serviceStartName; // account; "LocalSystem" when none was given
    std::string displayName;
};

enum class FailureActionType { None = 0, Restart = 1, Reboot = 2, RunCommand = 3 };

struct FailureAction {
    FailureActionType type = FailureActionType::None;
    unsigned delayMs = 0;
};

struct FailureActions {
    unsigned resetPeriodSeconds = 0;
    std::string rebootMessage;
    std::string command;
    std::vector<FailureAction> actions;
};

// An open manager or service. The state lives in machine.json, so a handle is only the
// name and the rights it was opened with; closing it is dropping it.
struct ScHandle {
    enum class Kind { None, Manager, Service };
    Kind kind = Kind::None;
    std::string serviceName; // as stored, for a service handle
    unsigned access = 0;

    explicit operator bool() const { return kind != Kind::None; }
};

// OpenSCManager on the local machine.
unsigned openScManager(unsigned desiredAccess, ScHandle* manager);

// CreateService. An empty account means LocalSystem. 1073 when the service exists,
// 1072 when it exists and is marked for deletion.
unsigned createService(const ScHandle& manager, const std::string& name, const std::string& displayName,
                       unsigned desiredAccess, unsigned serviceType, unsigned startType, unsigned errorControl,
                       const std::string& binaryPathName, const std::string& loadOrderGroup,
                       const std::vector<std::string>& dependencies, const std::string& serviceStartName,
                       ScHandle* service);

// OpenService: 1060 when there is no such service.
unsigned openService(const ScHandle& manager, const std::string& name, unsigned desiredAccess, ScHandle* service);

// ChangeServiceConfig: kServiceNoChange and null pointers leave a setting as it is.
unsigned changeServiceConfig(const ScHandle& service, unsigned serviceType, unsigned startType, unsigned errorControl,
                             const std::string* binaryPathName, const std::string* loadOrderGroup,
                             const std::vector<std::string>* dependencies, const std::string* serviceStartName,
                             const std::string* displayName);

// ChangeServiceConfig2 with the description, the failure actions and the flag that
// applies them also to a stop with an error exit code.
unsigned setServiceDescription(const ScHandle& service, const std::string& description);
unsigned setServiceFailureActions(const ScHandle& service, const FailureActions& actions);
unsigned setServiceFailureActionsFlag(const ScHandle& service, bool onNonCrashFailures);
// ChangeServiceConfig2 with the delayed automatic start flag ("delayedAutoStart").
unsigned setServiceDelayedAutoStart(const ScHandle& service, bool delayed);

// SetServiceObjectSecurity with the discretionary access list of an SDDL text such as
// "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;...;;;BA)". 87 when the text does not parse.
unsigned setServiceSecurity(const ScHandle& service, const std::string& sddl);

unsigned queryServiceConfig(const ScHandle& service, ServiceConfig* config);
unsigned queryServiceStatus(const ScHandle& service, ServiceStatus* status);

// StartService: spawns the command line and leaves the service START_PENDING. 1056 when
// it already runs, 1058 when disabled, 1072 when marked for deletion, 2 when the
// program cannot be found, 5 when it may not be executed.
unsigned startService(const ScHandle& service);

// ControlService. STOP (and SHUTDOWN) reach the process as SIGTERM; the call returns
// once its dispatcher has run the control handler (1053 after 30 s without that).
// INTERROGATE answers the current status. 1062 when the service is not running, 1061
// while it starts or stops, 1052 for a control it does not accept or that this
// machine cannot deliver.
unsigned controlService(const ScHandle& service, unsigned control, ServiceStatus* status);

// DeleteService: removes a stopped service at once; a running one is marked for
// deletion and removed when it stops. 1072 when it is already marked.
unsigned deleteService(const ScHandle& service);

} // namespace platform
