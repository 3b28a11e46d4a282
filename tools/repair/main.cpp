/*
 * Ignores SIGPIPE and routes machine errors into the log before the tool runs.
 */
#include "common/machine_log.h"
#include "tools/repair/repair_cli.h"

#include <csignal>

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    routeMachineErrorsIntoLog();
    return runRepairTool(argc, argv);
}
