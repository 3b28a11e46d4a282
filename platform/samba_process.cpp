/*
 * Finds, launches, watches and ends smbd and the Samba command-line tools. Tools go through
 * runTool, which builds an ExecImage, forks, collects the output up to a deadline and reaps the
 * child with waitChild; smbd is forked by startLocked on a keeper thread instead, because its
 * death signal is tied to the forking thread. Both end in execChild. start, stop and openExitWatch
 * take mutex_, and the Locked methods they call rely on it being held while they read and change
 * pid_, the pid of the running smbd, or 0.
 */
#include "platform/samba_backend.h"
#include "platform/samba_process.h"
#include "platform/samba_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <future>
#include <mutex>
#include <thread>

#include <netinet/in.h>

extern char** environ;

namespace platform {
namespace samba {
namespace {

const char* const kNssWrapperCandidates[] = {
    "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so", "/usr/lib/aarch64-linux-gnu/libnss_wrapper.so",
    "/usr/lib/libnss_wrapper.so"};

} // namespace

bool executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

// An override is returned without a check that it can be run, and an empty result means nothing
// was found, so startLocked tests the path again with executable.
std::string sambaProgram(const std::string& name)
{
    const char* own = name == "smbd"        ? std::getenv("KOVA_SMBD")
                      : name == "smbstatus" ? std::getenv("KOVA_SMBSTATUS")
                      : name == "pdbedit"   ? std::getenv("KOVA_PDBEDIT")
                                            : nullptr;
    if (own && *own)
        return own;
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        if (executable(dir + name))
            return dir + name;
    }
    return std::string();
}

std::string nssWrapperLibrary()
{
    for (const char* candidate : kNssWrapperCandidates) {
        if (::access(candidate, R_OK) == 0)
            return candidate;
    }
    return std::string();
}

// A zombie counts as gone: it has ended and only waits for its parent to reap it.
bool processGone(int pid)
{
    if (::kill(pid, 0) != 0)
        return true;
    std::string stat;
    readText("/proc/" + std::to_string(pid) + "/stat", &stat);
    // The program name stands in parentheses and may itself hold spaces or a parenthesis, so the
    // last one is the mark. In "1234 (smbd) Z 1" it is at index 10 and the state letter at 12. An
    // unreadable stat leaves the text empty, and the process counts as still there.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

void terminateForeign(int pid)
{
    if (pid <= 0 || processGone(pid))
        return;
    ::kill(pid, SIGTERM);
    // Checks every 50 ms for up to 5 seconds before SIGKILL, and does not wait again after that
    // signal.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kStopWaitMs);
    while (!processGone(pid) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollStepMs));
    if (!processGone(pid))
        ::kill(pid, SIGKILL);
}

// The child gets this process's environment with the pairs in `extra` replacing variables of the
// same name. An inherited LD_PRELOAD is left out, for example, so the child does not see two.
ExecImage::ExecImage(std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& extra)
    : arguments(std::move(args))
{
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        const std::string key = text.substr(0, text.find('='));
        if (std::none_of(extra.begin(), extra.end(), [&](const auto& pair) { return pair.first == key; }))
            environment.push_back(text);
    }
    for (const auto& pair : extra)
        environment.push_back(pair.first + "=" + pair.second);
    // Pointers are taken only once both string vectors are complete: a later push_back could move
    // the strings and leave argv or envp dangling. For the same reason the strings must not change
    // afterwards, and execve needs the closing null pointers.
    for (std::string& argument : arguments)
        argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    for (std::string& entry : environment)
        envp.push_back(&entry[0]);
    envp.push_back(nullptr);
}

// Runs in the forked child and never returns. Status 127 reports that the program could not be
// run, which runTool sees as a failure.
[[noreturn]] void execChild(const ExecImage& image, int in, int out, pid_t dieWith)
{
    // The death signal setting survives execve, so it still holds once the new program runs. The
    // parent check covers a parent that ended before prctl, for which no signal would come.
    if (dieWith > 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != dieWith)
            ::_exit(127); // the service ended before the signal was armed
    }
    // The copies made by dup2 do not carry close-on-exec, so 0, 1 and 2 stay open in the new
    // program while everything from 3 up is closed. A negative descriptor leaves the inherited one
    // in place.
    if (in >= 0)
        ::dup2(in, 0);
    if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
    }
    ::close_range(3, ~0U, 0);
    // smbd signals its whole process group when it ends; that must not reach the service.
    ::setpgid(0, 0);
    ::signal(SIGPIPE, SIG_DFL);
    // A blocked-signal mask is inherited through fork and execve; without the reset, a SIGTERM
    // blocked in the forking thread would stay blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(image.argv[0], image.argv.data(), image.envp.data());
    ::_exit(127);
}

// Hands the fork to the keeper thread and blocks until it has the pid. In the child, `forkChild`
// must not return, or the copy would carry on in the keeper's loop; startLocked meets this by
// ending in execChild.
pid_t forkOnKeeperThread(const std::function<pid_t()>& forkChild)
{
    struct Keeper {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> tasks;
    };
    // Never destroyed: its thread waits on it until the process ends.
    static Keeper* const keeper = [] {
        auto* made = new Keeper;
        std::thread([made] {
            for (;;) {
                std::function<void()> task;
                {
                    std::unique_lock<std::mutex> lock(made->mutex);
                    made->wake.wait(lock, [made] { return !made->tasks.empty(); });
                    task = std::move(made->tasks.front());
                    made->tasks.pop_front();
                }
                // Runs outside the lock, so other threads can queue work while a fork is under
                // way.
                task();
            }
        }).detach();
        return made;
    }();
    std::promise<pid_t> result;
    std::future<pid_t> forked = result.get_future();
    {
        std::lock_guard<std::mutex> lock(keeper->mutex);
        // The task refers to locals of this call, which is why the function may not return before
        // get() has the result.
        keeper->tasks.push_back([&] { result.set_value(forkChild()); });
    }
    keeper->wake.notify_one();
    return forked.get();
}

// True once the child is reaped, or when there is no such child to wait for; in that second case
// *status keeps the caller's value. It looks at least once, even with a timeout of 0.
bool waitChild(int pid, int timeoutMs, int* status)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        const int result = ::waitpid(pid, status, WNOHANG);
        if (result == pid || (result < 0 && errno == ECHILD))
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace samba

using namespace samba;

namespace {

constexpr int kListenWaitMs = 10000;

std::string tr(const char* text) { return text; }

} // namespace

// Preloading nss_wrapper makes the programs look up users and groups in these two files instead of
// the system's.
std::vector<std::pair<std::string, std::string>> SambaBackend::toolEnvironment() const
{
    return {{"LD_PRELOAD", nssWrapperLibrary()},
            {"NSS_WRAPPER_PASSWD", runPath("nss/passwd")},
            {"NSS_WRAPPER_GROUP", runPath("nss/group")}};
}

// `arguments` must start with a bare program name, which is replaced by its full path. *output
// receives stdout and stderr together, and the result is true only for exit status 0.
bool SambaBackend::runTool(const std::vector<std::string>& arguments, const std::string& input, std::string* output,
                           int timeoutMs)
{
    const std::string program = sambaProgram(arguments.front());
    if (program.empty()) {
        if (output)
            *output = arguments.front() + " not found";
        return false;
    }
    std::vector<std::string> args = arguments;
    args.front() = program;
    ExecImage image(args, toolEnvironment());
    int in[2], out[2];
    // Close-on-exec keeps these ends out of programs that other threads start meanwhile; a stray
    // copy of the write end would hold back end of file.
    if (::pipe2(in, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return false;
    }
    // After the fork the parent closes the child's two ends. If it kept out[1] open, the read loop
    // would see no end of file and run to the deadline.
    const pid_t pid = ::fork();
    if (pid == 0)
        execChild(image, in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        return false;
    }
    // Every program ignores SIGPIPE; a tool that exits early just loses its input.
    if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0)
        report(false, arguments.front() + " did not take its input");
    ::close(in[1]);
    std::string text;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[8192];
    while (Clock::now() < deadline) {
        pollfd fd{out[0], POLLIN, 0};
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        // The deadline can pass between the loop test and the subtraction, and a negative timeout
        // would make poll wait forever, hence at least 1 ms.
        if (::poll(&fd, 1, std::max(left, 1)) <= 0)
            continue;
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    if (output)
        *output = text;
    int status = 0;
    // Output may end before the process does, or the deadline may have cut it off, so the tool
    // gets one more second. With a timeout of 5000 ms, SIGKILL comes after about 6 seconds.
    if (!waitChild(pid, 1000, &status)) {
        ::kill(pid, SIGKILL);
        waitChild(pid, 1000, &status);
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void SambaBackend::stopStrayDcerpcd()
{
    // smbd starts samba-dcerpcd in a process group of its own; it outlives smbd.
    const int pid = pidFromFile(runPath("pid/samba-dcerpcd.pid"));
    if (pid <= 0)
        return;
    // A pid file can outlive its process and the number can be reused, so the command line must
    // confirm both the program and the configuration.
    const std::string cmdline = cmdlineOf(pid);
    if (cmdline.find("samba-dcerpcd") != std::string::npos && namesOurConf(cmdline))
        terminateForeign(pid);
}

// Looks first at the pid file, then through /proc for servers the file does not name. The smbd in
// pid_ is spared in both passes.
void SambaBackend::stopStaleServers()
{
    // A run that ended without stopping may have left its smbd (and the connections it
    // serves, with the rights of then) on this configuration.
    const int stale = pidFromFile(runPath("pid/smbd.pid"));
    if (stale > 0 && stale != pid_ && namesOurConf(cmdlineOf(stale)))
        terminateForeign(stale);
    const std::string smbd = sambaProgram("smbd");
    // An override may have another file name: "/opt/smbd-test" gives "smbd-test". Without a slash,
    // rfind gives npos, and adding 1 wraps to 0, which keeps the whole text.
    const std::string smbdName = smbd.substr(smbd.rfind('/') + 1);
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return;
    std::vector<int> found;
    while (const dirent* entry = ::readdir(proc)) {
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0 || pid == pid_)
            continue;
        std::string cmdline;
        if (!readText("/proc/" + std::to_string(pid) + "/cmdline", &cmdline))
            continue;
        const std::string program = cmdline.substr(0, cmdline.find('\0'));
        const std::string name = program.substr(program.rfind('/') + 1);
        // Arguments in cmdline are separated by NUL bytes, so a NUL on both sides matches a whole
        // argument: "/x/smb.conf" does not match "/x/smb.conf.bak". The explicit length 1 is
        // needed, since "\0" alone would make an empty string.
        if ((name == "smbd" || name == smbdName) &&
            (cmdline.find(std::string("\0", 1) + confPath() + std::string("\0", 1)) != std::string::npos ||
             cmdline.find(std::string("\0", 1) + folder_ + "/smb.conf" + std::string("\0", 1)) != std::string::npos))
            found.push_back(pid);
    }
    ::closedir(proc);
    for (const int pid : found)
        terminateForeign(pid);
}

// Asking also reaps: once waitpid has collected the child its number may be reused, so pid_ is
// cleared and no later signal can hit a stranger. A process that is not our child but still exists
// counts as alive.
bool SambaBackend::childAliveLocked()
{
    if (pid_ <= 0)
        return false;
    int status = 0;
    const int result = ::waitpid(pid_, &status, WNOHANG);
    if (result == 0)
        return true;
    if (result < 0 && errno == ECHILD && !processGone(pid_))
        return true;
    pid_ = 0;
    return false;
}

// Writes the configuration, clears old servers, tries the port, forks smbd and waits until it
// listens. *retry becomes true only for failures that may pass by themselves, such as a taken port
// or an early exit, and false for a missing program or a forbidden port.
bool SambaBackend::startLocked(std::string* error, bool* retry)
{
    auto fail = [&](const std::string& text, bool mayClear = false) {
        if (error)
            *error = text;
        if (retry)
            *retry = mayClear;
        return false;
    };
    if (!activeLocked())
        return fail(tr("SMB 后端未启用"));
    const std::string smbd = sambaProgram("smbd");
    if (!executable(smbd))
        return fail(tr("未找到 smbd（请安装 Debian 的 samba 软件包），SMB 无法提供服务"));
    if (nssWrapperLibrary().empty())
        return fail(tr("未找到 libnss_wrapper（请安装 Debian 的 libnss-wrapper 软件包），SMB 无法提供服务"));
    bool changed = false;
    // passdb is listed afresh at every start: it may have changed while SMB was off.
    passdbKnown_ = false;
    starting_ = true;
    const bool written = writeFilesLocked(&changed);
    starting_ = false;
    if (!written)
        return fail(tr("无法写入 Samba 配置: ") + folder_);
    // Old servers must go before the port is tried, or an smbd left on this configuration would be
    // reported as another program holding the port.
    stopStaleServers();
    stopStrayDcerpcd();

    const SocketAddress address = socketAddress(addressLocked(), port_, htonl(INADDR_ANY));
    // A trial bind tells a forbidden port from a taken one before smbd runs. SO_REUSEADDR keeps
    // connections in TIME_WAIT from making the port look taken. Other bind errors are left for
    // smbd to meet.
    const int probe = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        const int yes = 1;
        ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        const int bound = ::bind(probe, address.get(), address.length);
        // Saved at once because close may overwrite errno.
        const int bindError = errno;
        ::close(probe);
        if (bound != 0 && (bindError == EACCES || bindError == EPERM))
            return fail(tr("无权绑定 SMB 端口 ") + std::to_string(port_) +
                        tr("（需要 root 或 CAP_NET_BIND_SERVICE），SMB 无法提供服务"));
        if (bound != 0 && bindError == EADDRINUSE)
            return fail(tr("SMB 端口 ") + std::to_string(port_) + tr(" 已被其他程序占用（例如系统自带的 smbd）"), true);
    }

    const std::string logPath = folder_ + "/log/smbd.out";
    const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ExecImage image({smbd, "--foreground", "--no-process-group", "--debug-stdout", "-d", "1", "-s", confPath(), "-l",
                     folder_ + "/log"},
                    toolEnvironment());
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // smbd and the connections it serves end with the service: nothing may serve on with
    // rights nobody manages any more.
    const pid_t self = ::getpid();
    int forkError = 0;
    const pid_t pid = forkOnKeeperThread([&] {
        const pid_t child = ::fork();
        if (child == 0)
            execChild(image, devNull, logFd, self);
        // errno belongs to each thread, so it is copied here on the keeper thread; the caller's
        // own errno would not show why fork failed.
        if (child < 0)
            forkError = errno;
        return child;
    });
    if (devNull >= 0)
        ::close(devNull);
    if (logFd >= 0)
        ::close(logFd);
    if (pid < 0)
        return fail(tr("smbd 启动失败: ") + std::strerror(forkError), true);
    pid_ = pid;
    servedAddress_ = addressLocked();
    servedPort_ = port_;
    move_.clear();
    // Misses counted against an earlier smbd must not count against this one.
    probes_.reached();
    const auto deadline = Clock::now() + std::chrono::milliseconds(kListenWaitMs);
    while (Clock::now() < deadline) {
        if (!childAliveLocked()) {
            std::string log;
            readText(logPath, &log);
            // The log is appended to across starts, so its end holds the newest messages: of 1000
            // bytes, those from 600 on are shown.
            const size_t from = log.size() > 400 ? log.size() - 400 : 0;
            return fail(tr("smbd 启动失败: ") + log.substr(from), true);
        }
        if (listeningLocked())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollStepMs));
    }
    // An smbd that runs but never listens is ended here, so a failed start leaves pid_ at 0.
    stopLocked();
    return fail(tr("smbd 未在端口 ") + std::to_string(port_) + tr(" 上监听"), true);
}

// Calling it on a running, listening smbd does not restart it. One that lives without listening is
// stopped first, then started afresh.
bool SambaBackend::start(std::string* error, bool* retry)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (retry)
        *retry = false;
    if (pid_ > 0 && childAliveLocked() && listeningLocked()) {
        wanted_ = true;
        followEndpointLocked();
        return true;
    }
    if (pid_ > 0)
        stopLocked();
    wanted_ = startLocked(error, retry);
    return wanted_;
}

// Allows 5 seconds after SIGTERM and 5 more after SIGKILL, so a caller can hold mutex_ for some 10
// seconds, plus the time for samba-dcerpcd.
void SambaBackend::stopLocked()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        if (!waitChild(pid_, kStopWaitMs, &status)) {
            ::kill(pid_, SIGKILL);
            waitChild(pid_, kStopWaitMs, &status);
        }
        pid_ = 0;
    }
    if (!folder_.empty())
        stopStrayDcerpcd();
}

void SambaBackend::stop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    wanted_ = false;
    stopLocked();
    // Nothing of the run-time folder outlives smbd: it is made again at the next start.
    if (!runFolder_.empty())
        removeTree(runFolder_);
    granted_ = false;
}

// The returned pidfd becomes readable when smbd ends, and the caller must close it. It is -1, with
// *pid 0, when smbd is not running or the call fails. Holding the lock keeps the other methods
// here from reaping pid_ between the check and the open.
int SambaBackend::openExitWatch(int* pid)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (pid)
        *pid = 0;
    if (!childAliveLocked())
        return -1;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (fd >= 0 && pid)
        *pid = pid_;
    return fd;
}

} // namespace platform
