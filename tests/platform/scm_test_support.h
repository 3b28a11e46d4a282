#pragma once
// For tests that start services under the simulated Service Control Manager: this test
// process becomes the reaper of every service it starts (they are double-forked away
// from their starter), and the guard ends and reaps whatever a test left behind.
#include "platform/machine_state.h"
#include "platform/service_record.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

class ServiceProcessGuard {
public:
    ServiceProcessGuard() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~ServiceProcessGuard() { endAll(); }
    ServiceProcessGuard(const ServiceProcessGuard&) = delete;
    ServiceProcessGuard& operator=(const ServiceProcessGuard&) = delete;

    // Kills the live processes the machine still records, then reaps every child,
    // killing those that do not end by themselves within a few seconds.
    static void endAll()
    {
        const nlohmann::json services = platform::service_record::servicesIn(platform::MachineState::read());
        for (const auto& record : services) {
            if (const int pid = platform::service_record::liveProcessId(record))
                ::kill(pid, SIGKILL);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        for (;;) {
            const pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
            if (reaped < 0 && errno == ECHILD)
                return;
            if (reaped > 0)
                continue;
            if (std::chrono::steady_clock::now() > deadline) {
                for (int pid : children())
                    ::kill(pid, SIGKILL);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Waits (bounded) until the process is gone or a zombie.
    static bool waitUntilGone(int pid, std::chrono::milliseconds limit = std::chrono::milliseconds(10000))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (platform::service_record::processStartTime(pid) != 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    static std::vector<int> children()
    {
        std::vector<int> result;
        DIR* proc = ::opendir("/proc");
        if (!proc)
            return result;
        while (dirent* entry = ::readdir(proc)) {
            const int pid = std::atoi(entry->d_name);
            if (pid <= 0)
                continue;
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            const size_t close = text.rfind(')');
            if (close == std::string::npos)
                continue;
            char state = 0;
            int parent = 0;
            if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == ::getpid())
                result.push_back(pid);
        }
        ::closedir(proc);
        return result;
    }
};
