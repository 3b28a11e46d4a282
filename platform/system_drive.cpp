/*
 * Works out the base directories from environment variables with built-in fallbacks, and joins
 * paths. The variables are read again on each call, so a changed override takes effect at once.
 */
#include "platform/system_drive.h"

#include <cstdlib>

namespace platform {
namespace {
const char kDefaultSystemDrive[] = "/var/lib/kova";
const char kDataRootVariable[] = "KOVA_DATA_ROOT";

std::string envOr(const char* name, const std::string& fallback)
{
    const char* value = std::getenv(name);
    // A variable set to an empty string counts as unset.
    return (value && *value) ? std::string(value) : fallback;
}

std::string withoutTrailingSlash(std::string path)
{
    // Stops at one character so that the root "/" survives; "/data//" becomes "/data".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}
} // namespace

std::string systemDrive()
{
    return withoutTrailingSlash(envOr("KOVA_SYSTEM_DRIVE", kDefaultSystemDrive));
}

std::string programDataDir()
{
    return withoutTrailingSlash(envOr("ProgramData", joinPath(systemDrive(), "ProgramData")));
}

std::string dataRootOverride() { return withoutTrailingSlash(envOr(kDataRootVariable, std::string())); }

void setDataRootOverride(const std::string& path)
{
    if (path.empty())
        ::unsetenv(kDataRootVariable);
    else
        ::setenv(kDataRootVariable, path.c_str(), 1);
}

std::string joinPath(const std::string& a, const std::string& b)
{
    if (a.empty())
        return b;
    if (b.empty())
        return a;
    const bool aSlash = a.back() == '/';
    const bool bSlash = b.front() == '/';
    // "a/" and "/b" give "a/b": one of the two slashes is dropped.
    if (aSlash && bSlash)
        return a + b.substr(1);
    if (aSlash || bSlash)
        return a + b;
    return a + "/" + b;
}

} // namespace platform
