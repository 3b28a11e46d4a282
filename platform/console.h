#pragma once

namespace platform {

// A process here always has the console it was started from (or none): attaching to
// the parent's console is a no-op, kept so that callers read like their Windows form.
inline bool attachParentConsole() { return true; }

// Console control events (the Win32 values).
enum ConsoleCtrlEvent : unsigned {
    kCtrlCEvent = 0,        // SIGINT
    kCtrlCloseEvent = 2,    // SIGHUP: the terminal went away
    kCtrlShutdownEvent = 6, // SIGTERM
};

// Returns true when it handled the event; false lets the signal end the process.
using ConsoleCtrlHandler = bool (*)(unsigned event);

// SetConsoleCtrlHandler: from now on SIGINT, SIGHUP and SIGTERM call `handler` on a
// thread of its own (never inside the signal handler), one event after another. A null
// handler restores the default action of the three signals.
bool setConsoleCtrlHandler(ConsoleCtrlHandler handler);

} // namespace platform
