#include "console/https_asset_server.h"
#include "console/installer_download.h"
#include "console/service_client.h"
#include "console/stand_in_core.h"
#include "console/update_applier.h"
#include "console/upgrade_dialog.h"
#include "platform/machine_state.h"
#include "support/temp_system_drive.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

class UpdateApplierTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        client_.setBaseUrl(core_.url());
        // The posted value is stored in the fixture, so a later GET reports it. This is how an
        // acknowledgement with "requested" false ends a pending request; a body without the member
        // also reads as false.
        core_.route("POST", "/api/update/apply", [this](const StandInRequest& request) {
            applyRequested_ = request.body.value("requested").toBool();
            QJsonObject status = status_;
            status["applyRequested"] = applyRequested_;
            return StandInReply{200, QJsonDocument(status).toJson(QJsonDocument::Compact), false};
        });
        core_.route("GET", "/api/update", [this](const StandInRequest&) { return reply(); });
        core_.route("POST", "/api/update/check", [this](const StandInRequest&) { return reply(); });
    }

    StandInReply reply() const
    {
        // The members are added to a copy, so status_ holds just what the test put there and the
        // flag lives in one place.
        QJsonObject status = status_;
        status["ok"] = true;
        status["applyRequested"] = applyRequested_;
        return StandInReply{200, QJsonDocument(status).toJson(QJsonDocument::Compact), false};
    }

    void offer(const QByteArray& installer)
    {
        // Size and digest are computed from these bytes once. A later setBody() changes what is
        // served but not what is promised, which is how the digest test gets a mismatch.
        status_ = {{"available", true},
                   {"latest", "1.0.16"},
                   {"notes", " fixes "},
                   {"checking", false},
                   {"asset", QJsonObject{{"url", assets_.url(QStringLiteral("/dl/KOVA%20Setup.exe"))},
                                         {"size", double(installer.size())},
                                         {"sha256", QString::fromLatin1(QCryptographicHash::hash(
                                                        installer, QCryptographicHash::Sha256).toHex())}}}};
        assets_.setBody(installer);
    }

    // The name follows from the URL in offer(): "KOVA%20Setup.exe" decodes to "KOVA Setup.exe",
    // and the space becomes an underscore.
    static QString installerPath() { return QDir(updatesDirectory()).filePath(QStringLiteral("KOVA_Setup.exe")); }

    // Declared first, so the temporary drive is set up before the servers and the client and is
    // destroyed after them.
    TempSystemDrive drive_;
    StandInCore core_;
    HttpsAssetServer assets_;
    ServiceClient client_;
    QJsonObject status_{{"available", false}, {"checking", false}};
    bool applyRequested_ = false;
};

// A good status is stored first as the baseline. Each bad one after it must still be published,
// with its error filled in, yet must leave lastStatus() at that baseline.
TEST_F(UpdateApplierTest, AppliedStatusesAreNormalised)
{
    UpdateApplier applier(&client_);
    QSignalSpy published(&applier, &UpdateApplier::statusChanged);
    applier.applyStatus(true, {{"available", false}, {"latest", "1.0.15"}}, QString());
    const QJsonObject good = applier.lastStatus();

    struct Case {
        bool ok;
        QJsonObject reply;
        const char* transportError;
        const char* error;
        const char* detail;
        const char* checkedAt;
    };
    // The reply's own error wins over the transport error, and "check_failed" stands in when both
    // are empty. In the third row "manifest_invalid" beats "x" and "t1" is kept, while failed rows
    // without a time get "failed". The last row is a successful reply that is still checking,
    // which counts as a timeout.
    const Case cases[] = {
        {false, {}, "", "check_failed", "", "failed"},
        {false, {}, "Connection refused", "Connection refused", "", "failed"},
        {false, {{"error", "manifest_invalid"}, {"checkedAt", "t1"}}, "x", "manifest_invalid", "", "t1"},
        {true, {{"checking", true}}, "", "check_failed", "检查更新超时", ""},
    };
    for (const Case& c : cases) {
        applier.applyStatus(c.ok, c.reply, QLatin1String(c.transportError));
        const QJsonObject status = published.last().at(0).toJsonObject();
        EXPECT_EQ(status.value("error").toString(), QString::fromUtf8(c.error));
        EXPECT_EQ(status.value("errorDetail").toString(), QString::fromUtf8(c.detail));
        EXPECT_EQ(status.value("checkedAt").toString(), QString::fromUtf8(c.checkedAt));
        EXPECT_EQ(applier.lastStatus(), good) << "only good statuses become current";
    }
}

// Announcements go by version: 1.0.16 twice gives one signal, 1.0.17 gives the second. The poll
// runs every 2 s while an update or an apply request is pending and every 15 s otherwise.
TEST_F(UpdateApplierTest, NewVersionsAreAnnouncedOnceAndSpeedUpThePoll)
{
    UpdateApplier applier(&client_);
    QSignalSpy announced(&applier, &UpdateApplier::notifyAvailable);
    const QJsonObject v16{{"available", true}, {"latest", "1.0.16"}, {"notes", "n"}};
    applier.applyStatus(true, v16, QString());
    applier.applyStatus(true, v16, QString());
    EXPECT_EQ(announced.count(), 1);
    EXPECT_EQ(applier.pollTimer()->interval(), 2000);
    applier.applyStatus(true, {{"available", true}, {"latest", "1.0.17"}}, QString());
    EXPECT_EQ(announced.count(), 2);
    applier.applyStatus(true, {{"available", false}}, QString());
    EXPECT_EQ(applier.pollTimer()->interval(), 15000);
    applier.applyStatus(true, {{"available", false}, {"applyRequested", true}}, QString());
    EXPECT_EQ(applier.pollTimer()->interval(), 2000);
}

// A request counts only together with an available update. Once taken it is answered with a single
// POST that clears the flag on the core.
TEST_F(UpdateApplierTest, WebApplyRequestIsTakenOnce)
{
    UpdateApplier applier(&client_);
    QSignalSpy asked(&applier, &UpdateApplier::webApplyRequested);
    applier.applyStatus(true, {{"available", false}, {"applyRequested", true}}, QString());
    EXPECT_EQ(asked.count(), 0) << "nothing to install";
    const QJsonObject request{{"available", true}, {"applyRequested", true}, {"latest", "1.0.16"}};
    applier.applyStatus(true, request, QString());
    // The same status again, as a second poll would bring it before the core has cleared its flag.
    applier.applyStatus(true, request, QString());
    EXPECT_EQ(asked.count(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return core_.count("POST", "/api/update/apply") >= 1; }, 5000));
    // The wait above ends at the first POST, so this pause gives a wrong second one time to arrive
    // before the exact count is checked.
    QTest::qWait(100);
    EXPECT_EQ(core_.count("POST", "/api/update/apply"), 1);
    EXPECT_EQ(core_.requests().last().body, QJsonObject({{"requested", false}}));
}

// Runs the whole path without a click: the poll sees the request, the signal opens the window, and
// the installer is downloaded and launched.
TEST_F(UpdateApplierTest, WebRequestInstallsTheUpdate)
{
    ASSERT_TRUE(assets_.ready());
    const QByteArray installer(200000, 'i');
    offer(installer);
    UpdateApplier applier(&client_);
    QObject::connect(&applier, &UpdateApplier::webApplyRequested, &applier, [&] { applier.showWindow(true); });
    applier.startPolling(); // the background check follows 5 s later
    applyRequested_ = true;
    // The default array covers the time before the first launch, when the member may not exist.
    // The limit has to hold the 5 s start delay as well as the download.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return platform::MachineState::read().value("elevatedLaunches", nlohmann::json::array()).size() == 1; },
        30000));
    const nlohmann::json launch = platform::MachineState::read()["elevatedLaunches"][0];
    EXPECT_EQ(launch["file"], installerPath().toStdString());
    EXPECT_EQ(launch["parameters"], "/AUTO");
    EXPECT_EQ(QFileInfo(installerPath()).size(), installer.size());
    // The launch is recorded before the window has necessarily closed, so the end state needs its
    // own wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !applier.isUpgradeWindowVisible() && !applier.busy(); }, 5000));
    EXPECT_FALSE(applyRequested_) << "the request was acknowledged";
    QFile::remove(installerPath());
}

// One offer is tried twice: first with bytes that do not match its digest, then with the right
// bytes but a declined elevation prompt.
TEST_F(UpdateApplierTest, WrongDigestFailsAndDeclinedElevationOffersAgain)
{
    ASSERT_TRUE(assets_.ready());
    offer(QByteArray(5000, 'i'));
    UpdateApplier applier(&client_);
    applier.showWindow(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return applier.window()->primaryButton()->isVisible(); }, 10000));

    assets_.setBody(QByteArray(5000, 'X')); // same size, other bytes
    // The call returns only when the attempt is over, so the results can be checked at once. Since
    // the size matches, it is the digest that rejects the file.
    applier.onWindowDownloadClicked();
    EXPECT_EQ(applier.window()->titleLabel()->text(), QStringLiteral("无法完成升级"));
    EXPECT_EQ(applier.window()->bodyLabel()->text(), QStringLiteral("安装包校验失败"));
    EXPECT_FALSE(QFileInfo::exists(installerPath()));

    assets_.setBody(QByteArray(5000, 'i'));
    platform::MachineState::update([](nlohmann::json& state) {
        // 1223 is the Windows error for an operation cancelled by the user, which is what
        // declining the prompt gives.
        state["failures"]["ShellExecuteEx"] = 1223;
        return true;
    });
    applier.onWindowDownloadClicked();
    EXPECT_TRUE(applier.window()->primaryButton()->isVisible()) << "the offer is back";
    EXPECT_TRUE(QFileInfo::exists(installerPath())) << "the verified installer stays";
    QFile::remove(installerPath());
}

// The core answers "checking" forever, so only the limit on repeated polls can end the check. It
// ends after 150 GET requests, and repollCount() is then -1.
TEST_F(UpdateApplierTest, CheckThatNeverEndsIsReportedAfterItsRepolls)
{
    status_ = {{"checking", true}, {"available", false}};
    UpdateApplier applier(&client_);
    QSignalSpy finished(&applier, &UpdateApplier::checkFinished);
    applier.showWindow(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, 90000));
    EXPECT_EQ(core_.count("GET", "/api/update"), 150);
    // The second line is the same timeout detail that applyStatus gives for a reply that is still
    // checking.
    EXPECT_EQ(applier.window()->bodyLabel()->text(), QStringLiteral("检查更新失败：检查更新失败。\n检查更新超时"));
    EXPECT_EQ(applier.repollCount(), -1);
}

} // namespace
