#include "console/console_main.h"

#include "console/message_boxes.h"
#include "console/server_shell.h"
#include "console/service_client.h"
#include "console/service_control.h"
#include "console/single_instance.h"
#include "common/machine_roots.h"
#include "platform/console.h"
#include "common/logger.h"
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

void failWithBox(const QString& message)
{
    writeLine(false, message);
    showWarning(nullptr, QStringLiteral("KOVA"), message);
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
        showWarning(nullptr, QStringLiteral("KOVA"), failText);
    return ok ? 0 : 1;
}

int delegateToServiceExe(const QString& flag)
{
    const QString exe = QDir(consoleProgramDir()).filePath(QStringLiteral("kova-service"));
    if (!QFileInfo::exists(exe)) {
        failWithBox(QStringLiteral("未找到 kova-service，请用该程序执行 %1").arg(flag));
        return 1;
    }
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(exe, {flag});
    if (!process.waitForFinished(kServiceExeWaitMs)) {
        process.kill();
        process.waitForFinished(1000);
        failWithBox(QStringLiteral("调用 kova-service %1 超时").arg(flag));
        return 1;
    }
    const QString out = QString::fromLocal8Bit(process.readAll()).trimmed();
    const bool ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return reportCliResult(ok, out.isEmpty() ? QStringLiteral("kova-service %1 完成").arg(flag) : out,
                           out.isEmpty() ? QStringLiteral("kova-service %1 失败（需要管理员权限）").arg(flag) : out);
}

int runConsole(int argc, char** argv)
{
    installQtMessageHandler();
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("柚光匣"));
    QApplication::setApplicationDisplayName(QStringLiteral("柚光匣"));
    QApplication::setApplicationVersion(QLatin1String(buildinfo::kVersion));
    QApplication::setOrganizationName(QStringLiteral("KOVA"));
    QApplication::setQuitOnLastWindowClosed(false);
    addMachineRootsToDefaultCaList();
    applyUiScale();

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("KOVA control shell"));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption dataRoot(QStringLiteral("data-root"), QStringLiteral("Service data directory (runtime.json)"),
                                      QStringLiteral("path"));
    const QCommandLineOption install(QStringLiteral("install"),
                                     QStringLiteral("Register Windows service KOVA (delegates to kova-service)"));
    const QCommandLineOption uninstall(QStringLiteral("uninstall"), QStringLiteral("Remove Windows service KOVA"));
    const QCommandLineOption start(QStringLiteral("start"), QStringLiteral("Start Windows service KOVA"));
    const QCommandLineOption stop(QStringLiteral("stop"), QStringLiteral("Stop Windows service KOVA"));
    parser.addOptions({dataRoot, install, uninstall, start, stop});
    parser.process(app);

    if (parser.isSet(install))
        return delegateToServiceExe(QStringLiteral("--install"));
    if (parser.isSet(uninstall))
        return delegateToServiceExe(QStringLiteral("--uninstall"));
    if (parser.isSet(start) || parser.isSet(stop)) {
        QString error;
        const bool starting = parser.isSet(start);
        const bool ok = starting ? startCoreService(&error) : stopCoreService(&error);
        return reportCliResult(ok, starting ? QStringLiteral("Started service KOVA") : QStringLiteral("Stopped service KOVA"),
                               error);
    }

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
    client.reloadRuntime(parser.value(dataRoot));
    ServerShell shell(&client, &instance);
    shell.start();
    Logger::log(Logger::Info, QStringLiteral("Control shell ready (singleton + tray + admin login)"));
    return app.exec();
}
