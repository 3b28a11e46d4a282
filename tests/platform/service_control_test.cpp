/*
 * Exercises the service control API end to end against a simulated Service Control Manager whose
 * services are records in the machine state. The fixture opens a manager handle, installs a helper
 * program as a service and starts and controls it through handles. Results are then checked from
 * three sides: the status the API reports, the stored JSON record, and the key=value evidence file
 * whose path the helper gets on its command line. Real processes are involved, so state changes
 * are polled for, and leftovers are killed and reaped after each fixture test. The command line
 * and SDDL tests at the end are plain function checks without the fixture.
 */
#include "platform/machine_state.h"
#include "platform/process_spawn.h"
#include "platform/sddl.h"
#include "platform/service_control.h"
#include "platform/service_dispatcher.h"
#include "platform/service_record.h"
#include "platform/win_error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/scm_test_support.h"
#include "support/temp_system_drive.h"

using namespace platform;

namespace {

const std::string kTestService = std::string(KOVA_BIN_DIR) + "/platform_test_service";

// A private machine with this process as the reaper of its services.
class ServiceManagerTest : public ::testing::Test {
protected:
    // The variable is cleared first because a value of "0" inherited from the environment would
    // make the process count as an interactive user, and opening the manager with all access would
    // then be refused.
    void SetUp() override
    {
        ::unsetenv("KOVA_ELEVATED");
        ASSERT_EQ(openScManager(kScManagerAllAccess, &manager_), kErrorSuccess);
    }
    // The environment is process-wide, so a test that set the variable must not pass it on to the
    // next one. endAll finds its processes through the machine state, which is why it runs here
    // while drive_ still exists.
    void TearDown() override
    {
        ::unsetenv("KOVA_ELEVATED");
        ServiceProcessGuard::endAll();
    }

    std::string evidencePath() const { return drive_.path() + "/evidence.txt"; }

    // Splits each line at its first '=', so "argc=1" becomes argc -> 1 and a later '=' stays in
    // the value. A repeated key keeps its last value. If the file cannot be opened the map is
    // empty, and a caller's at() then throws.
    std::map<std::string, std::string> evidence() const
    {
        std::map<std::string, std::string> values;
        std::ifstream file(evidencePath());
        std::string line;
        while (std::getline(file, line)) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos)
                values[line.substr(0, eq)] = line.substr(eq + 1);
            else
                values[line] = "";
        }
        return values;
    }

    // Registers the helper under `name` without starting it; `mode` selects how the helper
    // behaves. Program and evidence path are both quoted so that a space in either does not split
    // the argument. The check is an EXPECT because gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    ScHandle install(const std::string& name, const std::string& mode)
    {
        ScHandle service;
        const std::string command = "\"" + kTestService + "\" " + mode + " \"" + evidencePath() + "\"";
        EXPECT_EQ(createService(manager_, name, name + " display", kServiceAllAccess, kServiceWin32OwnProcess,
                                kServiceDemandStart, kServiceErrorNormal, command, "", {}, "", &service),
                  kErrorSuccess);
        return service;
    }

    // Polls the status until `state`, at most a few seconds.
    ServiceStatus waitFor(const ScHandle& service, unsigned state)
    {
        ServiceStatus status;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Reaching the deadline is not reported as a failure here. The caller gets the last status
        // seen and has to check currentState itself.
        while (std::chrono::steady_clock::now() < deadline) {
            EXPECT_EQ(queryServiceStatus(service, &status), kErrorSuccess);
            if (status.currentState == state)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status;
    }

    // Reads the stored record directly, without going through a service handle. The lookup is
    // case-sensitive, unlike openService, so the name must be spelled as it was at creation. A
    // missing service gives a null value, which the deletion tests look for.
    nlohmann::json record(const std::string& name) const
    {
        const nlohmann::json services = service_record::servicesIn(MachineState::read());
        return services.contains(name) ? services[name] : nlohmann::json();
    }

    // Declaration order matters: members are destroyed in reverse, so guard_ does its final kill
    // and reap, which reads the machine state, before drive_ goes away.
    TempSystemDrive drive_;
    ServiceProcessGuard guard_;
    ScHandle manager_;
};

} // namespace

TEST_F(ServiceManagerTest, CreateOpenConfigureAndDelete)
{
    ScHandle service = install("Alpha", "normal");
    ScHandle again;
    // The name differs from the installed one only in case and still counts as a duplicate.
    EXPECT_EQ(createService(manager_, "ALPHA", "", kServiceAllAccess, kServiceWin32OwnProcess, kServiceAutoStart,
                            kServiceErrorNormal, "/bin/true", "", {}, "", &again),
              kErrorServiceExists);
    EXPECT_EQ(openService(manager_, "missing", kServiceAllAccess, &again), kErrorServiceDoesNotExist);
    ASSERT_EQ(openService(manager_, "alpha", kServiceQueryConfig | kServiceChangeConfig, &again), kErrorSuccess);
    // The handle carries the name as it was created, not the lower-case spelling used to open it.
    EXPECT_EQ(again.serviceName, "Alpha");

    const std::string command = "/usr/bin/env --help";
    const std::string display = "Alpha again";
    // kServiceNoChange and null pointers leave a field as it was. Only the start type, command and
    // display name change here, so the error control given at creation must still be read back
    // below.
    ASSERT_EQ(changeServiceConfig(again, kServiceNoChange, kServiceAutoStart, kServiceNoChange, &command, nullptr,
                                  nullptr, nullptr, &display),
              kErrorSuccess);
    ServiceConfig config;
    ASSERT_EQ(queryServiceConfig(again, &config), kErrorSuccess);
    EXPECT_EQ(config.startType, unsigned(kServiceAutoStart));
    EXPECT_EQ(config.errorControl, unsigned(kServiceErrorNormal));
    EXPECT_EQ(config.binaryPathName, command);
    EXPECT_EQ(config.displayName, display);
    EXPECT_EQ(config.serviceStartName, "LocalSystem");

    FailureActions actions;
    actions.resetPeriodSeconds = 60;
    actions.actions = {{FailureActionType::Restart, 3000}, {FailureActionType::Restart, 10000}};
    EXPECT_EQ(setServiceDescription(service, "the first"), kErrorSuccess);
    EXPECT_EQ(setServiceFailureActions(service, actions), kErrorSuccess);
    EXPECT_EQ(setServiceFailureActionsFlag(service, true), kErrorSuccess);
    EXPECT_EQ(setServiceSecurity(service, "D:(A;;CCLCRPWP;;;IU)"), kErrorSuccess);
    // A descriptor that does not parse is refused without touching the stored one: the valid
    // string set just before is still in the record afterwards.
    EXPECT_EQ(setServiceSecurity(service, "not a descriptor"), kErrorInvalidParameter);
    const nlohmann::json stored = record("Alpha");
    EXPECT_EQ(stored["description"], "the first");
    EXPECT_EQ(stored["failureActions"]["resetPeriodSeconds"], 60);
    EXPECT_EQ(stored["failureActions"]["actions"][1]["delayMs"], 10000);
    EXPECT_EQ(stored["failureActions"]["actions"][1]["type"], "restart");
    EXPECT_EQ(stored["failureActionsOnNonCrashFailures"], true);
    EXPECT_EQ(stored["securityDescriptor"], "D:(A;;CCLCRPWP;;;IU)");

    // A handle opened without a right cannot use it.
    EXPECT_EQ(setServiceDescription(ScHandle{ScHandle::Kind::Service, "Alpha", kServiceQueryStatus}, "x"),
              kErrorAccessDenied);
    // The service was never started, so its record disappears at once. The handle outlives it, and
    // using it again reports that the service does not exist.
    EXPECT_EQ(deleteService(service), kErrorSuccess);
    EXPECT_TRUE(record("Alpha").is_null());
    EXPECT_EQ(deleteService(service), kErrorServiceDoesNotExist);
}

TEST_F(ServiceManagerTest, RejectsBadArguments)
{
    ScHandle service;
    // Varies only the name, command and start type and keeps the rest valid, so each refusal can
    // be put down to the one bad argument.
    const auto create = [&](const std::string& name, const std::string& command, unsigned startType) {
        return createService(manager_, name, "", kServiceAllAccess, kServiceWin32OwnProcess, startType,
                             kServiceErrorNormal, command, "", {}, "", &service);
    };
    EXPECT_EQ(create("", "/bin/true", kServiceDemandStart), kErrorInvalidName);
    EXPECT_EQ(create("a/b", "/bin/true", kServiceDemandStart), kErrorInvalidName);
    EXPECT_EQ(create("NoCommand", "", kServiceDemandStart), kErrorInvalidParameter);
    EXPECT_EQ(create("BadStart", "/bin/true", 9), kErrorInvalidParameter);
    EXPECT_EQ(createService(ScHandle(), "X", "", 0, kServiceWin32OwnProcess, 2, 1, "/bin/true", "", {}, "", &service),
              kErrorInvalidHandle);
    // No service "X" exists, yet the expected error is about the parameter: the control code has
    // to be judged before the service is looked up.
    EXPECT_EQ(controlService(ScHandle{ScHandle::Kind::Service, "X", kServiceAllAccess}, 999, nullptr),
              kErrorInvalidParameter);
}

TEST_F(ServiceManagerTest, StartRunsTheProgramAndStopEndsIt)
{
    ScHandle service = install("TestSvc", "normal");
    ASSERT_EQ(startService(service), kErrorSuccess);
    ServiceStatus status;
    ASSERT_EQ(queryServiceStatus(service, &status), kErrorSuccess);
    // Either state is right, since the new process reports RUNNING in its own time.
    EXPECT_TRUE(status.currentState == kServiceStartPending || status.currentState == kServiceRunning);

    status = waitFor(service, kServiceRunning);
    ASSERT_EQ(status.currentState, unsigned(kServiceRunning));
    EXPECT_EQ(status.controlsAccepted, unsigned(kServiceAcceptStop));
    // Kept now because a stopped service reports process id 0, and the pid is still needed to wait
    // for the process to end.
    const int pid = int(status.processId);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(startService(service), kErrorServiceAlreadyRunning);

    ServiceStatus afterStop;
    ASSERT_EQ(controlService(service, kServiceControlStop, &afterStop), kErrorSuccess);
    // The handler has run by the time the call returns.
    EXPECT_TRUE(afterStop.currentState == kServiceStopPending || afterStop.currentState == kServiceStopped);
    status = waitFor(service, kServiceStopped);
    EXPECT_EQ(status.win32ExitCode, 0u);
    EXPECT_EQ(status.processId, 0u);
    // STOPPED is a reported state and can come before the process has exited. Waiting here also
    // means the helper can add nothing more to the evidence file when it is read next.
    EXPECT_TRUE(ServiceProcessGuard::waitUntilGone(pid));

    const auto seen = evidence();
    // The command line carries a mode and a path, but the recorded count is 1 with the service
    // name first. These are therefore the arguments handed to the service's main function, not
    // those of the process.
    EXPECT_EQ(seen.at("argc"), "1");
    EXPECT_EQ(seen.at("argv0"), "TestSvc");
    EXPECT_EQ(seen.at("marker"), "TestSvc");
    EXPECT_EQ(seen.at("cwd"), "/");
    EXPECT_EQ(seen.at("devnull"), "yes");
    EXPECT_EQ(seen.at("control"), "1");
    EXPECT_EQ(seen.at("dispatcher"), "0");

    EXPECT_EQ(controlService(service, kServiceControlStop, &status), kErrorServiceNotActive);
}

TEST_F(ServiceManagerTest, ProcessGoneWithoutReportIsStoppedWith1067)
{
    ScHandle service = install("TestSvc", "exit");
    ASSERT_EQ(startService(service), kErrorSuccess);
    // In this mode the helper ends without reporting STOPPED, so the state and the exit code 1067
    // have to come from the manager noticing that the process is gone.
    const ServiceStatus status = waitFor(service, kServiceStopped);
    EXPECT_EQ(status.currentState, unsigned(kServiceStopped));
    EXPECT_EQ(status.win32ExitCode, unsigned(kErrorProcessAborted));
    EXPECT_FALSE(record("TestSvc").contains("process"));
    // It can be started again.
    EXPECT_EQ(startService(service), kErrorSuccess);
}

TEST_F(ServiceManagerTest, KilledServiceIsStoppedWith1067)
{
    ScHandle service = install("TestSvc", "normal");
    ASSERT_EQ(startService(service), kErrorSuccess);
    const ServiceStatus running = waitFor(service, kServiceRunning);
    // Must be fatal: kill() with pid 0 would signal the test's own process group.
    ASSERT_GT(running.processId, 0u);
    ::kill(int(running.processId), SIGKILL);
    // A signal takes effect asynchronously, so a query made straight away could still find the
    // process alive. After this wait a single query, without polling, has to show the service as
    // stopped.
    ASSERT_TRUE(ServiceProcessGuard::waitUntilGone(int(running.processId)));
    ServiceStatus status;
    ASSERT_EQ(queryServiceStatus(service, &status), kErrorSuccess);
    EXPECT_EQ(status.currentState, unsigned(kServiceStopped));
    EXPECT_EQ(status.win32ExitCode, unsigned(kErrorProcessAborted));
}

TEST_F(ServiceManagerTest, StartFailuresAndStateRules)
{
    ScHandle missing;
    ASSERT_EQ(createService(manager_, "Missing", "", kServiceAllAccess, kServiceWin32OwnProcess, kServiceDemandStart,
                            kServiceErrorNormal, "\"/nonexistent/program\" --x", "", {}, "", &missing),
              kErrorSuccess);
    // Creation accepts a path that does not exist; the missing program only shows up at start, and
    // the service stays stopped.
    EXPECT_EQ(startService(missing), kErrorFileNotFound);
    ServiceStatus status;
    ASSERT_EQ(queryServiceStatus(missing, &status), kErrorSuccess);
    EXPECT_EQ(status.currentState, unsigned(kServiceStopped));

    ScHandle disabled = install("Disabled", "normal");
    ASSERT_EQ(changeServiceConfig(disabled, kServiceNoChange, kServiceDisabled, kServiceNoChange, nullptr, nullptr,
                                  nullptr, nullptr, nullptr),
              kErrorSuccess);
    EXPECT_EQ(startService(disabled), kErrorServiceDisabled);

    // A service that has not reported RUNNING accepts no control yet.
    ScHandle sleeper;
    // An ordinary program that never connects to the dispatcher, so the service stays in
    // START_PENDING for as long as it runs. TearDown kills it long before the 30 seconds are over.
    ASSERT_EQ(createService(manager_, "Sleeper", "", kServiceAllAccess, kServiceWin32OwnProcess, kServiceDemandStart,
                            kServiceErrorNormal, "sleep 30", "", {}, "", &sleeper),
              kErrorSuccess);
    ASSERT_EQ(startService(sleeper), kErrorSuccess);
    // The status is filled in even though the control is refused, which the next check relies on.
    // In the same state a pause gets a different error from a stop, while interrogate succeeds.
    EXPECT_EQ(controlService(sleeper, kServiceControlStop, &status), kErrorServiceCannotAcceptCtrl);
    EXPECT_EQ(status.currentState, unsigned(kServiceStartPending));
    EXPECT_EQ(controlService(sleeper, kServiceControlPause, &status), kErrorInvalidServiceControl);
    EXPECT_EQ(controlService(sleeper, kServiceControlInterrogate, &status), kErrorSuccess);
}

TEST_F(ServiceManagerTest, DeleteWhileRunningMarksUntilStopped)
{
    ScHandle service = install("TestSvc", "normal");
    ASSERT_EQ(startService(service), kErrorSuccess);
    ASSERT_EQ(waitFor(service, kServiceRunning).currentState, unsigned(kServiceRunning));

    // Deleting a running service succeeds but only marks the record. Until the service stops, the
    // name stays taken: a second delete, a configuration change and a new service of that name all
    // get the marked-for-delete error.
    EXPECT_EQ(deleteService(service), kErrorSuccess);
    EXPECT_EQ(record("TestSvc")["markedForDelete"], true);
    EXPECT_EQ(deleteService(service), kErrorServiceMarkedForDelete);
    EXPECT_EQ(setServiceDescription(service, "x"), kErrorServiceMarkedForDelete);
    ScHandle again;
    EXPECT_EQ(createService(manager_, "TestSvc", "", kServiceAllAccess, kServiceWin32OwnProcess, kServiceDemandStart,
                            kServiceErrorNormal, "/bin/true", "", {}, "", &again),
              kErrorServiceMarkedForDelete);

    ServiceStatus status;
    ASSERT_EQ(controlService(service, kServiceControlStop, &status), kErrorSuccess);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The stop call may return while the service is still in STOP_PENDING, so the record can
    // outlast it for a moment. The deadline keeps a record that never goes from hanging the test.
    while (!record("TestSvc").is_null() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(record("TestSvc").is_null());
    EXPECT_EQ(queryServiceStatus(service, &status), kErrorServiceDoesNotExist);
}

TEST_F(ServiceManagerTest, HungStopIsMarkedAndGoesWhenTheProcessDies)
{
    ScHandle service = install("TestSvc", "hang-stop");
    ASSERT_EQ(startService(service), kErrorSuccess);
    const ServiceStatus running = waitFor(service, kServiceRunning);
    ServiceStatus status;
    ASSERT_EQ(controlService(service, kServiceControlStop, &status), kErrorSuccess);
    // The helper takes the control but does not finish stopping in this mode. The service stays in
    // STOP_PENDING, where a second stop is refused but a delete can still mark it.
    EXPECT_EQ(status.currentState, unsigned(kServiceStopPending));
    EXPECT_EQ(controlService(service, kServiceControlStop, &status), kErrorServiceCannotAcceptCtrl);
    EXPECT_EQ(deleteService(service), kErrorSuccess);
    ::kill(int(running.processId), SIGKILL);
    ASSERT_TRUE(ServiceProcessGuard::waitUntilGone(int(running.processId)));
    // The order of these checks matters. The first query after the death still succeeds and
    // reports 1067, and by the time it has returned the marked record must be gone.
    EXPECT_EQ(queryServiceStatus(service, &status), kErrorSuccess);
    EXPECT_EQ(status.win32ExitCode, unsigned(kErrorProcessAborted));
    EXPECT_TRUE(record("TestSvc").is_null());
}

TEST_F(ServiceManagerTest, SimulatedServiceWithoutProgram)
{
    // Writes a record with no command straight into the machine state. With no process to wait
    // for, start and stop show their final state at the next query, so this test needs no polling.
    MachineState::update([](nlohmann::json& state) {
        state["services"]["LanmanServer"] = {{"displayName", "Server"}, {"startType", 2}};
        return true;
    });
    ScHandle service;
    ASSERT_EQ(openService(manager_, "lanmanserver", kServiceAllAccess, &service), kErrorSuccess);
    ServiceStatus status;
    ASSERT_EQ(queryServiceStatus(service, &status), kErrorSuccess);
    EXPECT_EQ(status.currentState, unsigned(kServiceStopped));
    ASSERT_EQ(startService(service), kErrorSuccess);
    ASSERT_EQ(queryServiceStatus(service, &status), kErrorSuccess);
    EXPECT_EQ(status.currentState, unsigned(kServiceRunning));
    ASSERT_EQ(controlService(service, kServiceControlStop, &status), kErrorSuccess);
    EXPECT_EQ(status.currentState, unsigned(kServiceStopped));
}

TEST_F(ServiceManagerTest, InteractiveUserGetsOnlyWhatTheDescriptorGrants)
{
    ScHandle plain = install("Plain", "normal");
    ScHandle granted = install("Granted", "normal");
    // The IU entry gives interactive users start (RP), stop (WP) and pause (DT) among others, but
    // neither DC (change configuration) nor SD (delete). It is set before KOVA_ELEVATED becomes
    // "0", while the process still has full rights.
    ASSERT_EQ(setServiceSecurity(granted, "D:(A;;CCLCSWRPWPDTLOCRRC;;;IU)(A;;GA;;;BA)"), kErrorSuccess);

    ::setenv("KOVA_ELEVATED", "0", 1);
    // A fresh handle is needed because rights are fixed when a handle is opened, and manager_ was
    // opened with all access.
    ScHandle manager;
    EXPECT_EQ(openScManager(kScManagerCreateService, &manager), kErrorAccessDenied);
    ASSERT_EQ(openScManager(kScManagerConnect, &manager), kErrorSuccess);
    ScHandle service;
    EXPECT_EQ(openService(manager, "Plain", kServiceQueryStatus, &service), kErrorSuccess);
    EXPECT_EQ(openService(manager, "Plain", kServiceStart, &service), kErrorAccessDenied);
    EXPECT_EQ(openService(manager, "Granted", kServiceQueryStatus | kServiceStart | kServiceStop, &service),
              kErrorSuccess);
    EXPECT_EQ(openService(manager, "Granted", kServiceDelete, &service), kErrorAccessDenied);
    // A request is granted whole or refused: asking for all access fails instead of being cut down
    // to the rights the descriptor does grant.
    EXPECT_EQ(openService(manager, "Granted", kServiceAllAccess, &service), kErrorAccessDenied);
    (void)plain;
}

TEST_F(ServiceManagerTest, InjectedFailuresWin)
{
    ScHandle service = install("TestSvc", "normal");
    // Each entry maps a Windows function name to the error code its call returns: 1053 is the
    // request timeout and 5 is access denied. They apply although the service is installed and the
    // caller has full rights.
    MachineState::update([](nlohmann::json& state) {
        state["failures"]["StartService"] = 1053;
        state["failures"]["OpenSCManager"] = 5;
        return true;
    });
    EXPECT_EQ(startService(service), kErrorServiceRequestTimeout);
    ScHandle manager;
    EXPECT_EQ(openScManager(kScManagerConnect, &manager), kErrorAccessDenied);
    // The injected failure must leave no process recorded as started.
    EXPECT_FALSE(record("TestSvc").contains("process"));
}

TEST_F(ServiceManagerTest, DispatcherRefusesAProcessTheManagerDidNotStart)
{
    ::unsetenv(kScmServiceVariable);
    const std::vector<ServiceTableEntry> table{{"TestSvc", [](int, char**) {}}};
    EXPECT_EQ(startServiceCtrlDispatcher(table), kErrorFailedServiceControllerConnect);
    install("TestSvc", "normal");
    ::setenv(kScmServiceVariable, "TestSvc", 1);
    // Now the service exists and the variable names it, but this process was not started by the
    // manager. The name alone must not be enough to connect.
    EXPECT_EQ(startServiceCtrlDispatcher(table), kErrorFailedServiceControllerConnect);
    ::unsetenv(kScmServiceVariable);
    unsigned error = 0;
    // Outside a running dispatcher, registration gives a null handle and puts the reason in the
    // last argument.
    EXPECT_EQ(registerServiceCtrlHandler("TestSvc", nullptr, nullptr, &error), nullptr);
    EXPECT_EQ(error, unsigned(kErrorFailedServiceControllerConnect));
    EXPECT_EQ(setServiceStatus(nullptr, ServiceStatus()), kErrorInvalidHandle);
}

TEST(CommandLine, SplitsTheWindowsWay)
{
    // C++ escaping hides the real text. In the seventh case it is a\\"b c": two backslashes before
    // a quote become one and the quote opens a quoted part, giving the single argument a\b c.
    // Without a quote after them, as in a\\b, both backslashes stay. A bare pair of quotes is one
    // empty argument, and quotes inside a word join it, so x"y z"w becomes xy zw.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {}},
        {"a b  c", {"a", "b", "c"}},
        {"\"/Program Files/x\" --y", {"/Program Files/x", "--y"}},
        {"\"\"", {""}},
        {"a\\\\b", {"a\\\\b"}},
        {"\"a\\\"b\"", {"a\"b"}},
        {"a\\\\\"b c\"", {"a\\b c"}},
        {"x\"y z\"w", {"xy zw"}},
    };
    for (const auto& [line, expected] : cases)
        EXPECT_EQ(splitCommandLine(line), expected) << line;
}

TEST(Sddl, UserRightsFromTheDiscretionaryList)
{
    const std::string kova = "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)"
                             "(A;;CCLCSWRPWPDTLOCRRC;;;IU)(A;;CCLCSWLOCRRC;;;SU)";
    // These are the nine rights of the IU entry, in its order from CC to RC. The BA entry also
    // holds DC, SD, WD and WO; their absence here shows that administrators' rights are not
    // counted for the user.
    const unsigned user = kServiceQueryConfig | kServiceQueryStatus | kServiceEnumerateDependents | kServiceStart |
                          kServiceStop | kServicePauseContinue | kServiceInterrogate | kServiceUserDefinedControl |
                          kServiceReadControl;
    EXPECT_EQ(sddlUserRights(kova), user);
    EXPECT_EQ(sddlUserRights("D:(A;;GA;;;WD)"), unsigned(kServiceAllAccess));
    // The deny entry takes delete away from what Everyone (WD) was granted.
    EXPECT_EQ(sddlUserRights("D:(A;;GA;;;WD)(D;;SD;;;IU)"), unsigned(kServiceAllAccess) & ~unsigned(kServiceDelete));
    // Rights may also be written as a number: 0x30 is 0x10 (start) plus 0x20 (stop).
    EXPECT_EQ(sddlUserRights("D:(A;;0x30;;;AU)"), unsigned(kServiceStart | kServiceStop));
    EXPECT_EQ(sddlUserRights("D:P(A;;RP;;;BA)"), 0u);
    // Among these are an unknown right (XX), an entry with five fields instead of six, an unknown
    // entry type (Q) and a missing closing parenthesis.
    for (const char* bad : {"", "D:(A;;XX;;;IU)", "D:(A;;RP;;IU)", "D:(Q;;RP;;;IU)", "D:(A;;RP;;;IU", "garbage"})
        EXPECT_FALSE(sddlIsValid(bad)) << bad;
    EXPECT_TRUE(sddlIsValid(kova));
    // A list with no entries is still a valid descriptor.
    EXPECT_TRUE(sddlIsValid("D:"));
}
