/*
 * Runs a service's main on a thread of its own and turns SIGTERM into a stop call to the service's
 * control handler on the calling thread. The signal handler and the other threads reach that
 * calling thread through a pipe: state changes go into one mutex-guarded Dispatcher, then a byte
 * ends its poll. The handler can only be registered once the dispatcher has started, and the
 * handle from that registration is what status reports need. A STOPPED report is written to the
 * stored record first and then ends the loop, after which the main gets a limited time to return.
 */
#include "platform/service_dispatcher.h"

#include "platform/machine_state.h"
#include "platform/service_record.h"
#include "platform/win_error.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

struct platform::ServiceStatusContext {
    std::string name;
    ServiceHandlerFunction handler = nullptr;
    void* context = nullptr;
};

namespace platform {
namespace {

using nlohmann::json;
using namespace service_record;

// Why the dispatcher thread woke up; one byte each on the wake pipe.
constexpr char kWakeSigterm = 'T';
constexpr char kWakeRegistered = 'R';
// This byte and the next carry no action of their own; they end the poll so that the loop looks at
// the flags again.
constexpr char kWakeStopped = 'S';
constexpr char kWakeMainReturned = 'M';

// How long a service main may take to return after it reported STOPPED.
constexpr auto kMainReturnWait = std::chrono::seconds(10);

// One per process. The mutex guards the flags, the name and the registration; mainDone is
// signalled once mainReturned is set.
struct Dispatcher {
    std::mutex mutex;
    std::condition_variable mainDone;
    bool started = false;
    std::string serviceName; // the manager's key
    // Owns the object that the service holds as its status handle.
    std::unique_ptr<ServiceStatusContext> registration;
    bool stopReported = false;
    bool mainReturned = false;
    bool stopWaiting = false; // a SIGTERM came before the handler was registered
};

Dispatcher& dispatcher()
{
    static Dispatcher instance;
    return instance;
}

// -1 while no dispatcher runs. It is an atomic outside Dispatcher because the signal handler reads
// it and must not take a mutex.
std::atomic<int> wakeWriteFd{-1};

void wake(char reason)
{
    const int fd = wakeWriteFd.load();
    if (fd >= 0) {
        const ssize_t written = ::write(fd, &reason, 1);
        (void)written;
    }
}

void onSigterm(int)
{
    // write may change errno, and the interrupted code may be about to read its own value.
    const int savedErrno = errno;
    wake(kWakeSigterm);
    errno = savedErrno;
}

bool startedByManager(const std::string& marker, std::string* key)
{
    const json state = MachineState::read();
    const json services = servicesIn(state);
    *key = findKey(services, marker);
    if (key->empty())
        return false;
    const json& record = services[*key];
    // Child processes inherit the environment, so the marker alone proves nothing; the recorded
    // pid must be this process.
    return recordedProcessId(record) == int(::getpid());
}

const ServiceTableEntry* entryFor(const std::vector<ServiceTableEntry>& table, const std::string& name)
{
    for (const ServiceTableEntry& entry : table) {
        // An entry without a main is passed over even when its name matches. The result points
        // into the caller's table.
        if (entry.serviceMain && sameServiceName(entry.name, name))
            return &entry;
    }
    // An own-process service runs the one entry whatever its name.
    return (table.size() == 1 && table.front().serviceMain) ? &table.front() : nullptr;
}

// Tells the manager that the handler has run for every control it sent so far.
void acknowledgeControls(const std::string& name)
{
    MachineState::update([&](json& state) {
        json& services = servicesOf(state);
        const std::string key = findKey(services, name);
        if (key.empty())
            return false;
        json& record = services[key];
        // With controlSequence at 3 this stores 3, also when earlier controls were never
        // acknowledged one by one.
        record["controlAcknowledged"] = unsignedField(record, "controlSequence", 0);
        return true;
    });
}

void deliverStop()
{
    Dispatcher& d = dispatcher();
    ServiceHandlerFunction handler = nullptr;
    void* context = nullptr;
    std::string name;
    {
        // The handler is copied under the lock but called after its release: a handler that
        // reports STOPPED enters setServiceStatus, which takes this same mutex and would deadlock.
        std::lock_guard<std::mutex> lock(d.mutex);
        if (!d.registration) {
            d.stopWaiting = true;
            return;
        }
        d.stopWaiting = false;
        handler = d.registration->handler;
        context = d.registration->context;
        name = d.serviceName;
    }
    // Without a handler function the stop is still acknowledged.
    if (handler)
        handler(kServiceControlStop, 0, nullptr, context);
    acknowledgeControls(name);
}

void runDispatchLoop(int wakeReadFd)
{
    Dispatcher& d = dispatcher();
    for (;;) {
        {
            // A main that returned without a handler leaves nobody who could report.
            std::lock_guard<std::mutex> lock(d.mutex);
            // The flags are tested before each poll and are set before their wake byte is written,
            // so a change made just after this test still ends the poll.
            if (d.stopReported || (d.mainReturned && !d.registration))
                return;
        }
        pollfd entry{wakeReadFd, POLLIN, 0};
        // A signal interrupts poll even with SA_RESTART; the next round finds the byte that the
        // signal handler wrote.
        if (::poll(&entry, 1, -1) < 0)
            continue;
        char reasons[64];
        const ssize_t count = ::read(wakeReadFd, reasons, sizeof reasons);
        for (ssize_t i = 0; i < count; ++i) {
            bool waiting = false;
            {
                std::lock_guard<std::mutex> lock(d.mutex);
                waiting = d.stopWaiting;
            }
            // A SIGTERM that comes first sets stopWaiting, and the later registration byte
            // delivers it. If both bytes are read after the registration, the first delivers the
            // stop and clears the flag, so the second does nothing.
            if (reasons[i] == kWakeSigterm || (reasons[i] == kWakeRegistered && waiting))
                deliverStop();
        }
    }
}

} // namespace

unsigned startServiceCtrlDispatcher(const std::vector<ServiceTableEntry>& table)
{
    if (const unsigned injected = MachineState::injectedFailure("StartServiceCtrlDispatcher"))
        return injected;
    const char* marker = std::getenv(kScmServiceVariable);
    std::string key;
    if (!marker || !*marker || !startedByManager(marker, &key))
        return kErrorFailedServiceControllerConnect;
    const ServiceTableEntry* entry = entryFor(table, key);
    if (!entry)
        return kErrorServiceNotInExe;

    Dispatcher& d = dispatcher();
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        // Nothing clears this flag, so a second call is refused even after the first has returned.
        if (d.started)
            return kErrorServiceAlreadyRunning;
        // Set before the service main starts, since registering a handler fails until then.
        d.started = true;
        d.serviceName = key;
    }
    int wakePipe[2];
    // Non-blocking, so that a full pipe cannot hold up the signal handler and an empty one cannot
    // hold up the loop's read.
    if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return kErrorNotEnoughMemory;
    // Published before the handler is installed, so that the first SIGTERM already finds the pipe.
    wakeWriteFd.store(wakePipe[1]);
    struct sigaction action {};
    action.sa_handler = onSigterm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction previous {};
    ::sigaction(SIGTERM, &action, &previous);

    const std::string mainName = entry->name.empty() ? key : entry->name;
    const ServiceMainFunction serviceMain = entry->serviceMain;
    // The name and function are captured by value because a detached thread may outlive the
    // caller's table.
    std::thread mainThread([mainName, serviceMain] {
        std::string argument = mainName;
        char* argv[] = {argument.data(), nullptr};
        serviceMain(1, argv);
        Dispatcher& state = dispatcher();
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            state.mainReturned = true;
        }
        state.mainDone.notify_all();
        wake(kWakeMainReturned);
    });

    runDispatchLoop(wakePipe[0]);

    // The service reported STOPPED; give its main a moment to return, as it normally does
    // right after that report.
    bool returned = false;
    {
        std::unique_lock<std::mutex> lock(d.mutex);
        // The predicate covers a main that returned before this wait began, including one that
        // never registered a handler.
        returned = d.mainDone.wait_for(lock, kMainReturnWait, [&d] { return d.mainReturned; });
    }
    // A joinable std::thread must be joined or detached before its destruction, which would
    // otherwise end the process.
    if (returned)
        mainThread.join();
    else
        mainThread.detach();
    ::sigaction(SIGTERM, &previous, nullptr);
    // Cleared before the descriptors are closed, so that later wakes do not write to a number the
    // kernel has given to something else.
    wakeWriteFd.store(-1);
    ::close(wakePipe[0]);
    ::close(wakePipe[1]);
    return kErrorSuccess;
}

// The returned handle stays owned by the dispatcher. Registering again replaces the context, and
// the earlier handle must not be used after that.
ServiceStatusHandle registerServiceCtrlHandler(const std::string& name, ServiceHandlerFunction handler,
                                               void* context, unsigned* error)
{
    const auto fail = [error](unsigned code) -> ServiceStatusHandle {
        if (error)
            *error = code;
        return nullptr;
    };
    if (const unsigned injected = MachineState::injectedFailure("RegisterServiceCtrlHandler"))
        return fail(injected);
    Dispatcher& d = dispatcher();
    ServiceStatusHandle handle = nullptr;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (!d.started)
            return fail(kErrorFailedServiceControllerConnect);
        if (!sameServiceName(name, d.serviceName))
            return fail(kErrorServiceNotInExe);
        d.registration = std::make_unique<ServiceStatusContext>();
        d.registration->name = d.serviceName;
        d.registration->handler = handler;
        d.registration->context = context;
        handle = d.registration.get();
    }
    // Sent after the registration is in place, so that a stop already waiting finds the handler.
    wake(kWakeRegistered);
    if (error)
        *error = kErrorSuccess;
    return handle;
}

unsigned setServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status)
{
    if (!handle)
        return kErrorInvalidHandle;
    if (status.currentState < kServiceStopped || status.currentState > kServicePaused)
        return kErrorInvalidParameter;
    if (const unsigned injected = MachineState::injectedFailure("SetServiceStatus"))
        return injected;
    const std::string name = handle->name;
    unsigned code = kErrorSuccess;
    const bool written = MachineState::update([&](json& state) {
        json& services = servicesOf(state);
        const std::string key = findKey(services, name);
        // Only the process named in the record may report for the service.
        if (key.empty() || recordedProcessId(services[key]) != int(::getpid())) {
            code = kErrorInvalidHandle;
            return false;
        }
        json& record = services[key];
        storeStatus(record, status);
        if (status.currentState == kServiceStopped) {
            record.erase("process");
            // Deletion of a marked service is completed here. The erase ends the life of the
            // record reference, so it must stay the last use.
            if (boolField(record, "markedForDelete", false))
                services.erase(key);
        }
        return true;
    });
    if (!written)
        return MachineState::updateFailure();
    // The dispatcher is told only after the record holds STOPPED, so its loop does not end on a
    // report that failed to be stored.
    if (code == kErrorSuccess && status.currentState == kServiceStopped) {
        Dispatcher& d = dispatcher();
        {
            std::lock_guard<std::mutex> lock(d.mutex);
            d.stopReported = true;
        }
        wake(kWakeStopped);
    }
    return code;
}

} // namespace platform
