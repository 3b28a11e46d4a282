#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "platform/samba_config.h"

#include <nlohmann/json_fwd.hpp>

namespace platform {

// The real file server behind the simulated one: a private smbd whose configuration, account
// files and password database live in one folder of the data directory and always follow
// machine.json (shares with their access lists, mirrored users and groups, the Guest account).
// The local-account and share calls tell it about every change; the SMB service starts, checks
// and stops smbd. KOVA_SMB_BACKEND=off leaves it inactive (then only machine.json changes).
// Every member is safe to call from any thread.
class SambaBackend {
public:
    static SambaBackend& instance();

    struct Session {
        int pid = 0; // the smbd process serving the connection
        std::string user;
        std::string client; // address
    };
    struct OpenFile {
        int pid = 0;
        std::string path;
        std::string user;
    };

    // The folder of the instance; an empty text detaches.
    void attach(const std::string& folder);
    void setEndpoint(int port, const std::string& workgroup);
    bool active() const;
    int port() const;

    // Starts smbd and keeps it wanted until stop(); false with the reason in words.
    bool start(std::string* error);
    void stop();
    bool wanted() const;
    // While wanted: rewrites files that drifted and starts smbd again when it died or stopped
    // listening. `restarted` tells whether it had to.
    bool ensureServing(std::string* error, bool* restarted = nullptr);

    // Brings the files in line with machine.json and tells a running smbd to reload.
    void machineChanged();
    void passwordSet(const std::string& account, const std::string& password);
    void accountFlagsSet(const std::string& account, bool disabled);
    void accountDeleted(const std::string& account);

    bool sessions(std::vector<Session>* out);
    bool openFiles(std::vector<OpenFile>* out);
    // Ends one client connection (and with it its open files).
    bool closeConnection(int pid);

    // What the last configuration left out (shares or accounts Samba would misread).
    std::vector<std::string> skipped() const;

private:
    SambaBackend() = default;
    bool activeLocked() const;
    SambaLayout layoutLocked() const;
    bool writeFilesLocked(bool* changed);
    bool startLocked(std::string* error);
    void stopLocked();
    bool childAliveLocked();
    bool readStatusLocked(const char* what, nlohmann::json* status);
    bool listeningLocked() const;
    std::string confPath() const;
    std::vector<std::pair<std::string, std::string>> toolEnvironment() const;
    bool runTool(const std::vector<std::string>& arguments, const std::string& input, std::string* output,
                 int timeoutMs = 10000);
    void stopStrayDcerpcd();

    mutable std::mutex mutex_;
    std::string folder_;
    int port_ = 445;
    std::string workgroup_ = "WORKGROUP";
    bool wanted_ = false;
    int pid_ = 0;
    std::vector<std::string> skipped_;
};

} // namespace platform
