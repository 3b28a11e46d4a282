/*
 * Turns the program's arguments into one Command and supplies the help text. main() switches on
 * the answer of selectCommand() and asks for usageText() when it is Help. Neither function keeps
 * state between calls.
 */
#include "server/app/command_line.h"

namespace entry {
namespace {

// Stored as a print format, so "%%" stands for one percent sign.
const char kUsageFormat[] =
    "KOVA NAS system service (name: KOVA)\n"
    "  --install              Register with SCM (requires admin). Then start via --start or services.msc\n"
    "  --uninstall            Stop and remove the Windows service (requires admin)\n"
    "  --start                Start the installed service (same as services.msc / net start KOVA)\n"
    "  --stop                 Stop the installed service (same as services.msc / net stop KOVA)\n"
    "  --console              Run in the foreground (not SCM)\n"
    "  --still-worker         Decode one HEIC/DNG to JPEG (internal)\n"
    "  --data-root <path>     Data directory (default: %%ProgramData%%\\KOVA, or <exe>/data in a source tree)\n"
    "  --web-root <path>      Static Web UI root\n";

} // namespace

// The tests below run in a fixed order, whatever the order on the command line: "--stop --install"
// selects Install. Without a known switch the answer is Service, the case of the command line
// stored at install, which has just --data-root.
Command selectCommand(int argc, char** argv)
{
    const auto has = [argc, argv](const char* name) { return hasArg(argc, argv, QLatin1String(name)); };
    if (has("onnx-worker"))
        return Command::OnnxWorker;
    if (has("still-worker"))
        return Command::StillWorker;
    if (has("help") || has("h") || has("?"))
        return Command::Help;
    if (has("install"))
        return Command::Install;
    if (has("uninstall"))
        return Command::Uninstall;
    if (has("start"))
        return Command::Start;
    if (has("stop"))
        return Command::Stop;
    if (has("console"))
        return Command::Console;
    return Command::Service;
}

QByteArray usageText()
{
    QByteArray text(kUsageFormat);
    // main() writes the text with fwrite, which folds no percent signs, so "%%ProgramData%%" has
    // to become "%ProgramData%" here.
    text.replace("%%", "%");
    return text;
}

} // namespace entry
