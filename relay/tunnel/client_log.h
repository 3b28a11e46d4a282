#pragma once
// The one log of the relay client (console plus logs/portix-client.log), the ring of
// recent lines, and the crash handlers that write a crash report beside the log.
#include <string>
#include <vector>

namespace portix {

extern const char kLevelInfo[];  // "INFO "
extern const char kLevelDebug[]; // "DEBUG"
extern const char kLevelError[]; // "ERROR"
extern const char kClientBanner[];

// The text with every control character shown as "?": what comes from outside (a reply, a
// file) can never start a line of its own in the log.
std::string printable(const std::string& text);

// Writes "HH:MM:SS.mmm pid LEVEL text" (through printable); ERROR lines to stderr, others to
// stdout.
void logLine(const char* level, const std::string& text);
void logInfo(const std::string& text);
void logError(const std::string& text);
// Written only while the verbose setting is on.
void logDebug(const std::string& text);

std::string logFilePath();

// Opens the log (a fresh file per start), logs the banner, installs the crash handlers.
// A previous log that ends in a crash report is kept aside first, never truncated.
void openLogFile();

// The last lines written (at most 24), oldest first.
std::vector<std::string> recentLines();

// Logs "[crash] " + text and the recent lines.
void logRecentLines(const std::string& crashText);

void installCrashHandlers(const std::string& dumpDir);

// Writes the crash report file beside the log (in place of a minidump): at most one per
// process, and none after a stack overflow (the attempt still counts).
void writeMinidump(const std::string& crashText, bool stackOverflow);

// Installs the terminate handler and an alternate signal stack for the calling thread;
// every worker thread of the client calls it first.
void installTerminateHandler();
[[noreturn]] void onTerminate();

} // namespace portix
