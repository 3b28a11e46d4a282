/*
 * These tests cover the steps from an offered installer to its launch: choosing a file name,
 * showing dialog states, downloading, checking the digest, counting down and starting it elevated.
 * The download and countdown calls block while events keep running, so a test arms its timers
 * before the call to act during it. DownloadTest adds an HTTPS server and a temporary target
 * directory. Thread and launch failures are injected through MachineState, and each failure is
 * recognised by its message.
 */
#include "console/https_asset_server.h"
#include "console/installer_download.h"
#include "console/upgrade_dialog.h"
#include "platform/machine_state.h"
#include "support/temp_system_drive.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// Checks how a file name is picked from the manifest's name or, when that is empty, from the last
// part of the URL.
TEST(InstallerNames, FileNameRules)
{
    struct Case {
        const char* filename;
        const char* url;
        const char* expected;
    };
    // "Setup%20v2.exe" is decoded and its space becomes an underscore. Slashes become underscores
    // too, so "../../evil.exe" ends up as one path component. Very short names fall back to the
    // default: "abcd.exe" with 8 characters stays, "abc.exe" with 7 does not. A missing extension
    // is appended, and an upper-case one is accepted as it is.
    const Case cases[] = {
        {"", "https://h/dl/Setup%20v2.exe", "Setup_v2.exe"},
        {"  KOVA Setup 1.0.16.exe ", "", "KOVA_Setup_1.0.16.exe"},
        {"KOVA-SETUP.EXE", "", "KOVA-SETUP.EXE"},
        {"abcd.exe", "", "abcd.exe"},
        {"abc.exe", "", "KOVA-Server-Setup.exe"},
        {"a.EXE", "", "KOVA-Server-Setup.exe"},
        {"", "https://h/", "KOVA-Server-Setup.exe"},
        {"installer", "", "installer.exe"},
        {"../../evil.exe", "", ".._.._evil.exe"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(installerFileName(QLatin1String(c.filename), QLatin1String(c.url)), QLatin1String(c.expected))
            << c.filename << " " << c.url;
}

TEST(InstallerNames, ByteSizes)
{
    struct Case {
        qint64 bytes;
        const char* text;
    };
    // The unit is chosen before rounding: 1048575 is still below one megabyte, so it shows as
    // 1024.0 KB and not as 1.0 MB.
    const Case cases[] = {{0, "0 B"},           {1023, "1023 B"},          {1024, "1.0 KB"},
                          {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {5 * 1048576 + 524288, "5.5 MB"}};
    for (const Case& c : cases)
        EXPECT_EQ(formatByteSize(c.bytes), QLatin1String(c.text)) << c.bytes;
    // The label is compared whole, so this line must follow whenever the reported version or
    // revision changes.
    EXPECT_EQ(versionLabel(), QStringLiteral("Ver:1.0.15(d50906b)"));
}

TEST(UpgradeDialogStates, AvailableEscapesNotesAndProgressShowsSizes)
{
    UpgradeDialog dialog;
    dialog.showAvailable(QStringLiteral("1.0.16"), QStringLiteral("1.0.15"), QStringLiteral("a<b\nline two"));
    // Escaping has to come before line breaks are turned into tags, or the tags themselves would
    // be escaped.
    EXPECT_TRUE(dialog.bodyLabel()->text().contains(QStringLiteral("a&lt;b<br/>line two")));
    // The dialog is never shown here, so isVisible() would be false for every button. isHidden()
    // tells which ones were hidden explicitly.
    EXPECT_FALSE(dialog.primaryButton()->isHidden());
    EXPECT_TRUE(dialog.cancelButton()->isHidden());

    dialog.showDownloading();
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("下载更新"));
    EXPECT_FALSE(dialog.cancelButton()->isHidden());
    EXPECT_TRUE(dialog.closeButton()->isHidden());
    dialog.setDownloadProgress(512, -1);
    EXPECT_EQ(dialog.progressBar()->maximum(), 0) << "unknown length: busy bar";
    EXPECT_EQ(dialog.progressLabel()->text(), QStringLiteral("512 B"));
    // 1048576 of 4194304 bytes is a quarter, so the bar stands at 25. This also shows that it
    // leaves busy mode once a length is known.
    dialog.setDownloadProgress(1048576, 4 * 1048576);
    EXPECT_EQ(dialog.progressBar()->value(), 25);
    EXPECT_EQ(dialog.progressLabel()->text(), QStringLiteral("1.0 MB / 4.0 MB"));

    dialog.showFailed(QStringLiteral("x"));
    EXPECT_TRUE(dialog.progressLabel()->isHidden());
    // The text is cleared as well as hidden, so old sizes cannot reappear with the label.
    EXPECT_TRUE(dialog.progressLabel()->text().isEmpty());
}

// The countdown reports true when it runs out and false when the dialog is rejected meanwhile.
TEST(UpgradeDialogStates, CountdownShowsThreeTwoOneAndCanBeCancelled)
{
    UpgradeDialog dialog;
    dialog.show();
    QStringList seen;
    QTimer watch;
    // Samples the label every 20 ms from inside the blocking call and records it only when it
    // changes, so each one-second step appears once. The captured locals are declared before the
    // timer or outlive it, so the callback never sees a dead object.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (seen.isEmpty() || seen.last() != dialog.progressLabel()->text())
            seen << dialog.progressLabel()->text();
    });
    watch.start(20);
    EXPECT_TRUE(countdownBeforeInstall(&dialog));
    EXPECT_EQ(seen, QStringList({QStringLiteral("下载完成，3 秒后开始安装。"), QStringLiteral("下载完成，2 秒后开始安装。"),
                                 QStringLiteral("下载完成，1 秒后开始安装。")}));
    // Must be armed before the call, which blocks until the countdown ends.
    QTimer::singleShot(100, &dialog, &QDialog::reject);
    EXPECT_FALSE(countdownBeforeInstall(&dialog));
}

// Exposes the signal's receiver count, to see that a download leaves no connection behind.
class CountingDialog : public UpgradeDialog {
public:
    // QObject::receivers() is protected and takes the signature in its SIGNAL() form, hence the
    // subclass.
    int rejectedReceivers() const { return receivers(SIGNAL(rejected())); }
};

class DownloadTest : public ::testing::Test {
protected:
    QString target() const { return QDir(dir_.path()).filePath(QStringLiteral("setup.exe")); }

    // The digest always belongs to the body given, while the size is free, so a test can make the
    // size alone disagree.
    QJsonObject asset(const QByteArray& body, qint64 size) const
    {
        return {{"url", server_.url(QStringLiteral("/setup.exe"))}, {"size", double(size)},
                {"sha256", QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex())}};
    }

    TempSystemDrive drive_;
    // Downloads land here and are removed with the directory, so no test has to delete its file.
    QTemporaryDir dir_;
    HttpsAssetServer server_;
    CountingDialog dialog_;
};

TEST_F(DownloadTest, DownloadsAndChecksTheInstaller)
{
    ASSERT_TRUE(server_.ready());
    const QByteArray body(300000, 'k');
    server_.setBody(body);
    const int receiversBefore = dialog_.rejectedReceivers();
    QString message;
    ASSERT_TRUE(downloadInstaller(asset(body, body.size()), target(), &dialog_, &message)) << message.toStdString();
    EXPECT_EQ(QFileInfo(target()).size(), body.size());
    EXPECT_EQ(dialog_.rejectedReceivers(), receiversBefore);

    QString digest = QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex());
    // Surrounding blanks and letter case in the manifest's digest do not matter.
    EXPECT_TRUE(verifyInstallerSha256(target(), QStringLiteral("  ") + digest.toUpper() + QStringLiteral(" "), &message));
    struct Case {
        QString expected;
        const char* message;
    };
    // A missing digest is refused with its own message and is not taken as permission to skip the
    // check. The second row has the right length but is not this file's digest.
    const Case cases[] = {{QString(), "清单缺少 SHA256"}, {QString(64, QLatin1Char('0')), "安装包校验失败"}};
    for (const Case& c : cases) {
        EXPECT_FALSE(verifyInstallerSha256(target(), c.expected, &message));
        EXPECT_EQ(message, QString::fromUtf8(c.message));
    }
    EXPECT_FALSE(verifyInstallerSha256(target() + QStringLiteral(".missing"), digest, &message));
    EXPECT_EQ(message, QStringLiteral("无法读取安装包"));
}

// Each refusal must give its own message and leave nothing at the target path.
TEST_F(DownloadTest, RefusedDownloadsLeaveNoFile)
{
    ASSERT_TRUE(server_.ready());
    const QByteArray body(1000, 'k');
    server_.setBody(body);
    struct Case {
        QJsonObject asset;
        const char* message;
    };
    // The manifest promises 1001 bytes and the server sends 1000. The digest is right, so the size
    // alone causes the refusal.
    QJsonObject wrongSize = asset(body, body.size() + 1);
    QJsonObject plainHttp = asset(body, 0);
    plainHttp["url"] = QStringLiteral("http://127.0.0.1:%1/setup.exe").arg(server_.serverPort());
    const Case cases[] = {
        {wrongSize, "下载大小与清单不符"},
        {plainHttp, "更新地址需要 https"},
        {QJsonObject{{"url", "  "}}, "清单未提供下载地址"},
    };
    for (const Case& c : cases) {
        QString message;
        EXPECT_FALSE(downloadInstaller(c.asset, target(), &dialog_, &message));
        EXPECT_EQ(message, QString::fromUtf8(c.message));
        EXPECT_FALSE(QFileInfo::exists(target()));
    }
}

TEST_F(DownloadTest, CancelledByClosingTheDialog)
{
    ASSERT_TRUE(server_.ready());
    server_.setStall(true);
    dialog_.show();
    // With the server stalled the download cannot finish by itself, so this rejection is what ends
    // it. It is armed first because the call below blocks.
    QTimer::singleShot(300, &dialog_, &QDialog::reject);
    QString message;
    EXPECT_FALSE(downloadInstaller(asset("x", 0), target(), &dialog_, &message));
    EXPECT_EQ(message, QStringLiteral("已取消下载"));
    EXPECT_FALSE(QFileInfo::exists(target()));
}

// When the worker thread cannot be created, the call must fail before any request is sent and must
// undo its connection to the dialog.
TEST_F(DownloadTest, AWorkerThatCannotStartFailsTheDownload)
{
    platform::MachineState::update([](nlohmann::json& state) {
        state["failures"]["CreateThread"] = 8;
        return true;
    });
    const int receiversBefore = dialog_.rejectedReceivers();
    QString message;
    EXPECT_FALSE(downloadInstaller(asset("x", 1), target(), &dialog_, &message));
    EXPECT_EQ(message, QStringLiteral("下载失败"));
    EXPECT_EQ(server_.requests(), 0);
    EXPECT_EQ(dialog_.rejectedReceivers(), receiversBefore);
    dialog_.reject(); // nothing of the finished call may be reached
}

TEST_F(DownloadTest, ElevatedLaunchIsRecordedOrDeclined)
{
    QString message;
    EXPECT_TRUE(launchInstallerElevated(QStringLiteral("/tmp/KOVA-Setup.exe"), &message));
    const nlohmann::json launches = platform::MachineState::read()["elevatedLaunches"];
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0]["file"], "/tmp/KOVA-Setup.exe");
    EXPECT_EQ(launches[0]["parameters"], "/AUTO");
    EXPECT_EQ(launches[0]["show"], 1);

    // A declined prompt has its own message, while other codes are put into a general one, as 2 is
    // here. The failures are planted after the successful launch because they stay in the machine
    // state.
    for (unsigned code : {1223u, 2u}) {
        platform::MachineState::update([code](nlohmann::json& state) {
            state["failures"]["ShellExecuteEx"] = code;
            return true;
        });
        EXPECT_FALSE(launchInstallerElevated(QStringLiteral("/tmp/KOVA-Setup.exe"), &message));
        EXPECT_EQ(message, code == 1223 ? QStringLiteral("已取消管理员授权") : QStringLiteral("无法启动安装程序（Win32 2）"));
    }
}

} // namespace
