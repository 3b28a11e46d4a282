// Test main for the console: a QApplication on the offscreen platform, with a HOME,
// XDG_RUNTIME_DIR and TMPDIR of this test program's own (Qt keeps the per-user files, the
// single-instance socket and key there).
#include "console/message_boxes.h"
#include "support/failed_suite_setup.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/kova-console-test-XXXXXX"));
    const QByteArray root = home.path().toUtf8();
    for (const char* sub : {"/home", "/runtime", "/tmp"})
        QDir().mkpath(home.path() + QLatin1String(sub));
    QFile::setPermissions(home.path() + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    ::setenv("HOME", (root + "/home").constData(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root + "/runtime").constData(), 1);
    ::setenv("TMPDIR", (root + "/tmp").constData(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("柚光匣"));
    QApplication::setOrganizationName(QStringLiteral("KOVA"));
    QApplication::setQuitOnLastWindowClosed(false);
    // A box nobody answers would hang a test: unless a test says otherwise, every box is
    // answered "No".
    setAskFunction([](const MessageBoxRequest&) { return QMessageBox::No; });
    ::testing::InitGoogleTest(&argc, argv);
    failCasesOfFailedSuiteSetUp();
    return RUN_ALL_TESTS();
}
