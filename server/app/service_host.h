#pragma once
#include <QString>

class QCoreApplication;

// Running the core: under the Service Control Manager (service main, control handler) or
// in the foreground with --console. Both create the Qt core application and the
// Application on the stack of the routine that runs them.
namespace entry {

// Keeps the data and web roots of the command line for service mode.
void setCommandLineRoots(const QString& dataRoot, const QString& webRoot);

// Hands the calling thread to the Service Control Manager with the one entry
// KOVA -> serviceMain. 0 after the service ran; 1 when the program was not started by
// the manager (with the text that says so on standard error) or on any other failure.
int runServiceDispatcher();

void serviceMain(int argc, char** argv);
unsigned serviceControlHandler(unsigned control, unsigned eventType, void* eventData, void* context);

// --console: SIGINT, SIGTERM and SIGHUP stop the Application on the Qt thread and end
// the process with 0, so runtime.json never outlives it.
int runConsole(int& argc, char** argv, const QString& dataRoot, const QString& webRoot);

// Initialises and starts the Application, runs the event loop and stops it: the event
// loop's exit code, or 2 when the start failed.
int runNasCore(QCoreApplication& app, const QString& dataRoot, const QString& webRoot);

// Posted to the Qt thread by a stop request: stops the Application and quits the loop.
void serviceStopRequest();

} // namespace entry
