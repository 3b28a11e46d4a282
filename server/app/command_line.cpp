#include "server/app/command_line.h"

#include <QStringList>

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

QString argument(char** argv, int index) { return QString::fromLocal8Bit(argv[index]); }

QString bareSwitch(const QString& text)
{
    QString name = text.trimmed();
    int start = 0;
    while (start < name.size() && (name[start] == QLatin1Char('-') || name[start] == QLatin1Char('/')))
        ++start;
    return name.mid(start).toLower();
}

} // namespace

QString argValue(int argc, char** argv, const QString& option)
{
    const QString withEquals = option + QLatin1Char('=');
    for (int i = 1; i < argc; ++i) {
        const QString arg = argument(argv, i);
        if (arg == option) {
            if (i + 1 < argc)
                return argument(argv, i + 1);
            continue;
        }
        if (arg.startsWith(withEquals))
            return arg.mid(withEquals.size());
    }
    return QString();
}

bool hasArg(int argc, char** argv, const QString& name)
{
    for (int i = 1; i < argc; ++i) {
        if (bareSwitch(argument(argv, i)) == name)
            return true;
    }
    return false;
}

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
    text.replace("%%", "%");
    return text;
}

} // namespace entry
