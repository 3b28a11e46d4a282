/*
 * Answers whether the process is elevated; an injected failure returns first and leaves the output
 * untouched, and a null output is accepted.
 */
#include "platform/token.h"

#include "platform/machine_state.h"

namespace platform {

unsigned queryTokenElevation(bool* elevated)
{
    for (const char* operation : {"OpenProcessToken", "GetTokenInformation"}) {
        if (const unsigned injected = MachineState::injectedFailure(operation))
            return injected;
    }
    if (elevated)
        *elevated = MachineState::isElevated();
    return 0;
}

} // namespace platform
