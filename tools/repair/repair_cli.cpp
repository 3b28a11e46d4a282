/*
 * Turns the command line into one action and its outcome into a message and an exit code. The data
 * directory is adopted first because the later steps depend on it; then help, the watchdog service
 * and the table of actions are tried in that order. An action fills in an error text, and
 * reportResult prints either that or the success message. With nothing recognised, the usage goes
 * out and the exit code is 1.
 */
#include "tools/repair/repair_cli.h"

#include "platform/console.h"
#include "common/command_args.h"
#include "common/paths.h"
#include "tools/repair/repair_actions.h"
#include "tools/repair/watchdog_service.h"

#include <QCoreApplication>

#include <cctype>
#include <cstdio>

namespace {

const char kUsage[] = "KOVA service repair tool\n"
                      "  --start                 Start KOVA\n"
                      "  --stop                  Stop KOVA\n"
                      "  --restart               Stop then start KOVA\n"
                      "  --repair                Re-register KOVA (ACL + crash recovery) and start (admin)\n"
                      "  --install               Register KOVAWatchdog (admin)\n"
                      "  --uninstall             Remove KOVAWatchdog (admin)\n"
                      "  --watchdog              Run as the KOVAWatchdog Windows service\n"
                      "  --data-root <path>      Data directory of the installation (default: $KOVA_DATA_ROOT,\n"
                      "                          else the core's rule); the services run with it\n";

const char kDataRootOption[] = "--data-root";

struct Action {
    const char* option;
    bool (*run)(std::string* error);
    const char* successMessage;
};

// The order here decides, not the order on the command line: "--stop --start" runs start. Names
// are written as normalisedOption() returns them, in lower case and without dashes.
const Action kActions[] = {
    {"start", &repair::startCoreService, "Started service KOVA"},
    {"stop", &repair::stopCoreService, "Stopped service KOVA"},
    {"restart", &repair::restartCoreService, "Restarted service KOVA"},
    {"repair", &repair::repairCoreService, "Repaired and started service KOVA"},
    {"install", &repair::installWatchdog, "Installed service KOVAWatchdog"},
    {"uninstall", &repair::uninstallWatchdog, "Removed service KOVAWatchdog"},
};

// Trims spaces, strips leading dashes and slashes in any mix, then lowers the case: " --/Start "
// becomes "start". An argument of dashes alone becomes empty.
std::string normalisedOption(const std::string& argument)
{
    size_t begin = 0;
    size_t end = argument.size();
    // The cast is needed because isspace and tolower are undefined for negative char values, which
    // bytes outside ASCII can have.
    while (begin < end && std::isspace(static_cast<unsigned char>(argument[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(argument[end - 1])))
        --end;
    while (begin < end && (argument[begin] == '-' || argument[begin] == '/'))
        ++begin;
    std::string option = argument.substr(begin, end - begin);
    for (char& c : option)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return option;
}

} // namespace

bool hasOption(int argc, char** argv, const std::string& name)
{
    for (int i = 1; i < argc; ++i) {
        // A data directory such as "/start" is a value, never an action.
        if (std::string(argv[i]) == kDataRootOption) {
            // Steps over the value; the loop's own increment then moves past it. Only the exact
            // spelling --data-root is treated this way.
            ++i;
            continue;
        }
        if (normalisedOption(argv[i]) == name)
            return true;
    }
    return false;
}

void printUsage()
{
    platform::attachParentConsole();
    std::fputs(kUsage, stderr);
    std::fflush(stderr);
}

int reportResult(bool ok, const std::string& successMessage, const std::string& errorText)
{
    platform::attachParentConsole();
    if (ok) {
        std::fprintf(stdout, "%s\n", successMessage.c_str());
        std::fflush(stdout);
        return 0;
    }
    std::fprintf(stderr, "%s\n", errorText.empty() ? "failed" : errorText.c_str());
    std::fflush(stderr);
    // Gives 2 when the recorded code was a refusal for lack of rights and 1 otherwise, so a
    // failure cannot end in 0.
    return repair::exitCodeForLastError(false);
}

int runRepairTool(int argc, char** argv)
{
    // Everything below, and every program this one starts, uses the directory given here.
    adoptDataRoot(entry::argValue(argc, argv, QLatin1String(kDataRootOption)));
    // Help wins over any action given with it, so nothing is changed.
    if (hasOption(argc, argv, "help") || hasOption(argc, argv, "h") || hasOption(argc, argv, "?")) {
        printUsage();
        return 0;
    }
    if (hasOption(argc, argv, "watchdog"))
        return runWatchdogService();

    // Created only after the watchdog branch, which is thus entered with no application object; Qt
    // allows one at a time.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kova-repair"));
    for (const Action& action : kActions) {
        if (!hasOption(argc, argv, action.option))
            continue;
        std::string error;
        const bool ok = action.run(&error);
        // Returning here limits a call to one action, even if several were given.
        return reportResult(ok, action.successMessage, error);
    }
    printUsage();
    return 1;
}
