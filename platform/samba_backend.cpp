#include "platform/samba_backend.h"

#include "platform/json_members.h"
#include "platform/local_accounts.h"
#include "platform/machine_state.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <ftw.h>
#include <linux/filter.h>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace platform {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const char* const kRunSubfolders[] = {"lock", "state", "cache", "pid", "ncalrpc", "nss", "winbindd", "usershares"};
const char* const kNssWrapperCandidates[] = {
    "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so", "/usr/lib/aarch64-linux-gnu/libnss_wrapper.so",
    "/usr/lib/libnss_wrapper.so"};
const char kGuestAccount[] = "Guest";
constexpr int kListenWaitMs = 10000;
constexpr int kStopWaitMs = 5000;
constexpr int kPollStepMs = 50;
constexpr unsigned kUfAccountDisableFlag = 0x2;
constexpr unsigned kDiskTree = 0;
constexpr int kAnswerWaitMs = 5000;
constexpr int kTcpEstablished = 0x01;
constexpr int kTcpListen = 0x0A;

std::string tr(const char* text) { return text; }

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// The IPv4 or IPv6 address smbd is told to listen on, at `port`; `anyV4` (network order) when
// it listens on every interface or the text is no address.
SocketAddress socketAddress(const std::string& text, int port, in_addr_t anyV4)
{
    SocketAddress out;
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1 && !IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr)) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        out.length = sizeof(sockaddr_in6);
        return out;
    }
    out.storage = sockaddr_storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) != 1 || v4->sin_addr.s_addr == htonl(INADDR_ANY))
        v4->sin_addr.s_addr = anyV4;
    out.length = sizeof(sockaddr_in);
    return out;
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string lastLines(const std::string& text, size_t limit = 400)
{
    std::string tail = text.size() > limit ? text.substr(text.size() - limit) : text;
    std::replace(tail.begin(), tail.end(), '\n', ' ');
    while (!tail.empty() && tail.back() == ' ')
        tail.pop_back();
    return tail;
}

bool executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

// A Samba program: /usr/sbin or /usr/bin first, then PATH. KOVA_SMBD and KOVA_SMBSTATUS
// replace smbd and smbstatus (tests).
std::string sambaProgram(const std::string& name)
{
    const char* own = name == "smbd" ? std::getenv("KOVA_SMBD") : name == "smbstatus" ? std::getenv("KOVA_SMBSTATUS") : nullptr;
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

bool readText(const std::string& path, std::string* out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    *out = buffer.str();
    return true;
}

// Temporary file and rename; unchanged content is left alone.
bool writeIfChanged(const std::string& path, const std::string& text, mode_t mode, bool* changed)
{
    std::string old;
    if (readText(path, &old) && old == text)
        return true;
    const std::string temp = path + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::fsync(fd);
    ::close(fd);
    if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    *changed = true;
    return true;
}

std::string cmdlineOf(int pid)
{
    std::string text;
    readText("/proc/" + std::to_string(pid) + "/cmdline", &text);
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

int pidFromFile(const std::string& path)
{
    std::string text;
    if (!readText(path, &text))
        return 0;
    return std::atoi(text.c_str());
}

bool processGone(int pid)
{
    if (::kill(pid, 0) != 0)
        return true;
    std::string stat;
    readText("/proc/" + std::to_string(pid) + "/stat", &stat);
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Ends a process that is not our child (so it cannot be waited for).
void terminateForeign(int pid)
{
    if (pid <= 0 || processGone(pid))
        return;
    ::kill(pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::milliseconds(kStopWaitMs);
    while (!processGone(pid) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollStepMs));
    if (!processGone(pid))
        ::kill(pid, SIGKILL);
}

bool markedComment(const std::string& comment)
{
    size_t start = 0;
    while (start < comment.size() && std::isspace(static_cast<unsigned char>(comment[start])))
        ++start;
    const std::string head = comment.substr(start, 4);
    return sameAccountName(head, "KOVA") || sameAccountName(head, "LUMO");
}

std::vector<std::string> membersIn(const json& group)
{
    std::vector<std::string> members;
    const auto it = group.find("members");
    if (it != group.end() && it->is_array()) {
        for (const json& member : *it) {
            if (member.is_string())
                members.push_back(member.get<std::string>());
        }
    }
    return members;
}

// argv and envp built before fork, so the child only calls async-signal-safe functions.
struct ExecImage {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::vector<char*> argv;
    std::vector<char*> envp;

    ExecImage(std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& extra)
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
        for (std::string& argument : arguments)
            argv.push_back(&argument[0]);
        argv.push_back(nullptr);
        for (std::string& entry : environment)
            envp.push_back(&entry[0]);
        envp.push_back(nullptr);
    }
};

// `dieWith`: the process whose end must end the child too (0: none).
[[noreturn]] void execChild(const ExecImage& image, int in, int out, pid_t dieWith = 0)
{
    if (dieWith > 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != dieWith)
            ::_exit(127); // the service ended before the signal was armed
    }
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
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(image.argv[0], image.argv.data(), image.envp.data());
    ::_exit(127);
}

// PR_SET_PDEATHSIG fires when the *thread* that forked the child ends, not the process. smbd
// is also started again from pool threads (the health tick), which come and go, so every fork
// of it happens on one thread that lives as long as the process.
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
                task();
            }
        }).detach();
        return made;
    }();
    std::promise<pid_t> result;
    std::future<pid_t> forked = result.get_future();
    {
        std::lock_guard<std::mutex> lock(keeper->mutex);
        keeper->tasks.push_back([&] { result.set_value(forkChild()); });
    }
    keeper->wake.notify_one();
    return forked.get();
}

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

// "ipv4:127.0.0.1:55544" -> "127.0.0.1"; "ipv6:[::1]:445" -> "::1".
std::string addressOf(const std::string& hostname)
{
    std::string text = hostname;
    const size_t colon = text.find(':');
    if (colon != std::string::npos && (text.compare(0, 4, "ipv4") == 0 || text.compare(0, 4, "ipv6") == 0))
        text = text.substr(colon + 1);
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        return text.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    const size_t last = text.rfind(':');
    return last != std::string::npos && text.find(':') == last ? text.substr(0, last) : text;
}

int pidOf(const json& object)
{
    const auto server = object.find("server_id");
    if (server == object.end() || !server->is_object())
        return 0;
    const auto pid = server->find("pid");
    if (pid == server->end())
        return 0;
    if (pid->is_number_integer())
        return pid->get<int>();
    return pid->is_string() ? std::atoi(pid->get<std::string>().c_str()) : 0;
}

// Where smbd's run-time files live: a folder per instance under the machine's run-time folder
// (memory, emptied at boot), so that a full data disk does not stop smbd. KOVA_SMB_RUN_DIR
// replaces the base (tests).
std::string runFolderFor(const std::string& folder)
{
    std::string base;
    const char* own = std::getenv("KOVA_SMB_RUN_DIR");
    const char* session = std::getenv("XDG_RUNTIME_DIR");
    if (own && *own)
        base = own;
    else if (::geteuid() == 0)
        base = "/run/kova-service";
    else if (session && *session)
        base = std::string(session) + "/kova-service";
    else
        base = "/tmp/kova-service-" + std::to_string(::geteuid());
    uint64_t hash = 1469598103934665603ull; // FNV-1a of the lasting folder
    for (const unsigned char c : folder) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char name[40];
    std::snprintf(name, sizeof name, "samba-%016llx", static_cast<unsigned long long>(hash));
    ::mkdir(base.c_str(), 0700);
    return base + "/" + name;
}

bool removeTree(const std::string& path)
{
    return ::nftw(
               path.c_str(), [](const char* entry, const struct stat*, int, FTW*) { return ::remove(entry); }, 16,
               FTW_DEPTH | FTW_PHYS) == 0;
}

// One line of /proc/net/tcp or tcp6: the local address as the kernel prints it (hex words).
struct TcpSocket {
    std::string local;
    int port = 0;
    int state = 0;
    unsigned long inode = 0;
};

std::vector<TcpSocket> tcpSockets()
{
    std::vector<TcpSocket> out;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
                continue;
            const size_t colon = local.find(':');
            if (colon == std::string::npos)
                continue;
            out.push_back({local.substr(0, colon), int(std::strtol(local.c_str() + colon + 1, nullptr, 16)),
                           int(std::strtol(state.c_str(), nullptr, 16)), inode});
        }
    }
    return out;
}

// The address as /proc/net/tcp prints it: each 32-bit word of the network-order bytes in hex.
std::string kernelHex(const std::string& text)
{
    unsigned char bytes[16];
    size_t length = 0;
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1)
        length = 4;
    else if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1)
        length = 16;
    std::string hex;
    for (size_t word = 0; word < length; word += 4) {
        uint32_t value = 0;
        std::memcpy(&value, bytes + word, 4);
        char part[9];
        std::snprintf(part, sizeof part, "%08X", value);
        hex += part;
    }
    return hex;
}

// Socket inode -> descriptor number, for every socket the process holds.
std::map<unsigned long, int> socketsOf(int pid)
{
    std::map<unsigned long, int> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(dir.c_str());
    if (!fds)
        return out;
    while (const dirent* entry = ::readdir(fds)) {
        char target[64] = {};
        if (::readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1) > 0 &&
            std::strncmp(target, "socket:[", 8) == 0)
            out[std::strtoul(target + 8, nullptr, 10)] = std::atoi(entry->d_name);
    }
    ::closedir(fds);
    return out;
}

std::vector<int> childrenOf(int parent)
{
    std::vector<int> out;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return out;
    while (const dirent* entry = ::readdir(proc)) {
        const int pid = std::atoi(entry->d_name);
        std::string stat;
        if (pid <= 0 || !readText("/proc/" + std::to_string(pid) + "/stat", &stat))
            continue;
        const size_t close = stat.rfind(')');
        int ppid = 0;
        char state = 0;
        if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
            ppid == parent)
            out.push_back(pid);
    }
    ::closedir(proc);
    return out;
}

// A socket filter that lets through only packets sent to `address` (nothing when it is of
// the other family or empty): a listener keeps serving that address and no other.
std::vector<sock_filter> onlyTo(int family, const std::string& address)
{
    const sock_filter drop = BPF_STMT(BPF_RET | BPF_K, 0);
    unsigned char bytes[16];
    const bool v4 = family == AF_INET && ::inet_pton(AF_INET, address.c_str(), bytes) == 1;
    const bool v6 = family == AF_INET6 && ::inet_pton(AF_INET6, address.c_str(), bytes) == 1;
    if (!v4 && !v6)
        return {drop};
    const int words = v4 ? 1 : 4;
    const int offset = v4 ? 16 : 24; // destination in the IPv4 / IPv6 header
    std::vector<sock_filter> program;
    for (int word = 0; word < words; ++word) {
        const uint32_t value = uint32_t(bytes[4 * word]) << 24 | uint32_t(bytes[4 * word + 1]) << 16 |
                               uint32_t(bytes[4 * word + 2]) << 8 | uint32_t(bytes[4 * word + 3]);
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, uint32_t(SKF_NET_OFF + offset + 4 * word)));
        // On a mismatch jump to the drop at the end.
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, uint8_t(2 * (words - word) - 1)));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu));
    program.push_back(drop);
    return program;
}

// Puts the filter on a socket another process holds (reached through its descriptor table).
bool filterForeignSocket(int pid, int fd, const std::string& address)
{
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (process < 0)
        return false;
    const int socket = static_cast<int>(::syscall(SYS_pidfd_getfd, process, fd, 0));
    ::close(process);
    if (socket < 0)
        return false;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    bool done = ::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) == 0;
    if (done) {
        std::vector<sock_filter> program = onlyTo(local.ss_family, address);
        const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
        done = ::setsockopt(socket, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) == 0;
    }
    ::close(socket);
    return done;
}

// An SMB2 NEGOTIATE (dialects 2.1 and 3.0) in its NetBIOS session frame.
std::string negotiateRequest()
{
    std::string header(64, '\0');
    header[0] = '\xFE', header[1] = 'S', header[2] = 'M', header[3] = 'B';
    header[4] = 64;  // structure size
    header[14] = 1;  // credits asked
    std::string body(36, '\0');
    body[0] = 36;    // structure size
    body[2] = 2;     // dialect count
    body[4] = 1;     // signing enabled
    body += std::string("\x10\x02\x00\x03", 4);
    const std::string message = header + body;
    std::string frame(4, '\0');
    frame[3] = static_cast<char>(message.size());
    return frame + message;
}

} // namespace

SambaBackend& SambaBackend::instance()
{
    static SambaBackend backend;
    return backend;
}

void SambaBackend::setReporter(Reporter reporter)
{
    std::lock_guard<std::mutex> lock(mutex_);
    reporter_ = std::move(reporter);
}

void SambaBackend::report(bool error, const std::string& text)
{
    if (reporter_)
        reporter_(error, text);
    else
        std::fprintf(stderr, "samba: %s\n", text.c_str());
}

void SambaBackend::attach(const std::string& folder)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (folder_ == folder)
        return;
    if (pid_ > 0)
        stopLocked();
    folder_ = folder;
    runFolder_ = folder.empty() ? std::string() : runFolderFor(folder);
    granted_ = false;
    stalePasswords_.clear();
    grants_.clear();
    grantedAccounts_.clear();
}

void SambaBackend::setEndpoint(int port, const std::string& workgroup, const std::string& address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    port_ = port > 0 ? port : 445;
    workgroup_ = workgroup.empty() ? "WORKGROUP" : workgroup;
    address_ = address;
    if (pid_ <= 0 || !activeLocked())
        return;
    bool changed = false;
    writeFilesLocked(&changed);
    followEndpointLocked();
}

std::string SambaBackend::addressLocked() const
{
    const char* configured = std::getenv("KOVA_SMB_ADDRESS");
    return configured && *configured ? configured : address_;
}

bool SambaBackend::activeLocked() const
{
    const char* mode = std::getenv("KOVA_SMB_BACKEND");
    return !folder_.empty() && !(mode && std::strcmp(mode, "off") == 0);
}

bool SambaBackend::active() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return activeLocked();
}

int SambaBackend::port() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return port_;
}

bool SambaBackend::wanted() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return wanted_;
}

std::vector<std::string> SambaBackend::skipped() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return skipped_;
}

// smbd reads the copy in the run-time folder: the one in the data folder, for people to read,
// may not be writable on a full disk (and one left from before this layout names old places).
std::string SambaBackend::confPath() const { return runPath("smb.conf"); }

bool SambaBackend::namesOurConf(const std::string& cmdline) const
{
    return cmdline.find(confPath()) != std::string::npos || cmdline.find(folder_ + "/smb.conf") != std::string::npos;
}

std::string SambaBackend::runPath(const std::string& name) const { return runFolder_ + "/" + name; }

SambaLayout SambaBackend::layoutLocked() const
{
    SambaLayout layout;
    layout.folder = folder_;
    layout.runFolder = runFolder_;
    layout.port = port_;
    layout.workgroup = workgroup_;
    layout.address = addressLocked();
    layout.serviceUid = ::geteuid();
    layout.serviceGid = ::getegid();
    const passwd* user = ::getpwuid(layout.serviceUid);
    const group* grp = ::getgrgid(layout.serviceGid);
    layout.serviceUser = user ? user->pw_name : "kovasvc";
    layout.serviceGroup = grp ? grp->gr_name : "kovasvc";
    return layout;
}

std::vector<std::pair<std::string, std::string>> SambaBackend::toolEnvironment() const
{
    return {{"LD_PRELOAD", nssWrapperLibrary()},
            {"NSS_WRAPPER_PASSWD", runPath("nss/passwd")},
            {"NSS_WRAPPER_GROUP", runPath("nss/group")}};
}

bool SambaBackend::writeFilesLocked(bool* changed, Revocation* revoked)
{
    ::mkdir(folder_.c_str(), 0700);
    ::chmod(folder_.c_str(), 0700);
    ::mkdir(runFolder_.c_str(), 0700);
    for (const char* sub : kRunSubfolders)
        ::mkdir(runPath(sub).c_str(), 0755);
    ::mkdir((folder_ + "/log").c_str(), 0755);
    ::mkdir((folder_ + "/private").c_str(), 0700);

    const json state = MachineState::read();
    SambaLayout layout = layoutLocked();
    std::vector<SambaAccount> accounts;
    std::vector<std::string> names;    // enabled accounts: the ones lists may name
    std::vector<std::string> disabled; // kept out of every share, whatever passdb says
    std::vector<std::pair<std::string, std::string>> hashes; // NT hashes the machine holds
    skipped_.clear();
    const json users = state.value("users", json::array());
    for (const json& user : users) {
        if (!user.is_object())
            continue;
        const std::string name = textOf(user, "name");
        const bool enabled = (numberOf(user, "flags", kUfAccountDisableFlag) & kUfAccountDisableFlag) == 0;
        if (sameAccountName(name, kGuestAccount)) {
            layout.guestEnabled = enabled;
            continue;
        }
        if (!markedComment(textOf(user, "comment")))
            continue;
        std::string problem = sambaAccountProblem(name);
        if (problem.empty() && (sameAccountName(name, "root") || sameAccountName(name, "nobody") ||
                                sameAccountName(name, layout.serviceUser) || sameAccountName(name, "kovasmb")))
            problem = "name of a system account";
        if (!problem.empty()) {
            skipped_.push_back("account " + name + ": " + problem);
            continue;
        }
        accounts.push_back(SambaAccount{name, sambaUidForSid(textOf(user, "sid"))});
        accountsByUid_[accounts.back().uid] = lower(name);
        (enabled ? names : disabled).push_back(name);
        if (!textOf(user, "ntHash").empty())
            hashes.emplace_back(name, textOf(user, "ntHash"));
    }
    // pdbedit needs the account files and smb.conf; an account whose password passdb does not
    // hold yet is kept out of every share, so its old password opens nothing.
    bool ok = writeIfChanged(runPath("nss/passwd"), nssPasswdText(layout, accounts), 0600, changed);
    ok = writeIfChanged(runPath("nss/group"), nssGroupText(layout), 0600, changed) && ok;
    ok = writeIfChanged(confPath(), smbConfText(layout), 0644, changed) && ok;
    bool copied = false;
    writeIfChanged(folder_ + "/smb.conf", smbConfText(layout), 0644, &copied);
    stalePasswords_ = syncPasswordsLocked(hashes);
    for (auto it = names.begin(); it != names.end();) {
        if (stalePasswords_.count(lower(*it))) {
            disabled.push_back(*it);
            it = names.erase(it);
        } else {
            ++it;
        }
    }
    const json groups = state.value("localGroups", json::array());
    std::function<void(const std::string&, int, std::vector<std::string>*)> expand =
        [&](const std::string& groupName, int depth, std::vector<std::string>* out) {
            for (const json& group : groups) {
                if (!group.is_object() || !sameAccountName(textOf(group, "name"), groupName))
                    continue;
                for (const std::string& member : membersIn(group)) {
                    out->push_back(member);
                    if (depth < 3)
                        expand(member, depth + 1, out);
                }
            }
        };
    auto members = [&](const std::string& groupName) {
        std::vector<std::string> out;
        expand(groupName, 0, &out);
        return out;
    };
    std::vector<SambaShare> shares;
    const json shareItems = state.value("shares", json::array());
    for (const json& item : shareItems) {
        if (!item.is_object())
            continue;
        const NetShare share = shareFromRecord(item);
        if (share.type != kDiskTree || share.name.empty())
            continue;
        SambaShare served = sambaShareFor(share, names, members);
        served.denied.insert(served.denied.end(), disabled.begin(), disabled.end());
        if (served.ownFolders) {
            // Samba serves a home only where its folder exists.
            for (const std::string& reader : served.readers)
                ::mkdir((served.path + "/" + reader).c_str(), 0755);
        }
        shares.push_back(served);
    }
    const std::string sharesText = sharesConfText(shares, layout.serviceUser, layout.serviceGroup, &skipped_);
    ok = writeIfChanged(runPath("shares.conf"), sharesText, 0644, changed) && ok;
    if (skipped_ != skippedTold_) {
        for (const std::string& line : skipped_)
            report(false, "left out " + line);
        skippedTold_ = skipped_;
    }

    // What the files now grant, against what they granted before.
    std::map<std::string, ShareGrant> grants;
    for (const SambaShare& share : shares) {
        const std::string prefix = share.name + ": ";
        if (std::any_of(skipped_.begin(), skipped_.end(),
                        [&](const std::string& line) { return line.compare(0, prefix.size(), prefix) == 0; }))
            continue; // not served
        ShareGrant grant;
        grant.path = share.path;
        for (const std::string& name : share.readers)
            grant.readers.insert(lower(name));
        for (const std::string& name : share.writers)
            grant.writers.insert(lower(name));
        if (share.open) {
            for (const std::string& name : names) {
                grant.readers.insert(lower(name));
                grant.writers.insert(lower(name));
            }
        }
        if (share.guestOk) {
            grant.readers.insert("nobody");
            if (share.open)
                grant.writers.insert("nobody");
        }
        for (const std::string& name : share.denied) {
            grant.readers.erase(lower(name));
            grant.writers.erase(lower(name));
        }
        grants[lower(share.name)] = grant;
    }
    std::set<std::string> enabledAccounts;
    for (const std::string& name : names)
        enabledAccounts.insert(lower(name));
    if (revoked && granted_) {
        for (const std::string& name : grantedAccounts_) {
            if (!enabledAccounts.count(name))
                revoked->accounts.insert(name);
        }
        for (const auto& old : grants_) {
            const auto now = grants.find(old.first);
            std::set<std::string> lost;
            if (now == grants.end() || now->second.path != old.second.path) {
                lost = old.second.readers;
            } else {
                for (const std::string& name : old.second.readers) {
                    if (!now->second.readers.count(name))
                        lost.insert(name);
                }
                for (const std::string& name : old.second.writers) {
                    if (!now->second.writers.count(name))
                        lost.insert(name);
                }
            }
            if (!lost.empty())
                revoked->shares[old.first].insert(lost.begin(), lost.end());
        }
    }
    if (ok) {
        grants_ = std::move(grants);
        grantedAccounts_ = std::move(enabledAccounts);
        granted_ = true;
    }
    return ok;
}

void SambaBackend::applyLocked(bool changed, const Revocation& revoked)
{
    if (pid_ <= 0 || !childAliveLocked())
        return;
    // New connections read changed files themselves; the signal makes running ones look too.
    if (changed)
        ::kill(pid_, SIGHUP);
    endConnectionsLocked(revoked);
}

void SambaBackend::endConnectionsLocked(const Revocation& revoked)
{
    if (revoked.empty() || pid_ <= 0)
        return;
    // Sessions and tree connects, each asked alone: listing locks too walks every share entry,
    // which is what crashes under load.
    std::string text;
    std::string shares;
    const bool listed = runTool({"smbstatus", "-s", confPath(), "--json", "-b"}, std::string(), &text) &&
                        runTool({"smbstatus", "-s", confPath(), "--json", "-S"}, std::string(), &shares);
    json status = listed ? json::parse(text, nullptr, false) : json();
    const json tconList = listed ? json::parse(shares, nullptr, false) : json();
    if (status.is_object() && tconList.is_object())
        status["tcons"] = tconList.value("tcons", json::object());
    else
        status = json();
    if (!status.is_object()) {
        report(true, "smbstatus failed (" + lastLines(text) + "); ending the connections that lost rights share by share");
        endConnectionsBlindLocked(revoked);
        return;
    }
    std::map<std::string, std::string> userOfSession; // session id -> lower-case user
    std::map<int, std::string> doomed;                // connection -> why
    const json sessions = status.value("sessions", json::object());
    for (const auto& item : sessions.items()) {
        if (!item.value().is_object())
            continue;
        std::string user = lower(textOf(item.value(), "username"));
        const json uid = item.value().value("uid", json());
        if (uid.is_number_unsigned() || uid.is_number_integer()) {
            const auto known = accountsByUid_.find(uid.get<unsigned>());
            if (known != accountsByUid_.end())
                user = known->second;
        }
        userOfSession[textOf(item.value(), "session_id")] = user;
        if (revoked.accounts.count(user) && pidOf(item.value()) > 0)
            doomed[pidOf(item.value())] = user + " may no longer log on";
    }
    const json tcons = status.value("tcons", json::object());
    for (const auto& item : tcons.items()) {
        if (!item.value().is_object())
            continue;
        const std::string user = userOfSession[textOf(item.value(), "session_id")];
        std::string share = lower(textOf(item.value(), "service"));
        // A home is served under its owner's name.
        if (!grants_.count(share) && !revoked.shares.count(share) && share == user)
            share = "homes";
        const auto lost = revoked.shares.find(share);
        if (lost != revoked.shares.end() && lost->second.count(user) && pidOf(item.value()) > 0)
            doomed[pidOf(item.value())] = user + " lost rights on " + share;
    }
    for (const auto& connection : doomed) {
        std::string output;
        if (runTool({"smbcontrol", "-s", confPath(), std::to_string(connection.first), "shutdown"}, std::string(),
                    &output))
            report(false, "ended connection " + std::to_string(connection.first) + ": " + connection.second);
        else
            report(true, "could not end connection " + std::to_string(connection.first) + " (" + connection.second +
                             "): " + lastLines(output));
    }
    // The change is done when they are gone: a request that took rights away answers after.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kStopWaitMs);
    for (const auto& connection : doomed) {
        while (!processGone(connection.first) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void SambaBackend::endConnectionsBlindLocked(const Revocation& revoked)
{
    // Without knowing who holds which connection, every connection to a share where someone
    // lost rights ends (the others connect again at once), and so do those to every share the
    // revoked accounts reach, their homes included (served under their names).
    std::set<std::string> shares;
    for (const auto& share : revoked.shares)
        shares.insert(share.first);
    for (const std::string& account : revoked.accounts) {
        for (const auto& share : grants_) {
            if (share.second.readers.count(account))
                shares.insert(share.first);
        }
    }
    // A disabled or deleted account is on no list now: what it held is in `shares` already.
    if (shares.count("homes")) {
        for (const std::string& account : revoked.accounts)
            shares.insert(account);
        for (const std::string& account : revoked.shares.count("homes") ? revoked.shares.at("homes") : std::set<std::string>())
            shares.insert(account);
    }
    for (const std::string& share : shares) {
        std::string output;
        if (runTool({"smbcontrol", "-s", confPath(), "smbd", "close-share", share}, std::string(), &output))
            report(false, "closed every connection to " + share);
        else
            report(true, "could not close the connections to " + share + ": " + lastLines(output));
    }
}

void SambaBackend::followEndpointLocked()
{
    if (pid_ <= 0 || !childAliveLocked())
        return;
    const std::string wanted = addressLocked();
    if (wanted == servedAddress_ && port_ == servedPort_)
        return;
    auto describe = [](const std::string& address, int port) {
        return (address.empty() ? std::string("every address") : address) + " port " + std::to_string(port);
    };
    const bool samePort = port_ == servedPort_;
    const std::string wantedHex = kernelHex(wanted);
    // Which connection of smbd reaches which local address.
    std::map<unsigned long, std::string> localOf;
    std::map<unsigned long, int> listeners;
    const std::map<unsigned long, int> parentSockets = socketsOf(pid_);
    for (const TcpSocket& socket : tcpSockets()) {
        if (socket.port != servedPort_)
            continue;
        if (socket.state == kTcpEstablished)
            localOf[socket.inode] = socket.local;
        else if (socket.state == kTcpListen && parentSockets.count(socket.inode))
            listeners[socket.inode] = parentSockets.at(socket.inode);
    }
    // Every address (on the same port) covers whatever was served; otherwise the old
    // listeners take no connection to a lost address any more, and those open end now.
    const bool loses = !samePort || !wanted.empty();
    bool narrowed = true;
    if (loses) {
        for (const auto& listener : listeners) {
            if (!filterForeignSocket(pid_, listener.second, samePort ? wanted : std::string())) {
                narrowed = false;
                break;
            }
        }
    }
    std::set<int> kept;
    for (const int child : childrenOf(pid_)) {
        for (const auto& socket : socketsOf(child)) {
            const auto local = localOf.find(socket.first);
            if (local == localOf.end())
                continue;
            if (!loses || (samePort && local->second == wantedHex)) {
                kept.insert(child);
            } else {
                ::kill(child, SIGTERM);
                report(false, "ended connection " + std::to_string(child) + " to an address no longer served");
            }
        }
    }
    // Copies in flight where the address stays served finish before smbd starts again.
    json status;
    std::set<int> copying;
    if (!kept.empty() && readStatusLocked("-L", &status)) {
        json files = status.value("open_files", json::object());
        if (!files.is_object())
            files = json::object();
        for (const auto& file : files.items()) {
            if (!file.value().is_object())
                continue;
            const json opens = file.value().value("opens", json::object());
            if (!opens.is_object())
                continue;
            for (const auto& open : opens.items()) {
                const int pid = std::atoi(open.key().c_str());
                if (kept.count(pid))
                    copying.insert(pid);
            }
        }
    }
    if (!copying.empty() && narrowed) {
        if (!followTold_)
            report(false, "smbd listens on " + describe(wanted, port_) + " once " + std::to_string(copying.size()) +
                              " connection(s) copying on " + describe(servedAddress_, servedPort_) + " finish");
        followTold_ = true;
        return;
    }
    report(false, "smbd restarted to listen on " + describe(wanted, port_) + " (was " +
                      describe(servedAddress_, servedPort_) + "): the bind address or port changed");
    stopLocked();
    std::string error;
    if (!startLocked(&error, nullptr))
        report(true, "smbd did not start on " + describe(wanted, port_) + ": " + error);
}

bool SambaBackend::mirroredLocked(const std::string& account) const
{
    std::string passwd;
    readText(runPath("nss/passwd"), &passwd);
    return passwd.find("\n" + account + ":") != std::string::npos;
}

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
    if (::pipe2(in, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return false;
    }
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
    if (!waitChild(pid, 1000, &status)) {
        ::kill(pid, SIGKILL);
        waitChild(pid, 1000, &status);
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool SambaBackend::runPdbedit(const std::vector<std::string>& arguments, const std::string& input,
                              const std::string& what)
{
    std::vector<std::string> full{"pdbedit", "-s", confPath()};
    full.insert(full.end(), arguments.begin(), arguments.end());
    std::string output;
    if (runTool(full, input, &output))
        return true;
    report(true, "pdbedit could not " + what + ": " + lastLines(output));
    return false;
}

void SambaBackend::stopStrayDcerpcd()
{
    // smbd starts samba-dcerpcd in a process group of its own; it outlives smbd.
    const int pid = pidFromFile(runPath("pid/samba-dcerpcd.pid"));
    if (pid <= 0)
        return;
    const std::string cmdline = cmdlineOf(pid);
    if (cmdline.find("samba-dcerpcd") != std::string::npos && namesOurConf(cmdline))
        terminateForeign(pid);
}

void SambaBackend::stopStaleServers()
{
    // A run that ended without stopping may have left its smbd (and the connections it
    // serves, with the rights of then) on this configuration.
    const int stale = pidFromFile(runPath("pid/smbd.pid"));
    if (stale > 0 && stale != pid_ && namesOurConf(cmdlineOf(stale)))
        terminateForeign(stale);
    const std::string smbd = sambaProgram("smbd");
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
        if ((name == "smbd" || name == smbdName) &&
            (cmdline.find(std::string("\0", 1) + confPath() + std::string("\0", 1)) != std::string::npos ||
             cmdline.find(std::string("\0", 1) + folder_ + "/smb.conf" + std::string("\0", 1)) != std::string::npos))
            found.push_back(pid);
    }
    ::closedir(proc);
    for (const int pid : found)
        terminateForeign(pid);
}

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

bool SambaBackend::listeningLocked() const
{
    // Every interface is reached on loopback.
    const SocketAddress address = socketAddress(servedAddress_, servedPort_, htonl(INADDR_LOOPBACK));
    const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    bool connected = ::connect(fd, address.get(), address.length) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd poller{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        connected = ::poll(&poller, 1, 500) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                    error == 0;
    }
    ::close(fd);
    return connected;
}

bool SambaBackend::answersLocked() const
{
    const SocketAddress address = socketAddress(servedAddress_, servedPort_, htonl(INADDR_LOOPBACK));
    const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const timeval wait{kAnswerWaitMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    const std::string request = negotiateRequest();
    char reply[8] = {};
    size_t got = 0;
    if (::connect(fd, address.get(), address.length) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        ssize_t n = 0;
        while (got < sizeof reply && (n = ::recv(fd, reply + got, sizeof reply - got, 0)) > 0)
            got += static_cast<size_t>(n);
    }
    ::close(fd);
    return got == sizeof reply && reply[0] == 0 && std::memcmp(reply + 4, "\xFESMB", 4) == 0;
}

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
    if (!writeFilesLocked(&changed))
        return fail(tr("无法写入 Samba 配置: ") + folder_);
    stopStaleServers();
    stopStrayDcerpcd();

    const SocketAddress address = socketAddress(addressLocked(), port_, htonl(INADDR_ANY));
    const int probe = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        const int yes = 1;
        ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        const int bound = ::bind(probe, address.get(), address.length);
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
    followTold_ = false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kListenWaitMs);
    while (Clock::now() < deadline) {
        if (!childAliveLocked()) {
            std::string log;
            readText(logPath, &log);
            const size_t from = log.size() > 400 ? log.size() - 400 : 0;
            return fail(tr("smbd 启动失败: ") + log.substr(from), true);
        }
        if (listeningLocked())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollStepMs));
    }
    stopLocked();
    return fail(tr("smbd 未在端口 ") + std::to_string(port_) + tr(" 上监听"), true);
}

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

bool SambaBackend::ensureServing(std::string* error, bool* restarted)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (restarted)
        *restarted = false;
    if (!wanted_ || !activeLocked())
        return true;
    bool changed = false;
    Revocation revoked;
    writeFilesLocked(&changed, &revoked);
    if (childAliveLocked() && listeningLocked()) {
        applyLocked(changed, revoked);
        followEndpointLocked();
        // Taking connections is not serving them: smbd may fail each one (no room for its
        // lock files, for one), and then SMB is not healthy.
        if (!answersLocked()) {
            if (error)
                *error = tr("smbd 接受连接却不应答 SMB 请求，无法提供服务（详见 ") + folder_ + "/log/smbd.out）";
            return false;
        }
        return true;
    }
    if (restarted)
        *restarted = true;
    stopLocked();
    return startLocked(error, nullptr);
}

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

void SambaBackend::machineChanged()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!activeLocked())
        return;
    bool changed = false;
    Revocation revoked;
    writeFilesLocked(&changed, &revoked);
    applyLocked(changed, revoked);
}

bool SambaBackend::passwordSet(const std::string& account)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!activeLocked())
        return true;
    bool changed = false;
    Revocation revoked;
    const bool written = writeFilesLocked(&changed, &revoked);
    // Whoever logged on with the old password is logged off.
    revoked.accounts.insert(lower(account));
    applyLocked(changed, revoked);
    return written && !stalePasswords_.count(lower(account));
}

bool SambaBackend::passwordMirrored(const std::string& account)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!activeLocked())
        return true;
    if (!granted_ || stalePasswords_.count(lower(account))) {
        // Not looked at yet in this run, or behind: try (again) now.
        bool changed = false;
        Revocation revoked;
        writeFilesLocked(&changed, &revoked);
        applyLocked(changed, revoked);
    }
    return !stalePasswords_.count(lower(account));
}

std::set<std::string> SambaBackend::syncPasswordsLocked(const std::vector<std::pair<std::string, std::string>>& wanted)
{
    std::set<std::string> stale;
    if (wanted.empty())
        return stale;
    // smbpasswd lines: name:uid:LM hash:NT hash:[flags]:LCT-...:
    std::string listing;
    const bool listed = runTool({"pdbedit", "-s", confPath(), "-L", "-w"}, std::string(), &listing);
    std::map<std::string, std::string> held;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string field; std::getline(parts, field, ':');)
            fields.push_back(field);
        if (fields.size() > 3)
            held[lower(fields[0])] = lower(fields[3]);
    }
    for (const auto& account : wanted) {
        const std::string name = lower(account.first);
        const auto it = held.find(name);
        if (listed && it != held.end() && it->second == lower(account.second))
            continue;
        bool ok = listed;
        if (ok && it == held.end()) {
            // pdbedit adds an account only with a password: a throwaway one, replaced below.
            std::string random;
            std::ifstream source("/dev/urandom", std::ios::binary);
            for (int k = 0; k < 24 && source; ++k)
                random += "abcdefghijklmnopqrstuvwxyz0123456789"[static_cast<unsigned char>(source.get()) % 36];
            ok = runPdbedit({"-a", "-t", "-u", account.first}, random + "\n" + random + "\n", "add " + account.first);
        }
        ok = ok && runPdbedit({"-u", account.first, "--set-nt-hash=" + account.second}, std::string(),
                              "set the password of " + account.first);
        if (!ok)
            stale.insert(name);
    }
    if (!stale.empty() && stale != stalePasswords_) {
        std::string text;
        for (const std::string& name : stale)
            text += (text.empty() ? "" : ", ") + name;
        report(true, "the password database does not hold the current password of " + text +
                         "; refused over SMB until it does");
    }
    return stale;
}

void SambaBackend::accountFlagsSet(const std::string& account, bool disabled)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!activeLocked())
        return;
    // The files keep a disabled account out of every share first, whether or not passdb
    // takes the flag.
    bool changed = false;
    Revocation revoked;
    writeFilesLocked(&changed, &revoked);
    if (!mirroredLocked(account)) {
        applyLocked(changed, revoked);
        return;
    }
    // pdbedit sets only [NDHLX]; "[]" clears them.
    runPdbedit({"-r", "-u", account, "-c", disabled ? "[D]" : "[]"}, std::string(),
               (disabled ? "disable " : "enable ") + account);
    if (disabled)
        revoked.accounts.insert(lower(account));
    applyLocked(changed, revoked);
}

void SambaBackend::accountDeleted(const std::string& account)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!activeLocked())
        return;
    runTool({"pdbedit", "-s", confPath(), "-x", "-u", account}, std::string(), nullptr);
    bool changed = false;
    Revocation revoked;
    writeFilesLocked(&changed, &revoked);
    revoked.accounts.insert(lower(account));
    applyLocked(changed, revoked);
}

// What smbstatus says of the running smbd (`what`: -b sessions, -L locks), as one JSON object.
bool SambaBackend::readStatusLocked(const char* what, json* status)
{
    if (pid_ <= 0 || !childAliveLocked())
        return false;
    std::string text;
    if (!runTool({"smbstatus", "-s", confPath(), "--json", what}, std::string(), &text))
        return false;
    *status = json::parse(text, nullptr, false);
    return !status->is_discarded() && status->is_object();
}

bool SambaBackend::sessions(std::vector<Session>* out)
{
    std::lock_guard<std::mutex> lock(mutex_);
    out->clear();
    json status;
    if (!readStatusLocked("-b", &status))
        return false;
    const json sessions = status.value("sessions", json::object());
    for (const auto& item : sessions.items()) {
        if (!item.value().is_object())
            continue;
        Session session;
        session.pid = pidOf(item.value());
        session.user = textOf(item.value(), "username");
        session.client = addressOf(textOf(item.value(), "hostname"));
        if (session.pid > 0)
            out->push_back(session);
    }
    return true;
}

bool SambaBackend::openFiles(std::vector<OpenFile>* out)
{
    std::lock_guard<std::mutex> lock(mutex_);
    out->clear();
    json status;
    if (!readStatusLocked("-L", &status))
        return false;
    std::string passwd;
    readText(runPath("nss/passwd"), &passwd);
    std::map<std::string, std::string> namesByUid;
    std::istringstream lines(passwd);
    for (std::string line; std::getline(lines, line);) {
        const size_t first = line.find(':');
        const size_t second = line.find(':', first + 1);
        const size_t third = line.find(':', second + 1);
        if (third != std::string::npos)
            namesByUid[line.substr(second + 1, third - second - 1)] = line.substr(0, first);
    }
    const json files = status.value("open_files", json::object());
    for (const auto& file : files.items()) {
        if (!file.value().is_object())
            continue;
        const std::string path = textOf(file.value(), "service_path") + "/" + textOf(file.value(), "filename");
        const json opens = file.value().value("opens", json::object());
        for (const auto& open : opens.items()) {
            OpenFile entry;
            entry.pid = std::atoi(open.key().c_str());
            entry.path = path;
            const json uid = open.value().is_object() ? open.value().value("uid", json()) : json();
            const std::string uidText = uid.is_number() ? std::to_string(uid.get<long long>())
                                                        : (uid.is_string() ? uid.get<std::string>() : std::string());
            entry.user = namesByUid.count(uidText) ? namesByUid[uidText] : uidText;
            if (entry.pid > 0)
                out->push_back(entry);
        }
    }
    return true;
}

bool SambaBackend::closeConnection(int pid)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (pid <= 0 || pid_ <= 0)
        return false;
    return runTool({"smbcontrol", "-s", confPath(), std::to_string(pid), "shutdown"}, std::string(), nullptr);
}

} // namespace platform
