// A stand-in for kova-service under the simulated Service Control Manager, for the repair
// tool's and the watchdog's tests. It reads its behaviour from <system drive>/core-mode
// when it starts, appends a line to <system drive>/core-starts, and publishes its HTTP
// address in runtime.json of the data directory.
//   serve        answers GET /api/health with 200
//   hang         accepts connections and never answers
//   crash-start  dies 400 ms into its start without reporting
//   pending      stays START_PENDING until stopped
#include "platform/service_dispatcher.h"
#include "platform/system_drive.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

platform::ServiceStatusHandle statusHandle = nullptr;
std::mutex mutex;
std::condition_variable stopEvent;
bool stopRequested = false;

std::string drive() { return platform::systemDrive(); }

std::string readMode()
{
    std::ifstream in(drive() + "/core-mode");
    std::string mode;
    in >> mode;
    return mode.empty() ? "serve" : mode;
}

void report(unsigned state, unsigned accepted, unsigned exitCode = 0)
{
    platform::ServiceStatus status;
    status.currentState = state;
    status.controlsAccepted = accepted;
    status.win32ExitCode = exitCode;
    platform::setServiceStatus(statusHandle, status);
}

unsigned handler(unsigned control, unsigned, void*, void*)
{
    if (control != platform::kServiceControlStop && control != platform::kServiceControlShutdown)
        return control == platform::kServiceControlInterrogate ? 0 : 120;
    report(platform::kServiceStopPending, platform::kServiceAcceptStop);
    std::lock_guard<std::mutex> lock(mutex);
    stopRequested = true;
    stopEvent.notify_all();
    return 0;
}

// Listens on a free loopback port and serves (or hangs) on a detached thread.
int startHttp(bool answer)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0)
        return 0;
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::thread([listener, answer] {
        std::vector<int> held;
        for (;;) {
            const int client = ::accept(listener, nullptr, nullptr);
            if (client < 0)
                continue;
            if (!answer) {
                held.push_back(client);
                continue;
            }
            char buffer[4096];
            (void)::recv(client, buffer, sizeof buffer, 0);
            const std::string body = "{\"ok\":true}";
            const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            (void)::send(client, response.data(), response.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }).detach();
    return ntohs(address.sin_port);
}

void publishAddress(int port, int startNumber)
{
    const std::string dataDir = platform::programDataDir() + "/KOVA";
    ::mkdir(platform::programDataDir().c_str(), 0755);
    ::mkdir(dataDir.c_str(), 0700);
    // Every other start writes the address with a trailing slash: both forms must work.
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + (startNumber % 2 ? "/" : "");
    const std::string temporary = dataDir + "/runtime.json.tmp";
    std::ofstream(temporary) << "{\"url\":\"" << url << "\",\"port\":" << port << "}";
    ::rename(temporary.c_str(), (dataDir + "/runtime.json").c_str());
}

int countStarts()
{
    std::ifstream in(drive() + "/core-starts");
    int count = 0;
    for (std::string line; std::getline(in, line);)
        ++count;
    return count;
}

void serviceMain(int, char** argv)
{
    const std::string mode = readMode();
    std::ofstream(drive() + "/core-starts", std::ios::app) << mode << " " << ::getpid() << "\n";
    statusHandle = platform::registerServiceCtrlHandler(argv[0], handler, nullptr);
    report(platform::kServiceStartPending, 0);
    if (mode == "crash-start") {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        std::_Exit(3);
    }
    if (mode != "pending") {
        publishAddress(startHttp(mode == "serve"), countStarts());
        report(platform::kServiceRunning, platform::kServiceAcceptStop);
    }
    std::unique_lock<std::mutex> lock(mutex);
    stopEvent.wait(lock, [] { return stopRequested; });
    report(platform::kServiceStopped, 0, 0);
}

} // namespace

int main(int argc, char** argv)
{
    // The arguments the manager started it with, for tests of the registered command line.
    std::ofstream arguments(drive() + "/core-args");
    for (int i = 1; i < argc; ++i)
        arguments << argv[i] << "\n";
    arguments.close();
    return platform::startServiceCtrlDispatcher({{"KOVA", serviceMain}}) == 0 ? 0 : 1;
}
