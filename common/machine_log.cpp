/*
 * Registers a callback that turns each reported std::string into a logError line.
 */
#include "common/machine_log.h"

#include "common/logger.h"
#include "platform/machine_state.h"

void routeMachineErrorsIntoLog()
{
    platform::MachineState::setErrorReporter([](const std::string& line) { logError(QString::fromStdString(line)); });
}
