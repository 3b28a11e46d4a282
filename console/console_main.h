#pragma once
#include <QString>

// The console's entry: a command-line service action, a second start that wakes the first
// console, or the primary console in the tray.
int runConsole(int argc, char** argv);
void applyUiScale();
int delegateToServiceExe(const QString& flag);
int reportCliResult(bool ok, const QString& okText, const QString& failText);

extern const char kConsoleInstanceKey[]; // "lumo-console-single-instance"
