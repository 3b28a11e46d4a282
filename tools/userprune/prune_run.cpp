/*
 * Finds the local users and groups that the account marker tests accept, then deletes them or, in
 * a dry run, lists them. runUserprune takes out the data root, parses the other options, checks
 * elevation and, unless it is a dry run, stops if a core is running. Both kinds of account are
 * enumerated before the first deletion, so a failed enumeration leaves everything in place. The
 * exit code is 0 for success or help, 1 for a refusal or a failed operation, and 2 for a bad
 * argument or missing elevation.
 */
#include "tools/userprune/prune_run.h"

#include "common/command_args.h"
#include "common/paths.h"
#include "platform/local_accounts.h"
#include "platform/registry.h"
#include "platform/token.h"
#include "platform/win_error.h"
#include "tools/userprune/account_markers.h"
#include "tools/userprune/running_core.h"

#include <cctype>
#include <cstdio>

namespace {

const char kUserListKey[] =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\SpecialAccounts\\UserList";
const char kNothingToClean[] = "没有 LUMO 本地用户或组。";

std::string lowered(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool isDryRunOption(const std::string& lower) { return lower == "--dry-run" || lower == "/dry-run" || lower == "-n"; }
bool isHelpOption(const std::string& lower) { return lower == "--help" || lower == "-h" || lower == "/?"; }

const char kDataRootOption[] = "--data-root";

// The data directory as every program takes it ("--data-root <dir>" or "--data-root=<dir>");
// true for each argument that belongs to it.
std::vector<bool> takeDataRoot(const std::vector<std::string>& arguments)
{
    // The first entry stands in for the program name, as in a real argv. These copies supply
    // writable character pointers, and the vector must not change once the pointers are taken.
    std::vector<std::string> owned{"userprune"};
    owned.insert(owned.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : owned)
        argv.push_back(&argument[0]);
    adoptDataRoot(entry::argValue(int(argv.size()), argv.data(), QLatin1String(kDataRootOption)));
    const std::string prefix = std::string(kDataRootOption) + "=";
    std::vector<bool> taken(arguments.size(), false);
    for (size_t i = 0; i < arguments.size(); ++i) {
        // rfind with position 0 matches only at the start of the argument. The comparison is
        // case-sensitive, unlike that of the other options.
        if (arguments[i].rfind(prefix, 0) == 0) {
            taken[i] = true;
        } else if (arguments[i] == kDataRootOption && i + 1 < arguments.size()) {
            // The value is marked too, so it is never parsed as an option: {"--data-root",
            // "D:\kova", "-n"} gives {true, true, false}. A last "--data-root" with no value stays
            // unmarked, and runUserprune then rejects it as unknown.
            taken[i] = taken[i + 1] = true;
            ++i;
        }
    }
    return taken;
}

bool processIsElevated()
{
    bool elevated = false;
    // A failed query counts as not elevated, so the run is refused in doubt.
    return platform::queryTokenElevation(&elevated) == 0 && elevated;
}

} // namespace

void printLine(const std::string& text)
{
    std::fputs((text + "\n").c_str(), stdout);
    // Flushing each line lets a pipe or log show progress at once, even if the run ends early.
    std::fflush(stdout);
}

void printUsage()
{
    printLine("userprune — 卸载时删除 LUMO 创建的本地用户和组");
    printLine("  userprune            先删用户，再删组");
    printLine("  userprune --dry-run  只列出将删除的账户");
    printLine("  --data-root <目录>   KOVA 的数据目录（检查核心是否仍在运行）");
    printLine("需要管理员权限。不修改存储目录。");
}

std::string netErrorText(unsigned code)
{
    // A code without a system message still gives usable text, such as "error 1234".
    if (platform::hasWin32ErrorMessage(code))
        return trimBlanks(platform::win32ErrorMessage(code));
    return "error " + std::to_string(code);
}

// Sets the flag to false on failure but never to true, so the caller must start it as true and can
// share it between both enumerations. The list is also empty on failure, so only the flag tells an
// error from finding no accounts.
std::vector<std::string> listProductUsers(bool* success)
{
    std::vector<platform::LocalUser> users;
    std::vector<std::string> names;
    if (const unsigned error = platform::listLocalUsers(&users)) {
        printLine("枚举本地用户失败: " + netErrorText(error));
        *success = false;
        return names;
    }
    for (const platform::LocalUser& user : users) {
        if (isProductUser(user.name, user.comment))
            names.push_back(user.name);
    }
    return names;
}

std::vector<std::string> listProductGroups(bool* success)
{
    std::vector<platform::LocalGroup> groups;
    std::vector<std::string> names;
    if (const unsigned error = platform::listLocalGroups(&groups)) {
        printLine("枚举本地组失败: " + netErrorText(error));
        *success = false;
        return names;
    }
    for (const platform::LocalGroup& group : groups) {
        if (isProductGroup(group.name, group.comment))
            names.push_back(group.name);
    }
    return names;
}

bool deleteProductUser(const std::string& name)
{
    const unsigned error = platform::deleteLocalUser(name);
    // A user that is already gone counts as deleted, so an account removed since the enumeration
    // does not fail the run.
    if (error != 0 && error != platform::kNerrUserNotFound) {
        printLine("删除用户失败 " + name + ": " + netErrorText(error));
        return false;
    }
    // The logon screen's hiding value goes with the account; its failures do not matter.
    if (platform::openRegistryKey(kUserListKey, true) == 0)
        (void)platform::deleteRegistryValue(kUserListKey, name);
    printLine("已删除用户 " + name);
    return true;
}

bool deleteProductGroup(const std::string& name)
{
    // Checks the prefix again right before deleting, so a direct call cannot remove a group with
    // another name. Skipping returns true and is not counted as a failure.
    if (!hasProductGroupPrefix(name)) {
        printLine("跳过非柚光匣组 " + name);
        return true;
    }
    const unsigned error = platform::deleteLocalGroup(name);
    if (error != 0 && error != platform::kNerrGroupNotFound) {
        printLine("删除组失败 " + name + ": " + netErrorText(error));
        return false;
    }
    printLine("已删除组 " + name);
    return true;
}

int runUserprune(const std::vector<std::string>& arguments)
{
    bool dryRun = false;
    // Runs before the option loop, which needs the marks to skip these arguments, and before
    // runningCoreRefusal, which examines the data directory.
    const std::vector<bool> dataRoot = takeDataRoot(arguments);
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        const std::string lower = lowered(argument);
        if (dataRoot[i]) {
            continue;
        } else if (isDryRunOption(lower)) {
            dryRun = true;
        } else if (isHelpOption(lower)) {
            printUsage();
            // Help returns before the elevation check, so it works for an ordinary user. Arguments
            // are handled in order: an unknown one ahead of "--help" still gives 2.
            return 0;
        } else {
            printLine("未知参数: " + argument);
            printUsage();
            return 2;
        }
    }
    // This applies to a dry run as well.
    if (!processIsElevated()) {
        printLine("需要管理员权限。");
        return 2;
    }

    // A dry run only lists; a deleting run next to a running core would lock its members out.
    if (!dryRun) {
        const std::string refusal = runningCoreRefusal();
        if (!refusal.empty()) {
            printLine(refusal);
            return 1;
        }
    }

    // One flag serves both calls, and the second runs even if the first fails, so both errors get
    // printed. Either failure ends the run before any deletion.
    bool enumerated = true;
    const std::vector<std::string> users = listProductUsers(&enumerated);
    const std::vector<std::string> groups = listProductGroups(&enumerated);
    if (!enumerated)
        return 1;

    const bool nothing = users.empty() && groups.empty();
    if (dryRun) {
        if (nothing)
            printLine(kNothingToClean);
        for (const std::string& user : users)
            printLine("将删除用户 " + user);
        for (const std::string& group : groups)
            printLine("将删除组 " + group);
        return 0;
    }

    // Users first, so that the groups are empty when they go.
    int failures = 0;
    // A failed deletion is only counted and the loop goes on, so one stubborn account does not
    // keep the others.
    for (const std::string& user : users)
        failures += deleteProductUser(user) ? 0 : 1;
    for (const std::string& group : groups)
        failures += deleteProductGroup(group) ? 0 : 1;
    if (nothing)
        printLine(kNothingToClean);
    // The user and group totals are the accounts found, failures included: three users and one
    // group with one failed deletion print 3, 1 and 1, and the exit code is 1.
    printLine("完成: 用户 " + std::to_string(users.size()) + "，组 " + std::to_string(groups.size()) + "，失败 " +
              std::to_string(failures));
    return failures > 0 ? 1 : 0;
}
