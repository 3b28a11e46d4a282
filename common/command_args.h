#pragma once
#include <QString>

// Reading switches and option values from a program's command line.
namespace entry {

// The value of an option such as "--data-root": the argument after an exact,
// case-sensitive match, or the rest of an argument that begins "<option>=". The first
// hit from the second argument on wins; an exact match in last position is no hit.
// Empty (null) when absent.
QString argValue(int argc, char** argv, const QString& option);

// True when an argument, trimmed, stripped of every leading "-" and "/" and
// lower-cased, equals `name` ("install", "h", "?", ...).
bool hasArg(int argc, char** argv, const QString& name);

} // namespace entry
