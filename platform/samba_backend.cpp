/*
 * Holds the settings of the Samba backend, passes changes on to the files and to smbd, and asks a
 * running smbd about its sessions and open files. Public calls lock mutex_ and then use the Locked
 * helpers, which expect it held and must not call a public member, as the mutex cannot be taken
 * twice. attach() comes first: without a folder the backend is inactive and machine changes do
 * nothing. Changes run through refreshLocked, which writes the files before applying them. Status
 * comes from smbstatus as JSON.
 */
#include "platform/samba_backend.h"

#include "platform/json_members.h"
#include "platform/samba_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

namespace platform {

using namespace samba;
using nlohmann::json;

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

void SambaBackend::report(bool error, const std::string& text) { report(error ? Level::Error : Level::Info, text); }

// Called with mutex_ held, so the reporter runs under the lock: one that calls back into a public
// member taking that lock would deadlock.
void SambaBackend::report(Level level, const std::string& text)
{
    if (reporter_)
        reporter_(level, text);
    else
        std::fprintf(stderr, "samba: %s\n", text.c_str());
}

void SambaBackend::attach(const std::string& folder)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (folder_ == folder)
        return;
    // Must come before the folders change, because confPath() and runPath() are built from
    // runFolder_ and have to name the old server's files until it has stopped.
    if (pid_ > 0)
        stopLocked();
    folder_ = folder;
    runFolder_ = folder.empty() ? std::string() : runFolderFor(folder);
    // All of this was learned from the old folder. The locked hash goes too, so that the next one
    // is taken from the new folder's passdb if it holds one.
    granted_ = false;
    stalePasswords_.clear();
    passdb_.clear();
    passdbKnown_ = false;
    lockedHash_.clear();
    grants_.clear();
    grantedAccounts_.clear();
}

void SambaBackend::setEndpoint(int port, const std::string& workgroup, const std::string& address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Zero and negative ports fall back to 445, the standard SMB port.
    port_ = port > 0 ? port : 445;
    // smb.conf has no escapes: a workgroup it would misread never reaches it.
    const std::string problem = workgroup.empty() ? std::string() : sambaWorkgroupProblem(workgroup);
    if (!problem.empty())
        report(Level::Warning, "left out the configured workgroup (" + problem + "); WORKGROUP stands");
    workgroup_ = workgroup.empty() || !problem.empty() ? "WORKGROUP" : workgroup;
    address_ = address;
    // With no smbd running the values are only stored, for a later start to use.
    if (pid_ <= 0 || !activeLocked())
        return;
    // The files are written first, so that an smbd started again by the move reads the new
    // settings.
    bool changed = false;
    writeFilesLocked(&changed);
    followEndpointLocked();
}

std::string SambaBackend::addressLocked() const
{
    // A variable that is set but empty counts as not set, and the configured address stands.
    const char* configured = std::getenv("KOVA_SMB_ADDRESS");
    return configured && *configured ? configured : address_;
}

bool SambaBackend::activeLocked() const
{
    const char* mode = std::getenv("KOVA_SMB_BACKEND");
    // Only the exact text "off" switches the backend off; an unset variable or another value
    // leaves it on.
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

void SambaBackend::machineChanged()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!activeLocked())
        return;
    refreshLocked();
}

void SambaBackend::setHouseholdAccounts(const std::vector<std::string>& names)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The comparison includes the order, so the same names in another order cause a refresh.
    if (names == householdAccounts_)
        return;
    // Kept while inactive too, so that the names are there once a folder is attached.
    householdAccounts_ = names;
    if (activeLocked())
        refreshLocked();
}

void SambaBackend::refreshLocked()
{
    bool changed = false;
    Revocation revoked;
    writeFilesLocked(&changed, &revoked);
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
    // The parse runs without exceptions: malformed output comes back as a discarded value and ends
    // as false here.
    return !status->is_discarded() && status->is_object();
}

bool SambaBackend::sessions(std::vector<Session>* out)
{
    std::lock_guard<std::mutex> lock(mutex_);
    out->clear();
    json status;
    if (!readStatusLocked("-b", &status))
        return false;
    // A status without this member means no sessions, which is a success with an empty list; false
    // is kept for a status that could not be read.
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
    // Open files carry a uid rather than a name, so the names come from the passwd file in the
    // run-time folder. The line "bob:x:1001:..." maps "1001" to "bob".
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
            // atoi takes the leading digits of the key: "4242/17" gives 4242. A key without any
            // gives 0, and the entry is dropped below.
            entry.pid = std::atoi(open.key().c_str());
            entry.path = path;
            // The uid may arrive as a number or as text; both become text to match the keys of
            // namesByUid.
            const json uid = open.value().is_object() ? open.value().value("uid", json()) : json();
            const std::string uidText = uid.is_number() ? std::to_string(uid.get<long long>())
                                                        : (uid.is_string() ? uid.get<std::string>() : std::string());
            // A uid missing from the passwd file is shown as the number itself.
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
    // Only a positive pid is passed on, and only while this backend has an smbd of its own.
    if (pid <= 0 || pid_ <= 0)
        return false;
    // The result tells how the smbcontrol run went; nothing here waits for the connection's
    // process to end.
    return runTool({"smbcontrol", "-s", confPath(), std::to_string(pid), "shutdown"}, std::string(), nullptr);
}

} // namespace platform
