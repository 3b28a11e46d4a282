/*
 * Ignores broken-pipe signals and sets up error logging before the console runs.
 */
#include "common/machine_log.h"
#include "console/console_main.h"

#include <csignal>

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    routeMachineErrorsIntoLog();
    return runConsole(argc, argv);
}
