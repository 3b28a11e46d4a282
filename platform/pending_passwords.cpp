#include "platform/pending_passwords.h"

#include "platform/local_accounts.h"
#include "platform/machine_state.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform {
namespace {

std::mutex& fileMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string filePath() { return folderOf(MachineState::filePath()) + "/passwords-pending.json"; }

std::string lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Why the file cannot be read as a list of names; empty when it can, or is not there.
std::string readNames(std::set<std::string>* names)
{
    if (::access(filePath().c_str(), F_OK) != 0)
        return std::string();
    std::ifstream in(filePath(), std::ios::binary);
    if (!in)
        return std::strerror(errno);
    std::ostringstream text;
    text << in.rdbuf();
    const nlohmann::json list = nlohmann::json::parse(text.str(), nullptr, false);
    if (!list.is_array())
        return list.is_discarded() ? "not JSON" : "not a list";
    std::set<std::string> read;
    for (const nlohmann::json& item : list) {
        if (!item.is_string())
            return "a mark that is not a name";
        read.insert(lowered(item.get<std::string>()));
    }
    *names = read;
    return std::string();
}

bool writeNames(const std::set<std::string>& names, std::string* error)
{
    const std::string path = filePath();
    const std::string temp = path + ".tmp";
    const std::string text = nlohmann::json(names).dump() + "\n";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    const int cause = errno;
    if (fd >= 0)
        ::close(fd);
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        if (error)
            *error = std::strerror(cause ? cause : errno);
        ::unlink(temp.c_str());
        return false;
    }
    const int dir = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

// The accounts a marks file may have named: every account of the machine made by us. False
// when the machine cannot list its accounts now.
bool listMarkedAccounts(std::set<std::string>* names)
{
    std::vector<LocalUser> users;
    if (listLocalUsers(&users) != 0)
        return false;
    for (const LocalUser& user : users) {
        if (markedAccountComment(user.comment))
            names->insert(lowered(user.name));
    }
    return true;
}

std::string joined(const std::set<std::string>& names)
{
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text.empty() ? "none" : text;
}

// The marks in force. A file that cannot be read may have named any account we made: all of
// them stay shut until each gets its password again. The file is kept aside under a second
// name and written again naming them all, so that each new password clears its own mark; while
// that cannot be done, they are shut all the same. While the accounts cannot be listed, the
// file stays as it is, to be read again, and `listed` turns false: the marks returned are not
// all there may be.
std::set<std::string> marksInForce(bool* listed = nullptr)
{
    std::set<std::string> names;
    const std::string fault = readNames(&names);
    if (fault.empty())
        return names;
    const std::string path = filePath();
    if (!listMarkedAccounts(&names)) {
        if (listed)
            *listed = false;
        static bool toldUnlisted = false;
        if (!toldUnlisted)
            MachineState::reportError("Cannot read " + path + " (" + fault + ") nor list the accounts it may name; it "
                                      "stays as it is until they can be listed");
        toldUnlisted = true;
        return names;
    }
    const std::string aside = MachineState::linkAside(path);
    std::string error;
    if (aside.empty() || !writeNames(names, &error)) {
        static bool told = false;
        if (!told)
            MachineState::reportError("Cannot read " + path + " (" + fault + ") and cannot write it again: the SMB "
                                      "passwords of " + joined(names) + " stay shut until each is set again");
        told = true;
        return names;
    }
    MachineState::reportError("Cannot read " + path + " (" + fault + "); kept aside as " + aside + ": the SMB passwords of "
                              + joined(names) + " stay shut until each is set again");
    return names;
}

} // namespace

bool markPasswordPending(const std::string& account, std::string* error, bool* added)
{
    std::lock_guard<std::mutex> lock(fileMutex());
    if (added)
        *added = false;
    bool listed = true;
    std::set<std::string> names = marksInForce(&listed);
    if (names.count(lowered(account)))
        return true;
    // A damaged file whose marks are not known stays: written over, they would go.
    if (!listed) {
        if (error)
            *error = "cannot read " + filePath();
        return false;
    }
    names.insert(lowered(account));
    if (!writeNames(names, error))
        return false;
    if (added)
        *added = true;
    return true;
}

void clearPasswordPending(const std::string& account)
{
    std::lock_guard<std::mutex> lock(fileMutex());
    std::set<std::string> names = marksInForce();
    if (!names.erase(lowered(account)))
        return;
    // A damaged file stays where it could not be replaced: its marks hold.
    std::set<std::string> stored;
    if (!readNames(&stored).empty())
        return;
    if (names.empty())
        ::unlink(filePath().c_str());
    else
        writeNames(names, nullptr);
}

std::set<std::string> pendingPasswords()
{
    std::lock_guard<std::mutex> lock(fileMutex());
    return marksInForce();
}

} // namespace platform
