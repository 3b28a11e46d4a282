/*
 * Looks through the command line from the second argument on, skipping the program's own name, and
 * decodes each argument from the local 8-bit encoding.
 */
#include "common/command_args.h"

namespace entry {
namespace {

QString argument(char** argv, int index) { return QString::fromLocal8Bit(argv[index]); }

// "--Install" and "/install" both give "install"; a text of dashes alone gives an empty name.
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

// `name` must come in lower case and without dashes, since only the argument is normalised.
bool hasArg(int argc, char** argv, const QString& name)
{
    for (int i = 1; i < argc; ++i) {
        if (bareSwitch(argument(argv, i)) == name)
            return true;
    }
    return false;
}

} // namespace entry
