#pragma once
#include "common/command_args.h"

#include <QByteArray>

// The command line of kova-service.
namespace entry {

// What the program does, in the order of precedence of its switches.
enum class Command { OnnxWorker, StillWorker, Help, Install, Uninstall, Start, Stop, Console, Service };
Command selectCommand(int argc, char** argv);

// The usage text as printed (each doubled percent sign of the stored text printed once).
QByteArray usageText();

} // namespace entry
