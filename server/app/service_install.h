#pragma once
#include "platform/service_control.h"

#include <QString>

// Registration and control of the service KOVA through the Service Control Manager, as
// the switches --install, --uninstall, --start and --stop run them. Each returns true on
// success and otherwise sets the error text (when given): a fixed Chinese text or the
// system's message for the Windows error.
namespace entry {

// The registered command line names the data directory (the given one, else
// defaultDataDir), so the service runs on the installation it was registered for.
bool installService(QString* error, const QString& dataRoot = QString());
bool uninstallService(QString* error);
bool startService(QString* error);
bool stopService(QString* error);

// Polls the status up to `maxPolls` times, 100 ms apart. While waiting for RUNNING a
// STOPPED state is tolerated on the first three polls only.
bool waitForServiceState(const platform::ScHandle& service, unsigned targetState, int maxPolls, QString* error);

// The system's message for a Windows error code, "Win32 error <code>" when it has none.
QString win32ErrorText(unsigned code);

// The program's own path in double quotes, or empty.
QString serviceBinaryPath();
// The command line to register: the program's quoted path and --data-root with the data
// directory; empty when the path cannot be resolved.
QString serviceCommandLine(const QString& dataRoot);

// Prints the success text to standard output (exit code 0) or the error text, "failed"
// when empty, to standard error (exit code 1).
int printCommandResult(bool ok, const QString& successText, const QString& errorText);

} // namespace entry
