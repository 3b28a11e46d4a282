/*
 * Ignores SIGPIPE so that a closed output pipe cannot end the run midway, then passes the
 * arguments to runUserprune.
 */
#include "tools/userprune/prune_run.h"

#include <csignal>

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    return runUserprune(std::vector<std::string>(argv + 1, argv + argc));
}
