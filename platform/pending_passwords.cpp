#include "platform/pending_passwords.h"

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

// False when the file is there but not a list of names (written whole, so only by hand).
bool readNames(std::set<std::string>* names)
{
    if (::access(filePath().c_str(), F_OK) != 0)
        return true;
    std::ifstream in(filePath(), std::ios::binary);
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    const nlohmann::json list = nlohmann::json::parse(text.str(), nullptr, false);
    if (!list.is_array())
        return false;
    for (const nlohmann::json& item : list) {
        if (!item.is_string())
            return false;
        names->insert(lowered(item.get<std::string>()));
    }
    return true;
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

} // namespace

bool markPasswordPending(const std::string& account, std::string* error, bool* added)
{
    std::lock_guard<std::mutex> lock(fileMutex());
    if (added)
        *added = false;
    std::set<std::string> names;
    readNames(&names);
    if (names.count(lowered(account)))
        return true;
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
    std::set<std::string> names;
    if (!readNames(&names) || !names.erase(lowered(account)))
        return;
    if (names.empty())
        ::unlink(filePath().c_str());
    else
        writeNames(names, nullptr);
}

std::set<std::string> pendingPasswords()
{
    std::lock_guard<std::mutex> lock(fileMutex());
    std::set<std::string> names;
    readNames(&names);
    return names;
}

} // namespace platform
