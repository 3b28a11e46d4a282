#pragma once
#include <QByteArray>
#include <QString>

// The command line of kova-service.
namespace entry {

// The value of an option such as "--data-root": the argument after an exact,
// case-sensitive match, or the rest of an argument that begins "<option>=". The first
// hit from the second argument on wins; an exact match in last position is no hit.
// Empty (null) when absent.
QString argValue(int argc, char** argv, const QString& option);

// True when an argument, trimmed, stripped of every leading "-" and "/" and
// lower-cased, equals `name` ("install", "h", "?", ...).
bool hasArg(int argc, char** argv, const QString& name);

// What the program does, in the order of precedence of its switches.
enum class Command { OnnxWorker, StillWorker, Help, Install, Uninstall, Start, Stop, Console, Service };
Command selectCommand(int argc, char** argv);

// The usage text as printed (each doubled percent sign of the stored text printed once).
QByteArray usageText();

} // namespace entry
