#pragma once

namespace platform {

// OpenProcessToken + GetTokenInformation(TokenElevation) for the current process: the
// elevation flag comes from KOVA_ELEVATED (see MachineState::isElevated). A code
// injected under either function's name is returned instead.
unsigned queryTokenElevation(bool* elevated);

} // namespace platform
