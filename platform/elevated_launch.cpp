/*
 * Records a launch in the machine state and, unless a failure is injected or the file ends in
 * ".exe", starts the program as a child process. shellExecuteElevated hands out the pid,
 * elevatedProcessEnded polls it, and terminateElevatedProcess kills and reaps it. As these are
 * plain children, one of the last two has to collect the exit status, or a zombie remains.
 */
#include "platform/elevated_launch.h"

#include "platform/machine_state.h"
#include "platform/process_spawn.h"

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace platform {
namespace {

const char kSection[] = "elevatedLaunches";

bool endsWithExe(const std::string& file)
{
    if (file.size() < 4)
        return false;
    std::string tail = file.substr(file.size() - 4);
    for (char& c : tail)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".exe";
}

unsigned errorOfErrno(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return 2;
    case EACCES:
    case EPERM:
        return 5;
    case ENOEXEC:
        return 193;
    default:
        return 31; // ERROR_GEN_FAILURE
    }
}

// fork + exec with a pipe that reports a failed exec to the parent.
unsigned startChild(const std::vector<std::string>& arguments, int* pid)
{
    // A successful exec closes the write end through O_CLOEXEC, so the parent reads 0 bytes; a
    // failed one sends its errno, for example ENOENT, which becomes 2.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return 8;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return 8;
    }
    if (child == 0) {
        ::setenv("KOVA_ELEVATED", "1", 1);
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        const int error = errno;
        (void)::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    int error = 0;
    // The parent's own write end is closed by now; while it was open this read could not see the
    // end of the pipe.
    const ssize_t got = ::read(report[0], &error, sizeof error);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof error)) {
        ::waitpid(child, nullptr, 0);
        return errorOfErrno(error);
    }
    *pid = child;
    return 0;
}

} // namespace

unsigned shellExecuteElevated(const std::string& file, const std::string& parameters, int show, int* pid)
{
    if (pid)
        *pid = 0;
    // Recorded before the failure check, so a declined prompt leaves an entry too.
    MachineState::update([&](nlohmann::json& state) {
        nlohmann::json& launches = state[kSection];
        if (!launches.is_array())
            launches = nlohmann::json::array();
        launches.push_back({{"file", file}, {"parameters", parameters}, {"show", show}});
        return true;
    });
    if (const unsigned injected = MachineState::injectedFailure("ShellExecuteEx"))
        return injected;
    if (endsWithExe(file))
        return 0;
    std::vector<std::string> arguments{file};
    for (const std::string& argument : splitCommandLine(parameters))
        arguments.push_back(argument);
    int started = 0;
    const unsigned error = startChild(arguments, &started);
    if (error == 0 && pid)
        *pid = started;
    return error;
}

bool elevatedProcessEnded(int pid, int* exitCode)
{
    int status = 0;
    // 0 means still running. Once the child is reaped, a further call gets -1 and reports exit
    // code 1, so the caller has to keep the first answer.
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == 0)
        return false;
    if (exitCode)
        *exitCode = reaped == pid && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    return true;
}

void terminateElevatedProcess(int pid)
{
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

} // namespace platform
