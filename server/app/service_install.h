#pragma once
#include "platform/service_control.h"

#include <QString>

// Registration and control of the service KOVA through the Service Control Manager, as
// the switches --install, --uninstall, --start and --stop run them. Each returns true on
// success and otherwise sets the error text (when given): a fixed Chinese text or the
// system's message for the Windows error.
namespace entry {

bool installService(QString* error);
bool uninstallService(QString* error);
bool startService(QString* error);
bool stopService(QString* error);

// Polls the status up to `maxPolls` times, 100 ms apart. While waiting for RUNNING a
// STOPPED state is tolerated on the first three polls only.
bool waitForServiceState(const platform::ScHandle& service, unsigned targetState, int maxPolls, QString* error);

// The system's message for a Windows error code, "Win32 error <code>" when it has none.
QString win32ErrorText(unsigned code);

// The program's own path in double quotes (the registered command line), or empty.
QString serviceBinaryPath();

// Prints the success text to standard output (exit code 0) or the error text, "failed"
// when empty, to standard error (exit code 1).
int printCommandResult(bool ok, const QString& successText, const QString& errorText);

} // namespace entry
