#pragma once

// The simulated machine has no log of its own: its ERROR lines go into this program's.
// Called once at start-up, before other threads run.
void routeMachineErrorsIntoLog();
