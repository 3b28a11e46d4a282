#pragma once
#include <string>
#include <utility>
#include <vector>

namespace platform {

// Splits a command line the Windows way: white space separates arguments, double quotes
// group them, and backslashes escape a double quote (2n backslashes before a quote give
// n and the quote groups; 2n+1 give n and a literal quote).
std::vector<std::string> splitCommandLine(const std::string& commandLine);

struct SpawnResult {
    unsigned error = 0; // Windows error code: 2 not found, 5 not executable, 193 bad format
    int pid = 0;
    unsigned long long startTime = 0; // see service_record::processStartTime
};

// Starts a program detached from the caller, like a service: its own session, standard
// streams on /dev/null, working folder "/", default signal handling, no inherited file
// descriptors, and the caller's environment with `environment` set on top. A program
// name without "/" is looked up in PATH. Returns once the program has been executed.
SpawnResult spawnDetached(const std::vector<std::string>& arguments,
                          const std::vector<std::pair<std::string, std::string>>& environment);

} // namespace platform
