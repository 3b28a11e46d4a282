#include "platform/machine_state.h"

#include "platform/service_record.h"
#include "platform/system_drive.h"
#include "platform/win_error.h"

#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace platform {
namespace {

const char kFailuresSection[] = "failures";

class FileLock {
public:
    explicit FileLock(const std::string& path, int operation)
    {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0 && ::flock(fd_, operation) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~FileLock()
    {
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_UN);
            ::close(fd_);
        }
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool locked() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

void makeDirs(const std::string& dir)
{
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        partial = dir.substr(0, pos);
        if (!partial.empty())
            ::mkdir(partial.c_str(), 0755);
    }
}

std::string stateDir() { return joinPath(systemDrive(), "Windows"); }

// False when the file is missing; `*unreadable` tells one that exists but cannot be read.
bool readFile(const std::string& path, std::string* out, bool* unreadable = nullptr)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        if (unreadable)
            *unreadable = errno != ENOENT;
        return false;
    }
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        out->append(buffer, n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (unreadable)
        *unreadable = failed;
    return !failed;
}

void reportToStderr(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

MachineState::ErrorReporter errorReporter = &reportToStderr;

// "<path>.bad-<local time to the millisecond>", with "-2", "-3"... when taken.
std::string keptAsideName(const std::string& path, int attempt)
{
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct tm parts {};
    ::localtime_r(&now.tv_sec, &parts);
    char stamp[32];
    const size_t length = std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &parts);
    std::snprintf(stamp + length, sizeof stamp - length, "-%03ld", now.tv_nsec / 1000000);
    return path + ".bad-" + stamp + (attempt > 1 ? "-" + std::to_string(attempt) : std::string());
}

// Moves the file to a name no other copy has; empty when it cannot be moved.
std::string keepAside(const std::string& path)
{
    constexpr int kAttempts = 100;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        const std::string aside = keptAsideName(path, attempt);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
            return aside;
        // A file system without the flag: a link never replaces a name either.
        if ((errno == EINVAL || errno == ENOSYS) && ::link(path.c_str(), aside.c_str()) == 0) {
            ::unlink(path.c_str());
            return aside;
        }
        if (errno != EEXIST)
            return std::string();
    }
    return std::string();
}

struct Section {
    const char* name;
    bool list; // an array, else an object
};

// The sections the layer reads, each of the kind it writes.
const Section kSections[] = {
    {"services", false}, {"users", true},       {"localGroups", true}, {"shares", true},   {"sessions", true},
    {"openFiles", true}, {"server", false},     {"lsaRights", false},  {"folderAcls", false}, {"registry", false},
    {"firewall", false}, {"certStores", false}, {"power", false},      {"elevatedLaunches", true},
    {kFailuresSection, false}, {"callCounts", false},
};

// Why an account section holds something other than named accounts; empty when it does not.
std::string accountsFaultOf(const nlohmann::json& accounts, const char* section)
{
    for (size_t i = 0; i < accounts.size(); ++i) {
        const nlohmann::json& entry = accounts[i];
        const auto name = entry.is_object() ? entry.find("name") : entry.end();
        if (!entry.is_object() || name == entry.end() || !name->is_string())
            return std::string("entry ") + std::to_string(i + 1) + " of \"" + section + "\" is no named account";
    }
    return std::string();
}

// Why a parsed state is not of the machine's shape; empty when it is. A section of another kind
// would be seeded afresh over what it held, losing the accounts and their passwords.
std::string shapeFaultOf(const nlohmann::json& state)
{
    if (!state.is_object())
        return "not a JSON object";
    for (const Section& section : kSections) {
        const auto it = state.find(section.name);
        if (it != state.end() && (section.list ? !it->is_array() : !it->is_object()))
            return std::string("\"") + section.name + "\" is not " + (section.list ? "a list" : "an object");
    }
    for (const char* section : {"users", "localGroups"}) {
        const auto it = state.find(section);
        if (it != state.end()) {
            const std::string fault = accountsFaultOf(*it, section);
            if (!fault.empty())
                return fault;
        }
    }
    return std::string();
}

// Why the text read from an existing state file is no state; empty when it is one.
std::string faultOf(const std::string& text, nlohmann::json* state)
{
    if (text.empty())
        return "empty file";
    *state = nlohmann::json::parse(text, nullptr, false);
    if (state->is_discarded())
        return "not JSON";
    return shapeFaultOf(*state);
}

std::string previousCopyOf(const std::string& path) { return path + ".prev"; }

// The state a previous copy holds; false when there is none or it is no state.
bool readPreviousCopy(const std::string& path, nlohmann::json* state)
{
    std::string text;
    return readFile(previousCopyOf(path), &text) && faultOf(text, state).empty();
}

// A missing or damaged state file whose previous copy is good comes back from it (it is
// written back with the next change), with an ERROR line.
bool takePreviousCopy(const std::string& path, const std::string& what, nlohmann::json* state)
{
    if (!readPreviousCopy(path, state))
        return false;
    errorReporter("Using the previous good copy " + previousCopyOf(path) + " in place of the " + what + " " + path);
    return true;
}

// A state file that exists but cannot be read or parsed is kept aside, never silently
// replaced; false when it could not be moved (nothing may then be written over it).
bool loadOrKeepAside(const std::string& path, nlohmann::json* state, bool* fromCopy, std::string* error)
{
    std::string text;
    bool unreadable = false;
    *fromCopy = false;
    if (!readFile(path, &text, &unreadable) && !unreadable) {
        *fromCopy = takePreviousCopy(path, "missing", state);
        if (!*fromCopy)
            *state = nlohmann::json::object(); // a machine without state yet
        return true;
    }
    const std::string fault = unreadable ? std::string(std::strerror(errno)) : faultOf(text, state);
    if (fault.empty())
        return true;
    const std::string aside = keepAside(path);
    if (aside.empty()) {
        errorReporter("Cannot read " + path + " (" + fault + ") and cannot keep it aside");
        if (error)
            *error = "cannot keep aside " + path;
        return false;
    }
    errorReporter("Cannot read " + path + " (" + fault + "); kept aside as " + aside);
    *fromCopy = takePreviousCopy(path, "damaged", state);
    if (!*fromCopy)
        *state = nlohmann::json::object();
    return true;
}

// The Windows code of this thread's last failed update.
thread_local unsigned lastUpdateFailure = kErrorSuccess;

unsigned winErrorOf(int code)
{
    switch (code) {
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case EROFS: return kErrorWriteProtect;
    default: return kErrorAccessDenied;
    }
}

bool failWith(int code, std::string* error)
{
    lastUpdateFailure = winErrorOf(code);
    if (error)
        *error = std::strerror(code);
    return false;
}

const char kTemporaryMark[] = ".tmp.";

// "<path>.tmp.<pid>": what writeTemporary names its file.
bool isTemporaryOf(const std::string& path, const std::string& name)
{
    const std::string stem = path.substr(path.rfind('/') + 1) + kTemporaryMark;
    if (name.size() <= stem.size() || name.compare(0, stem.size(), stem) != 0)
        return false;
    for (size_t i = stem.size(); i < name.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i])))
            return false;
    }
    return true;
}

// Writes the bytes whole to a fresh temporary; its name, or empty with errno set. Owner-only:
// the accounts it holds carry password hashes.
std::string writeTemporary(const std::string& path, const std::string& bytes)
{
    const std::string temp = path + kTemporaryMark + std::to_string(::getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::string();
    size_t written = 0;
    int failure = 0;
    while (written < bytes.size() && failure == 0) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n > 0)
            written += static_cast<size_t>(n);
        else if (n < 0 && errno != EINTR)
            failure = errno;
    }
    if (failure == 0 && ::fsync(fd) != 0)
        failure = errno;
    if (::close(fd) != 0 && failure == 0)
        failure = errno;
    if (failure != 0) {
        ::unlink(temp.c_str());
        errno = failure;
        return std::string();
    }
    return temp;
}

// Every step's result counts: a short write, a failed flush (a full disk may show only there)
// or a failed rename leaves the old file as it was. The previous copy ("<path>.prev") is
// written whole beside it before either is renamed into place, so a change is saved with its
// copy or not at all.
bool writeAtomically(const std::string& path, const std::string& bytes, std::string* error)
{
    const std::string temp = writeTemporary(path, bytes);
    if (temp.empty())
        return failWith(errno, error);
    const std::string copyTemp = writeTemporary(previousCopyOf(path), bytes);
    if (copyTemp.empty()) {
        const int failure = errno;
        ::unlink(temp.c_str());
        return failWith(failure, error);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int failure = errno;
        ::unlink(temp.c_str());
        ::unlink(copyTemp.c_str());
        return failWith(failure, error);
    }
    // A copy left behind the file would roll a later restore back: then it goes.
    if (::rename(copyTemp.c_str(), previousCopyOf(path).c_str()) != 0) {
        ::unlink(copyTemp.c_str());
        ::unlink(previousCopyOf(path).c_str());
    }
    const std::string folder = path.substr(0, path.rfind('/'));
    const int dir = ::open(folder.empty() ? "/" : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

} // namespace

void MachineState::setErrorReporter(ErrorReporter reporter) { errorReporter = reporter ? reporter : &reportToStderr; }

void MachineState::reportError(const std::string& line) { errorReporter(line); }

std::string MachineState::linkAside(const std::string& path)
{
    constexpr int kAttempts = 100;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        const std::string aside = keptAsideName(path, attempt);
        if (::link(path.c_str(), aside.c_str()) == 0)
            return aside;
        if (errno != EEXIST)
            return std::string();
    }
    return std::string();
}

std::string MachineState::filePath() { return joinPath(stateDir(), "machine.json"); }

namespace {
// The file as it was last parsed here: one that is still the same file (its inode, size and
// times) is not parsed again, so asking the machine about each of many accounts costs a parse
// of the file once, not once per account. A write of ours forgets it.
struct ParsedFile {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{};
    timespec changed{};
    std::shared_ptr<const nlohmann::json> state;
};
std::mutex parsedMutex;
ParsedFile parsed;
std::atomic<long> parses{0};
std::atomic<long> writes{0};

bool sameFile(const ParsedFile& file, const std::string& path, const struct stat& info)
{
    return file.state && file.path == path && file.device == info.st_dev && file.inode == info.st_ino
           && file.size == info.st_size && file.modified.tv_sec == info.st_mtim.tv_sec
           && file.modified.tv_nsec == info.st_mtim.tv_nsec && file.changed.tv_sec == info.st_ctim.tv_sec
           && file.changed.tv_nsec == info.st_ctim.tv_nsec;
}

void keepParsed(const std::string& path, const struct stat& info, std::shared_ptr<const nlohmann::json> state)
{
    std::lock_guard<std::mutex> guard(parsedMutex);
    parsed = ParsedFile{path, info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim, std::move(state)};
}

void forgetParsed()
{
    std::lock_guard<std::mutex> guard(parsedMutex);
    parsed = ParsedFile();
}
} // namespace

std::shared_ptr<const nlohmann::json> MachineState::snapshot()
{
    makeDirs(stateDir());
    const std::string path = filePath();
    FileLock lock(path + ".lock", LOCK_SH);
    struct stat info {};
    const bool present = ::stat(path.c_str(), &info) == 0;
    if (present) {
        std::lock_guard<std::mutex> guard(parsedMutex);
        if (sameFile(parsed, path, info))
            return parsed.state;
    }
    ++parses;
    std::string text;
    nlohmann::json state;
    if (readFile(path, &text) && faultOf(text, &state).empty()) {
        auto kept = std::make_shared<const nlohmann::json>(std::move(state));
        if (present)
            keepParsed(path, info, kept);
        return kept;
    }
    // Missing or damaged: the previous copy stands in until an update puts it back.
    if (readPreviousCopy(path, &state))
        return std::make_shared<const nlohmann::json>(std::move(state));
    return std::make_shared<const nlohmann::json>(nlohmann::json::object());
}

nlohmann::json MachineState::read() { return *snapshot(); }

long MachineState::parseCount() { return parses.load(); }

long MachineState::writeCount() { return writes.load(); }

bool MachineState::update(const std::function<bool(nlohmann::json&)>& change, std::string* error)
{
    makeDirs(stateDir());
    const std::string path = filePath();
    FileLock lock(path + ".lock", LOCK_EX);
    if (!lock.locked()) {
        const int code = errno;
        failWith(code, error);
        if (error)
            *error = "cannot lock " + path + ": " + *error;
        return false;
    }
    nlohmann::json state;
    bool fromCopy = false;
    if (!loadOrKeepAside(path, &state, &fromCopy, error)) {
        lastUpdateFailure = kErrorAccessDenied;
        return false;
    }
    // The system services are part of the machine from its first change on, so that a change
    // of one of them keeps the others.
    if (!state.contains(service_record::kServicesSection))
        state[service_record::kServicesSection] = service_record::freshServices();
    // A state taken from the previous copy goes back in the file's place, changed or not.
    if (!change(state) && !fromCopy)
        return true;
    // The next read parses what was written (a number set here is signed until it is read back).
    forgetParsed();
    ++writes;
    return writeAtomically(path, state.dump(2) + "\n", error);
}

unsigned MachineState::updateFailure() { return lastUpdateFailure; }

bool MachineState::onDisk()
{
    struct stat info {};
    return ::lstat(filePath().c_str(), &info) == 0 || ::lstat(previousCopyOf(filePath()).c_str(), &info) == 0;
}

std::vector<std::string> MachineState::removeWriteLeftovers()
{
    makeDirs(stateDir());
    const std::string path = filePath();
    // Every write happens under this lock: a temporary found while holding it is a killed writer's.
    FileLock lock(path + ".lock", LOCK_EX);
    std::vector<std::string> removed;
    DIR* folder = lock.locked() ? ::opendir(stateDir().c_str()) : nullptr;
    if (!folder)
        return removed;
    std::vector<std::string> found;
    while (const dirent* entry = ::readdir(folder)) {
        if (isTemporaryOf(path, entry->d_name) || isTemporaryOf(previousCopyOf(path), entry->d_name))
            found.push_back(joinPath(stateDir(), entry->d_name));
    }
    ::closedir(folder);
    for (const std::string& leftover : found) {
        if (::unlink(leftover.c_str()) == 0)
            removed.push_back(leftover);
    }
    return removed;
}

bool MachineState::settle(std::string* error)
{
    return update([](nlohmann::json&) { return false; }, error);
}

unsigned MachineState::injectedFailure(const std::string& operation)
{
    const std::shared_ptr<const nlohmann::json> snapshotted = snapshot();
    const nlohmann::json& state = *snapshotted;
    const auto failures = state.find(kFailuresSection);
    if (failures == state.end() || !failures->is_object())
        return 0;
    const auto code = failures->find(operation);
    if (code == failures->end() || !code->is_number_unsigned())
        return 0;
    return code->get<unsigned>();
}

unsigned MachineState::injectedFailureFor(const std::string& operation, const std::string& object)
{
    if (!object.empty()) {
        if (const unsigned code = injectedFailure(operation + ":" + object))
            return code;
    }
    return injectedFailure(operation);
}

void MachineState::countCall(nlohmann::json& state, const std::string& operation, const std::string& object)
{
    nlohmann::json& counts = state["callCounts"];
    if (!counts.is_object())
        counts = nlohmann::json::object();
    const std::string key = object.empty() ? operation : operation + ":" + object;
    const auto it = counts.find(key);
    const unsigned previous = it != counts.end() && it->is_number_unsigned() ? it->get<unsigned>() : 0;
    counts[key] = previous + 1;
}

bool MachineState::isElevated()
{
    const char* value = std::getenv("KOVA_ELEVATED");
    return !(value && std::strcmp(value, "0") == 0);
}

} // namespace platform
