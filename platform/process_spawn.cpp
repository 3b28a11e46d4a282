/*
 * Starts a program as a detached process and finds out whether its exec worked. spawnDetached
 * resolves the program, prepares arguments and environment, forks twice and learns the outcome
 * over two pipes: one brings the pid of the grandchild, the other an errno, sent only when exec
 * fails. execService is the grandchild's part, from the fork to execve. splitCommandLine stands
 * apart and yields a list in the form that spawnDetached takes.
 */
#include "platform/process_spawn.h"

#include "platform/service_record.h"
#include "platform/win_error.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {
namespace {

// The regular-file test is needed because a directory can pass the X_OK check as well.
bool isExecutableFile(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string findInPath(const std::string& program)
{
    // A name with a slash is returned untested; spawnDetached checks that it exists.
    if (program.find('/') != std::string::npos)
        return program;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // The `<=` lets a trailing empty entry count: "/bin:" is searched as "/bin" and then as the
    // current folder.
    while (start <= dirs.size()) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = dirs.substr(start, end - start);
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (isExecutableFile(candidate))
            return candidate;
        start = end + 1;
    }
    return std::string();
}

// Translates the errno that execService sends back; whatever has no case of its own, ENOENT
// included, counts as not found.
unsigned errorForErrno(int error)
{
    switch (error) {
    case EACCES:
    case EPERM: return kErrorAccessDenied;
    case ENOEXEC: return kErrorBadExeFormat;
    case ENOMEM:
    case EAGAIN: return kErrorNotEnoughMemory;
    default: return kErrorFileNotFound;
    }
}

std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& extra)
{
    std::vector<std::string> result;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        bool replaced = false;
        // The "=" is part of the comparison, so setting PATH does not drop PATHEXT.
        for (const auto& variable : extra)
            replaced = replaced || text.compare(0, variable.first.size() + 1, variable.first + "=") == 0;
        if (!replaced)
            result.push_back(text);
    }
    for (const auto& variable : extra)
        result.push_back(variable.first + "=" + variable.second);
    return result;
}

// The pointers lead into the strings themselves, so `texts` must outlive the result and stay
// unchanged while it is used. The closing null is what execve takes as the end of the list.
std::vector<char*> pointersTo(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Carries on after a signal or a partial write. Any other failure is dropped silently; the reader
// notices it by a short count.
void writeAll(int fd, const void* data, size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        bytes += n;
        size -= size_t(n);
    }
}

// Returns fewer bytes than asked for at end of file or on an error, so callers compare the count
// with the size they expect.
size_t readAll(int fd, void* data, size_t size)
{
    char* bytes = static_cast<char*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    return done;
}

// Runs in the grandchild between fork and exec: async-signal-safe calls only.
[[noreturn]] void execService(const char* program, char** argv, char** envp, int errorFd)
{
    // Blocked and ignored signals stay so across execve, hence both are reset here. SIGKILL and
    // SIGSTOP refuse a new action, and that failure is ignored.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        sigaction(sig, &defaults, nullptr);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
    }
    if (::chdir("/") != 0) {
        // Keep the inherited folder; the program does not depend on it.
    }
    // Nothing the starter had open reaches the service (the error pipe closes on exec too).
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // Marks the descriptors rather than closing them, since errorFd must still work if execve
        // fails.
        for (int fd = 3; fd < 4096; ++fd)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::execve(program, argv, envp);
    // Reached only when execve has failed. The errno is saved first because the write may change
    // it.
    const int error = errno;
    writeAll(errorFd, &error, sizeof error);
    ::_exit(127);
}

} // namespace

// Walks the text once with two flags: `quoted` makes white space ordinary, and `inArgument`
// records that an argument has begun even if it is still empty, so that a "" between blanks yields
// an empty argument.
std::vector<std::string> splitCommandLine(const std::string& commandLine)
{
    std::vector<std::string> arguments;
    std::string current;
    bool inArgument = false;
    bool quoted = false;
    size_t i = 0;
    while (i < commandLine.size()) {
        const char c = commandLine[i];
        if (c == '\\') {
            size_t slashes = 0;
            while (i < commandLine.size() && commandLine[i] == '\\') {
                ++slashes;
                ++i;
            }
            // Three backslashes and a quote give one backslash and a literal quote. After an even
            // run the quote is not consumed here; the next pass takes it as a grouping quote.
            if (i < commandLine.size() && commandLine[i] == '"') {
                current.append(slashes / 2, '\\');
                if (slashes % 2 == 1) {
                    current.push_back('"');
                    ++i;
                }
            } else {
                // Away from a quote backslashes are literal, so C:\dir stays as written.
                current.append(slashes, '\\');
            }
            inArgument = true;
            continue;
        }
        if (c == '"') {
            // Quotes may open in the middle of an argument: a"b c"d becomes the single argument ab
            // cd.
            quoted = !quoted;
            inArgument = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inArgument)
                arguments.push_back(current);
            current.clear();
            inArgument = false;
        } else {
            current.push_back(c);
            inArgument = true;
        }
        ++i;
    }
    // The last argument has no white space after it to end it; an unclosed quote ends here too.
    if (inArgument)
        arguments.push_back(current);
    return arguments;
}

SpawnResult spawnDetached(const std::vector<std::string>& arguments,
                          const std::vector<std::pair<std::string, std::string>>& environment)
{
    SpawnResult result;
    if (arguments.empty() || arguments.front().empty()) {
        result.error = kErrorFileNotFound;
        return result;
    }
    const std::string program = findInPath(arguments.front());
    // Only existence is tested here. A file without execute permission goes on to execve, whose
    // EACCES comes back as access denied.
    if (program.empty() || ::access(program.c_str(), F_OK) != 0) {
        result.error = kErrorFileNotFound;
        return result;
    }
    // Everything the children use is prepared before fork.
    std::vector<std::string> argTexts = arguments;
    std::vector<std::string> envTexts = environmentWith(environment);
    std::vector<char*> argv = pointersTo(argTexts);
    std::vector<char*> envp = pointersTo(envTexts);

    // Close-on-exec on errorPipe is what signals success: a working execve closes the last write
    // end, and the parent reads end of file instead of an errno.
    int pidPipe[2];
    int errorPipe[2];
    if (::pipe2(pidPipe, O_CLOEXEC) != 0) {
        result.error = kErrorNotEnoughMemory;
        return result;
    }
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
        ::close(pidPipe[0]);
        ::close(pidPipe[1]);
        result.error = kErrorNotEnoughMemory;
        return result;
    }
    // fork twice so that the service is nobody's child here and never becomes our zombie.
    const pid_t middle = ::fork();
    if (middle == 0) {
        ::setsid();
        // The second fork comes after setsid, so the service is not the session leader and cannot
        // gain a controlling terminal by opening one.
        const pid_t service = ::fork();
        if (service == 0)
            execService(program.c_str(), argv.data(), envp.data(), errorPipe[1]);
        // A failed second fork sends -1, which the parent rejects by its `service <= 0` test.
        writeAll(pidPipe[1], &service, sizeof service);
        ::_exit(0);
    }
    ::close(pidPipe[1]);
    ::close(errorPipe[1]);
    // Reaps the middle process, which exits as soon as it has sent the pid.
    if (middle > 0) {
        while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    pid_t service = -1;
    if (middle < 0 || readAll(pidPipe[0], &service, sizeof service) != sizeof service || service <= 0) {
        result.error = kErrorNotEnoughMemory;
    } else {
        int childError = 0;
        // Waits until the grandchild has executed the program or reported an errno. This ends only
        // because the parent closed its own write end above. A program that exits right after exec
        // still counts as started.
        if (readAll(errorPipe[0], &childError, sizeof childError) == sizeof childError) {
            result.error = errorForErrno(childError);
        } else {
            result.pid = service;
            result.startTime = service_record::processStartTime(service);
        }
    }
    ::close(pidPipe[0]);
    ::close(errorPipe[0]);
    return result;
}

} // namespace platform
