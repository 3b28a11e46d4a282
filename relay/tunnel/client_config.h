#pragma once
// Settings, configuration files, identity file and directories of the relay client.
#include <string>

namespace portix {

struct PortixClientCfg {
    std::string server;
    std::string authSn;
    std::string kovaId;
    std::string targetHost = "127.0.0.1";
    int targetPort = 7000;
    int ctlPort = 6190;
    bool verbose = false;

    bool isComplete() const;
};

// The device identity of auth-sn.json.
struct RelayIdentity {
    std::string authSn;
    std::string kovaId;
    bool operator==(const RelayIdentity& other) const { return authSn == other.authSn && kovaId == other.kovaId; }
};

enum IdentityResult { kIdentityPresent = 0, kIdentityMissing = 1, kIdentityUnreadable = 2 };

// The settings the running session, its streams and the log read.
struct AppliedSettings {
    std::string server;
    std::string authSn;
    std::string kovaId;
    std::string targetHost;
    int targetPort = 0;
    int ctlPort = 6190;
};

// The data directory: $KOVA_DATA_ROOT when set (a --data-root given to the program sets
// it, see adoptDataRoot), else dataDirFor the program's folder.
std::string dataDir();
// A --data-root given on the command line ("--data-root <path>" or "--data-root=<path>")
// becomes this process's data directory; without one nothing changes.
void adoptDataRoot(int argc, const char* const* argv);
// The data directory of a program in programDir: <programDir>/data inside a source tree
// (programDir or one of its five nearest ancestors holds "server" and "web"), else
// KOVA under ProgramData, adopting an old LUMO folder there.
std::string dataDirFor(const std::string& programDir);
std::string exeDir();
std::string modulePath();
std::string runtimeConfigPath();
std::string identityFilePath();
std::string logsDir();

bool ensureConfigFiles();
bool readConfigFile(const std::string& path, PortixClientCfg& cfg);
bool applyConfigJson(const std::string& text, PortixClientCfg& cfg);
bool loadDefaultConfig(PortixClientCfg& cfg);
void parseCommandLine(int argc, const char* const* argv, PortixClientCfg& cfg);

int readIdentityFile(RelayIdentity& identity);
std::string normalizeSerial(const std::string& text);
bool splitHostPort(const std::string& text, std::string& host, int& port);

// Rewrites portix.json after a lookup, keeping its "target" and "verbose".
bool writeRuntimeConfig(const std::string& serial, const std::string& server, int port);

void applyClientConfig(const PortixClientCfg& cfg);
AppliedSettings appliedSettings();
bool isVerbose();

namespace detail {
// In-process tests act as a program installed in dir (exeDir and dataDir follow it);
// an empty dir restores the real program folder.
void setProgramDirForTests(const std::string& dir);
} // namespace detail

} // namespace portix
