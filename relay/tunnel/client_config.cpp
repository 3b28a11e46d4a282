/*
 * Builds the relay client's settings from built-in defaults, JSON files and command-line options,
 * and decides which directory those files live in. The file paths hang off dataDir(), which
 * prefers a given data root and otherwise works from the program's folder. loadDefaultConfig,
 * applyConfigJson and parseCommandLine all write into one PortixClientCfg, so a later source
 * overrides an earlier one. applyClientConfig then publishes the result, and readers take copies
 * of it through appliedSettings().
 */
#include "relay/tunnel/client_config.h"

#include "platform/system_drive.h"
#include "relay/tunnel/client_log.h"
#include "relay/tunnel/json_scan.h"
#include "relay/tunnel/stop_flags.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace portix {
namespace {

constexpr int kDefaultCtlPort = 6190;
constexpr size_t kSerialLength = 24;
constexpr size_t kMaxDeviceIdLength = 128;
constexpr int kSourceTreeLevels = 6;
const char kDefaultTarget[] = "127.0.0.1:7000";
const char kRuntimeName[] = "portix.json";
const char kDefaultName[] = "config/portix.default.json";
const char kIdentityName[] = "auth-sn.json";

// Guards applied. The verbose switch is a separate atomic, so logDebug can ask for it without
// taking this lock.
std::mutex appliedMutex;
AppliedSettings applied;
std::atomic<bool> appliedVerbose{false};

// Set by in-process tests only.
std::mutex programDirMutex;
std::string programDirOverride;

bool isDirectory(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool exists(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Creates the levels from the top down; the search starts at 1 to skip the leading slash, so
// "/var/lib/x" makes "/var", "/var/lib" and then the whole path. Errors from mkdir are ignored
// because an existing level reports one too.
void makeDirectories(const std::string& dir)
{
    for (size_t pos = dir.find('/', 1); ; pos = dir.find('/', pos + 1)) {
        ::mkdir(dir.substr(0, pos).c_str(), 0755);
        // Going on from here would restart the search, as npos + 1 wraps to 0.
        if (pos == std::string::npos)
            break;
    }
}

// Appends to text, so the caller passes an empty string.
bool readWholeFile(const std::string& path, std::string& text)
{
    FILE* f = std::fopen(path.c_str(), "rbe");
    if (!f)
        return false;
    char buffer[8192];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    std::fclose(f);
    return true;
}

// Writes through a temporary file and a rename, so a failed write keeps the old file.
bool writeFileReplacing(const std::string& path, const std::string& bytes)
{
    // The temporary file sits beside the target because rename works only within one file system;
    // the process id keeps two processes from sharing it.
    const std::string temp = path + ".tmp." + std::to_string(::getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0 && errno != EINTR)
            break;
        if (n > 0)
            done += static_cast<size_t>(n);
    }
    // Synced before the rename, so the new name does not end up on data that never reached the
    // disk.
    const bool ok = done == bytes.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// A stored file that cannot be parsed is moved to "<name>.bad-<timestamp>" before anything is
// written over it, so that what it held is never lost.
void keepAsideBadFile(const std::string& path)
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const int millis = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char stamp[32];
    const size_t length = std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    // Milliseconds follow the date and time, 7 ms as "-007", because rename would replace a file
    // set aside earlier under the same name.
    std::snprintf(stamp + length, sizeof stamp - length, "-%03d", millis);
    const std::string aside = path + ".bad-" + stamp;
    const std::string name = path.substr(path.rfind('/') + 1);
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        logError("[client] cannot parse data\\" + name + " and cannot keep it aside");
        return;
    }
    logError("[client] cannot parse data\\" + name + ", kept as " + aside.substr(aside.rfind('/') + 1));
}

// Copies source to target unless target exists by then.
bool copyWithoutOverwrite(const std::string& source, const std::string& target)
{
    std::string bytes;
    if (!readWholeFile(source, bytes))
        return false;
    const std::string temp = target + ".tmp." + std::to_string(::getpid());
    if (!writeFileReplacing(temp, bytes))
        return false;
    // link fails when target exists, where rename would replace it, so a file created by another
    // process in the meantime is kept.
    const bool linked = ::link(temp.c_str(), target.c_str()) == 0;
    ::unlink(temp.c_str());
    return linked;
}

// "/opt/app" gives "/opt" and "/opt" gives an empty string, which ends the walk in inSourceTree.
std::string parentOf(const std::string& path)
{
    const size_t cut = path.find_last_of('/');
    if (cut == std::string::npos || cut == 0)
        return std::string();
    return path.substr(0, cut);
}

// The program runs from a source checkout when it or one of its five nearest
// ancestors holds both a "server" and a "web" folder: the core service's rule, so that
// both programs share one data directory and one auth-sn.json.
bool inSourceTree(std::string dir)
{
    for (int level = 0; level < kSourceTreeLevels && !dir.empty(); ++level) {
        if (isDirectory(dir + "/server") && isDirectory(dir + "/web"))
            return true;
        dir = parentOf(dir);
    }
    return false;
}

// The range is checked before the cast: 0 gives the fallback, 7001 stays 7001.
int positiveOr(long long value, int fallback)
{
    return value < 1 || value > INT_MAX ? fallback : static_cast<int>(value);
}

int clampToInt(long long value)
{
    return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

// A value without a colon sets only the host, so "nas" over the defaults means nas port 7000. With
// a colon but no positive port, the host becomes the whole text and the port is left at what was
// parsed, which isComplete() then refuses.
void applyTarget(const std::string& value, PortixClientCfg& cfg)
{
    if (!splitHostPort(value, cfg.targetHost, cfg.targetPort))
        cfg.targetHost = value;
}

// Only these words are taken as the optional value of a switch, so in "--verbose --server x" the
// word --server is still read as an option.
bool isVerboseWord(const char* word)
{
    return std::strcmp(word, "1") == 0 || std::strcmp(word, "true") == 0 || std::strcmp(word, "0") == 0
        || std::strcmp(word, "false") == 0;
}

bool isHexDigits(const std::string& text)
{
    for (const char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

} // namespace

bool PortixClientCfg::isComplete() const
{
    return !server.empty() && !authSn.empty() && !targetHost.empty() && targetPort > 0;
}

// Empty when the link cannot be read. readlink adds no terminating zero, so the returned length
// sets the end.
std::string modulePath()
{
    char buffer[4096];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0)
        return std::string();
    return std::string(buffer, static_cast<size_t>(length));
}

std::string exeDir()
{
    {
        std::lock_guard<std::mutex> lock(programDirMutex);
        if (!programDirOverride.empty())
            return programDirOverride;
    }
    const std::string path = modulePath();
    const size_t cut = path.find_last_of('/');
    if (cut == std::string::npos)
        return ".";
    return cut == 0 ? "/" : path.substr(0, cut);
}

namespace detail {
void setProgramDirForTests(const std::string& dir)
{
    std::lock_guard<std::mutex> lock(programDirMutex);
    programDirOverride = dir;
}
} // namespace detail

std::string dataDir()
{
    const std::string given = platform::dataRootOverride();
    return given.empty() ? dataDirFor(exeDir()) : given;
}

// The first non-empty value wins. Call this before anything asks for dataDir(), as paths handed
// out earlier do not change; parseCommandLine skips the option and does not replace this call.
void adoptDataRoot(int argc, const char* const* argv)
{
    const std::string option = "--data-root";
    std::string given;
    for (int i = 1; i < argc && given.empty(); ++i) {
        const std::string arg = argv[i];
        if (arg == option && i + 1 < argc)
            given = argv[i + 1];
        else if (arg.compare(0, option.size() + 1, option + "=") == 0)
            given = arg.substr(option.size() + 1);
    }
    if (given.empty())
        return;
    // A relative path is tied to the working directory of this moment, so a later chdir does not
    // move the data.
    if (given.front() != '/') {
        char cwd[PATH_MAX] = {};
        if (::getcwd(cwd, sizeof cwd))
            given = platform::joinPath(cwd, given);
    }
    platform::setDataRootOverride(given);
}

std::string dataDirFor(const std::string& programDir)
{
    if (inSourceTree(programDir))
        return programDir + "/data";
    const std::string programData = platform::programDataDir();
    const std::string kova = platform::joinPath(programData, "KOVA");
    const std::string lumo = platform::joinPath(programData, "LUMO");
    // LUMO is taken over only while KOVA does not exist, so present data is not replaced. If the
    // rename fails, KOVA is still the answer.
    if (!exists(kova) && isDirectory(lumo))
        ::rename(lumo.c_str(), kova.c_str());
    return kova;
}

std::string runtimeConfigPath() { return dataDir() + "/" + kRuntimeName; }
std::string identityFilePath() { return dataDir() + "/" + kIdentityName; }
std::string logsDir() { return dataDir() + "/logs"; }

bool ensureConfigFiles()
{
    const std::string data = dataDir();
    makeDirectories(data);
    ::mkdir((data + "/logs").c_str(), 0755);
    const std::string runtime = data + "/" + kRuntimeName;
    if (exists(runtime))
        return true;
    const std::string shipped = exeDir() + "/" + kDefaultName;
    return exists(shipped) && copyWithoutOverwrite(shipped, runtime);
}

bool readConfigFile(const std::string& path, PortixClientCfg& cfg)
{
    std::string text;
    if (!readWholeFile(path, text))
        return false;
    return applyConfigJson(text, cfg);
}

// Lays the keys found in text over cfg; a missing or empty string leaves the earlier value, which
// lets sources be stacked. A serial that is present but malformed does clear authSn, because
// normalizeSerial returns empty for it. The result is true for any text, so readConfigFile fails
// only when the file cannot be opened.
bool applyConfigJson(const std::string& text, PortixClientCfg& cfg)
{
    const std::string server = jsonGetString(text, "server");
    if (!server.empty())
        cfg.server = server;
    std::string serial = jsonGetString(text, "authSn");
    if (serial.empty())
        serial = jsonGetString(text, "auth_sn");
    if (!serial.empty())
        cfg.authSn = normalizeSerial(serial);
    const std::string target = jsonGetString(text, "target");
    if (!target.empty())
        applyTarget(target, cfg);
    cfg.ctlPort = positiveOr(jsonGetNumberPrefix(text, "ctlPort", cfg.ctlPort), kDefaultCtlPort);
    cfg.verbose = jsonGetBool(text, "verbose", cfg.verbose);
    return true;
}

// The shipped default is read directly only when portix.json cannot be opened; bad JSON in it does
// not cause the fallback.
bool loadDefaultConfig(PortixClientCfg& cfg)
{
    ensureConfigFiles();
    if (readConfigFile(runtimeConfigPath(), cfg))
        return true;
    return readConfigFile(exeDir() + "/" + kDefaultName, cfg);
}

// Options apply from left to right: --config overrides what stands before it and is overridden by
// what follows. An unknown option is assumed to take a value, which keeps that value from being
// read as an option itself.
void parseCommandLine(int argc, const char* const* argv, PortixClientCfg& cfg)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasNext = i + 1 < argc;
        if (arg == "--verbose" || arg == "--no-punch") {
            bool value = true;
            if (hasNext && isVerboseWord(argv[i + 1])) {
                ++i;
                value = std::strcmp(argv[i], "1") == 0 || std::strcmp(argv[i], "true") == 0;
            }
            if (arg == "--verbose")
                cfg.verbose = value;
            continue;
        }
        // Options without a separate value must be listed here, or they would swallow the next
        // argument. "--data-root <path>" is not listed, so its path is consumed below.
        if (arg == "--console" || arg == "--install" || arg == "--uninstall" || arg == "--start" || arg == "--stop"
            || arg == "--help" || arg == "-h" || arg.compare(0, 12, "--data-root=") == 0)
            continue;
        if (!hasNext)
            return;
        const std::string value = argv[++i];
        if (arg == "--server")
            cfg.server = value;
        else if (arg == "--auth-sn")
            cfg.authSn = normalizeSerial(value);
        else if (arg == "--target")
            applyTarget(value, cfg);
        else if (arg == "--ctl-port")
            cfg.ctlPort = positiveOr(decimalPrefix(value), kDefaultCtlPort);
        else if (arg == "--config")
            readConfigFile(value, cfg);
        // Anything else (--token, --name, --relay-port, ...) takes a value that is ignored.
    }
}

// identity is cleared first, so a failed read leaves it empty instead of stale. A file that exists
// but cannot be opened is reported apart from a missing one; a file without a valid serial counts
// as missing.
int readIdentityFile(RelayIdentity& identity)
{
    identity = RelayIdentity();
    const std::string path = identityFilePath();
    if (!exists(path))
        return kIdentityMissing;
    std::string text;
    if (!readWholeFile(path, text))
        return kIdentityUnreadable;
    const std::string serial = normalizeSerial(jsonGetString(text, "authSn"));
    if (serial.size() != kSerialLength)
        return kIdentityMissing;
    identity.authSn = serial;
    // A bad kovaId is dropped without failing the read: 128 hex digits are kept, 129 are not.
    const std::string deviceId = jsonGetString(text, "kovaId");
    if (!deviceId.empty() && deviceId.size() <= kMaxDeviceIdLength && isHexDigits(deviceId))
        identity.kovaId = deviceId;
    return kIdentityPresent;
}

// Keeps ASCII letters and digits, upper-cased, so dashes and spaces do not matter. "ab12-cd34"
// shrinks to "AB12CD34", which has 8 characters instead of 24 and so returns empty.
std::string normalizeSerial(const std::string& text)
{
    std::string serial;
    for (const char raw : text) {
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(raw)));
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))
            serial += c;
    }
    return serial.size() == kSerialLength ? serial : std::string();
}

bool splitHostPort(const std::string& text, std::string& host, int& port)
{
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    host = text.substr(0, colon);
    port = clampToInt(decimalPrefix(text, colon + 1));
    return !host.empty() && port > 0;
}

bool writeRuntimeConfig(const std::string& serial, const std::string& server, int port)
{
    const std::string data = dataDir();
    makeDirectories(data);
    const std::string path = data + "/" + kRuntimeName;
    std::string target = kDefaultTarget;
    bool verbose = false;
    std::string existing;
    if (readWholeFile(path, existing)) {
        // The file is moved away, but its text is already in memory, so target and verbose are
        // still looked up in it.
        if (!nlohmann::json::accept(existing))
            keepAsideBadFile(path);
        const std::string kept = jsonGetString(existing, "target");
        if (!kept.empty())
            target = kept;
        verbose = jsonGetBool(existing, "verbose", false);
    }
    const std::string text = "{\n"
                             "  \"server\": " + jsonQuote(server) + ",\n"
                             "  \"authSn\": " + jsonQuote(serial) + ",\n"
                             "  \"target\": " + jsonQuote(target) + ",\n"
                             "  \"ctlPort\": " + std::to_string(port) + ",\n"
                             "  \"verbose\": " + (verbose ? "true" : "false") + "\n"
                             "}\n";
    if (!writeFileReplacing(path, text)) {
        logError("[client] cannot write data\\portix.json");
        return false;
    }
    logInfo("[client] updated data\\portix.json server=" + server + ":" + std::to_string(port) + " authSn=" + serial);
    return true;
}

// All fields change under one lock, so appliedSettings() cannot return a mix of two
// configurations.
void applyClientConfig(const PortixClientCfg& cfg)
{
    {
        std::lock_guard<std::mutex> lock(appliedMutex);
        applied.server = cfg.server;
        applied.authSn = cfg.authSn;
        applied.kovaId = cfg.kovaId;
        applied.targetHost = cfg.targetHost;
        applied.targetPort = cfg.targetPort;
        applied.ctlPort = cfg.ctlPort > 0 ? cfg.ctlPort : kDefaultCtlPort;
    }
    appliedVerbose.store(cfg.verbose);
    // Replaces whatever the session flag held with the current stopRequested(), once the new
    // settings are in place.
    sessionStop().store(stopRequested());
}

AppliedSettings appliedSettings()
{
    std::lock_guard<std::mutex> lock(appliedMutex);
    return applied;
}

bool isVerbose() { return appliedVerbose.load(); }

} // namespace portix
