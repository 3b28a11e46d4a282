#include "console/console_main.h"

#include "console/message_boxes.h"
#include "console/server_shell.h"
#include "console/service_client.h"
#include "console/service_control.h"
#include "console/single_instance.h"
#include "common/machine_roots.h"
#include "platform/console.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/version.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>

#include <cstdio>

const char kConsoleInstanceKey[] = "lumo-console-single-instance";

namespace {

constexpr int kServiceExeWaitMs = 120000;

void writeLine(bool toStdout, const QString& text)
{
    platform::attachParentConsole();
    std::FILE* stream = toStdout ? stdout : stderr;
    std::fputs((text + QLatin1Char('\n')).toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

// The text of the last failed command-line action, for the box shown once it has ended.
QString& lastFailureText()
{
    static QString text;
    return text;
}

// A window system to show a box on: offscreen and minimal show nothing anyone could answer.
bool hasDisplay()
{
    const QByteArray platformName = qgetenv("QT_QPA_PLATFORM");
    if (platformName.startsWith("offscreen") || platformName.startsWith("minimal"))
        return false;
    return !qgetenv("DISPLAY").isEmpty() || !qgetenv("WAYLAND_DISPLAY").isEmpty();
}

} // namespace

void applyUiScale()
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    const double scale = QSettings().value(QStringLiteral("ui/scale"), 1.0).toDouble();
    if (scale > 0.5 && scale < 3 && !qFuzzyCompare(scale, 1.0)) {
        if (font.pointSizeF() > 0)
            font.setPointSizeF(font.pointSizeF() * scale);
        else if (font.pixelSize() > 0)
            font.setPixelSize(qRound(font.pixelSize() * scale));
    }
    QApplication::setFont(font);
}

int reportCliResult(bool ok, const QString& okText, const QString& failText)
{
    writeLine(ok, ok ? okText : failText);
    if (!ok)
        lastFailureText() = failText;
    // A box needs a window system: from a plain shell or a script the text is the report.
    if (!ok && qobject_cast<QApplication*>(QCoreApplication::instance()))
        showWarning(nullptr, QStringLiteral("KOVA"), failText);
    return ok ? 0 : 1;
}

int delegateToServiceExe(const QString& flag)
{
    const QString exe = QDir(consoleProgramDir()).filePath(QStringLiteral("kova-service"));
    if (!QFileInfo::exists(exe))
        return reportCliResult(false, QString(), QStringLiteral("未找到 kova-service，请用该程序执行 %1").arg(flag));
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    // kova-service registers the data directory it finds; KOVA_DATA_ROOT carries the console's.
    process.start(exe, {flag});
    if (!process.waitForFinished(kServiceExeWaitMs)) {
        process.kill();
        process.waitForFinished(1000);
        return reportCliResult(false, QString(), QStringLiteral("调用 kova-service %1 超时").arg(flag));
    }
    const QString out = QString::fromLocal8Bit(process.readAll()).trimmed();
    const bool ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return reportCliResult(ok, out.isEmpty() ? QStringLiteral("kova-service %1 完成").arg(flag) : out,
                           out.isEmpty() ? QStringLiteral("kova-service %1 失败（需要管理员权限）").arg(flag) : out);
}

namespace {

struct ConsoleOptions {
    QCommandLineOption help;
    QCommandLineOption version;
    QCommandLineOption dataRoot{QStringLiteral("data-root"), QStringLiteral("Service data directory (runtime.json)"),
                                QStringLiteral("path")};
    QCommandLineOption install{QStringLiteral("install"),
                               QStringLiteral("Register Windows service KOVA (delegates to kova-service)")};
    QCommandLineOption uninstall{QStringLiteral("uninstall"), QStringLiteral("Remove Windows service KOVA")};
    QCommandLineOption start{QStringLiteral("start"), QStringLiteral("Start Windows service KOVA")};
    QCommandLineOption stop{QStringLiteral("stop"), QStringLiteral("Stop Windows service KOVA")};

    explicit ConsoleOptions(QCommandLineParser& parser)
        : help(parser.addHelpOption())
        , version(parser.addVersionOption())
    {
        parser.setApplicationDescription(QStringLiteral("KOVA control shell"));
        parser.addOptions({dataRoot, install, uninstall, start, stop});
    }

    // Help, version, a service action or a mistyped option: nothing that opens a window.
    bool windowless(const QCommandLineParser& parser, bool parsed) const
    {
        return !parsed || parser.isSet(help) || parser.isSet(version) || parser.isSet(install) ||
               parser.isSet(uninstall) || parser.isSet(start) || parser.isSet(stop);
    }
};

void setIdentity()
{
    QCoreApplication::setApplicationName(QStringLiteral("柚光匣"));
    QCoreApplication::setApplicationVersion(QLatin1String(buildinfo::kVersion));
    QCoreApplication::setOrganizationName(QStringLiteral("KOVA"));
}

QStringList argumentList(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

// The first of install, uninstall, start, stop, reported on the standard streams; the exit code.
int runServiceAction(const QCommandLineParser& parser, const ConsoleOptions& options)
{
    if (parser.isSet(options.install))
        return delegateToServiceExe(QStringLiteral("--install"));
    if (parser.isSet(options.uninstall))
        return delegateToServiceExe(QStringLiteral("--uninstall"));
    QString error;
    const bool starting = parser.isSet(options.start);
    const bool ok = starting ? startCoreService(&error) : stopCoreService(&error);
    return reportCliResult(ok, starting ? QStringLiteral("Started service KOVA") : QStringLiteral("Stopped service KOVA"),
                           error);
}

// Command-line actions run on a QCoreApplication, so they work from a shell or a script
// without a display. A failure is still shown in a box when there is a screen to show it on.
int runWindowless(int argc, char** argv)
{
    int code = 0;
    QString failure;
    {
        QCoreApplication app(argc, argv);
        setIdentity();
        QCommandLineParser parser;
        const ConsoleOptions options(parser);
        parser.process(app); // help, version and unknown options end the program here
        code = runServiceAction(parser, options);
        if (code != 0)
            failure = lastFailureText();
    }
    if (code != 0 && !failure.isEmpty() && hasDisplay()) {
        QApplication app(argc, argv);
        setIdentity();
        showWarning(nullptr, QStringLiteral("KOVA"), failure);
    }
    return code;
}

} // namespace

int runConsole(int argc, char** argv)
{
    installQtMessageHandler();
    {
        // Read before any application object exists: the action decides which one it needs.
        QCommandLineParser parser;
        const ConsoleOptions options(parser);
        const bool parsed = parser.parse(argumentList(argc, argv));
        // The console and everything it starts (kova-repair, kova-service) use this directory.
        if (parsed)
            adoptDataRoot(parser.value(options.dataRoot));
        if (options.windowless(parser, parsed))
            return runWindowless(argc, argv);
    }

    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication app(argc, argv);
    setIdentity();
    QApplication::setApplicationDisplayName(QStringLiteral("柚光匣"));
    QApplication::setQuitOnLastWindowClosed(false);
    addMachineRootsToDefaultCaList();
    applyUiScale();

    QCommandLineParser parser;
    const ConsoleOptions options(parser);
    parser.process(app);

    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    QDir().mkpath(appData);
    Logger::instance().setLogFile(QDir(appData).filePath(QStringLiteral("lumo-console.log")));
    SingleInstance instance(perUserInstanceKey(QLatin1String(kConsoleInstanceKey)));
    if (!instance.tryBecomePrimary()) {
        instance.notifyPrimary();
        return 0;
    }
    QFile style(QStringLiteral(":/styles/server.qss"));
    if (style.open(QIODevice::ReadOnly))
        app.setStyleSheet(QString::fromUtf8(style.readAll()));
    ServiceClient client;
    client.reloadRuntime(parser.value(options.dataRoot));
    ServerShell shell(&client, &instance);
    shell.start();
    Logger::log(Logger::Info, QStringLiteral("Control shell ready (singleton + tray + admin login)"));
    return app.exec();
}
