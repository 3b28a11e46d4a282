#include "platform/machine_state.h"

#include "platform/service_record.h"
#include "platform/system_drive.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool readFile(const std::string& path, std::string* out)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        out->append(buffer, n);
    std::fclose(f);
    return true;
}

// A state file that exists but does not parse is kept aside, never silently replaced.
nlohmann::json parseOrKeepAside(const std::string& path, const std::string& text)
{
    if (text.empty())
        return nlohmann::json::object();
    nlohmann::json state = nlohmann::json::parse(text, nullptr, false);
    if (!state.is_discarded() && state.is_object())
        return state;
    const std::string aside = path + ".bad-" + std::to_string(std::time(nullptr));
    std::rename(path.c_str(), aside.c_str());
    std::fprintf(stderr, "machine state %s is malformed; kept aside as %s\n", path.c_str(), aside.c_str());
    return nlohmann::json::object();
}

bool writeAtomically(const std::string& path, const std::string& bytes, std::string* error)
{
    const std::string temp = path + ".tmp." + std::to_string(::getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error)
            *error = std::strerror(errno);
        return false;
    }
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n <= 0) {
            if (errno == EINTR)
                continue;
            if (error)
                *error = std::strerror(errno);
            ::close(fd);
            ::unlink(temp.c_str());
            return false;
        }
        written += static_cast<size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        if (error)
            *error = std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

} // namespace

std::string MachineState::filePath() { return joinPath(stateDir(), "machine.json"); }

nlohmann::json MachineState::read()
{
    makeDirs(stateDir());
    FileLock lock(filePath() + ".lock", LOCK_SH);
    std::string text;
    if (!readFile(filePath(), &text))
        return nlohmann::json::object();
    nlohmann::json state = nlohmann::json::parse(text, nullptr, false);
    if (state.is_discarded() || !state.is_object())
        return nlohmann::json::object();
    return state;
}

bool MachineState::update(const std::function<bool(nlohmann::json&)>& change, std::string* error)
{
    makeDirs(stateDir());
    const std::string path = filePath();
    FileLock lock(path + ".lock", LOCK_EX);
    if (!lock.locked()) {
        if (error)
            *error = "cannot lock " + path;
        return false;
    }
    std::string text;
    readFile(path, &text);
    nlohmann::json state = parseOrKeepAside(path, text);
    // The system services are part of the machine from its first change on, so that a change
    // of one of them keeps the others.
    if (!state.contains(service_record::kServicesSection))
        state[service_record::kServicesSection] = service_record::freshServices();
    if (!change(state))
        return true;
    return writeAtomically(path, state.dump(2) + "\n", error);
}

unsigned MachineState::injectedFailure(const std::string& operation)
{
    const nlohmann::json state = read();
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
