/*
 * Tests the tray menu, the start-up questions, update announcements, login and interface scaling
 * of the console. ServerShell and TrayController run with a client that talks to StandInCore,
 * while the service itself is registered with a simulated manager. Every message box ends in
 * boxes_ and is answered with answer_, so a test sets the answer first, triggers the action, and
 * then checks the boxes, the emitted signals and the real service state. The environment names the
 * data directory, which decides whether a registered service belongs to this console.
 */
#include "console/console_main.h"
#include "console/message_boxes.h"
#include "console/server_shell.h"
#include "console/service_control.h"
#include "console/service_client.h"
#include "console/stand_in_core.h"
#include "console/tray_controller.h"
#include "console/update_applier.h"
#include "console/upgrade_dialog.h"
#include "platform/machine_state.h"
#include "platform/scm_test_support.h"
#include "platform/service_control.h"
#include "support/temp_system_drive.h"

#include <QAction>
#include <QApplication>
#include <QFontDatabase>
#include <QSettings>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

// Separators become "-", so one comparison covers the texts, their order and the grouping.
QStringList menuTexts(QMenu* menu)
{
    QStringList texts;
    for (QAction* action : menu->actions())
        texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return texts;
}

class TrayShellTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The installation this console belongs to.
        ::setenv("KOVA_DATA_ROOT", dataDir_.path().toLocal8Bit().constData(), 1);
        client_.setBaseUrl(core_.url());
        setAskFunction([this](const MessageBoxRequest& request) {
            boxes_.push_back(request);
            // Read at the moment of the question, so a test can change its mind between two calls
            // on the same shell.
            return answer_;
        });
    }
    void TearDown() override
    {
        // Boxes that come up from here on are declined without touching this fixture.
        setAskFunction([](const MessageBoxRequest&) { return QMessageBox::No; });
        ServiceProcessGuard::endAll();
        ::unsetenv("KOVA_ELEVATED");
        ::unsetenv("KOVA_DATA_ROOT");
    }

    // Registers the stand-in core as KOVA with the given command-line tail, stopped.
    void registerCore(const std::string& tail, platform::ScHandle* service)
    {
        platform::ScHandle manager;
        ASSERT_EQ(platform::openScManager(platform::kScManagerAllAccess, &manager), 0u);
        // The tail follows the closing quote of the program path directly, so it has to begin with
        // a space, as the one from registeredHere() does.
        ASSERT_EQ(platform::createService(manager, "KOVA", "KOVA NAS Service", platform::kServiceAllAccess,
                                          platform::kServiceWin32OwnProcess, platform::kServiceDemandStart,
                                          platform::kServiceErrorNormal,
                                          "\"" KOVA_BIN_DIR "/repair_fake_core_service\"" + tail, "", {}, "", service),
                  0u);
    }
    // The command-line tail of a service that belongs to this test's data directory, quoted in
    // case the path contains spaces.
    std::string registeredHere() const { return " --data-root \"" + dataDir_.path().toStdString() + "\""; }

    QTemporaryDir dataDir_;
    ServiceProcessGuard guard_;
    TempSystemDrive drive_;
    StandInCore core_;
    ServiceClient client_;
    std::vector<MessageBoxRequest> boxes_;
    // Questions are declined unless a test says otherwise, so nothing is started by default.
    QMessageBox::StandardButton answer_ = QMessageBox::No;
};

TEST_F(TrayShellTest, UpdateBadgeFollowsTheStatus)
{
    TrayController tray(&client_);
    UpdateApplier applier(&client_);
    tray.setUpdateApplier(&applier);
    EXPECT_EQ(menuTexts(tray.menu()), QStringList({QStringLiteral("打开 Web 管理页"), QStringLiteral("系统设置工具"),
                                                   QStringLiteral("检查更新"), QStringLiteral("-"),
                                                   QStringLiteral("退出托盘")}));
    EXPECT_EQ(tray.menu()->actions().last()->objectName(), QStringLiteral("trayQuitAction"));
    EXPECT_FALSE(tray.trayIcon()->icon().isNull()) << "the drawn icon stands in for missing artwork";
    EXPECT_EQ(tray.trayIcon()->icon().availableSizes().size(), 6);

    // The status is handed to the applier directly, without a request, and reaches the tray
    // through setUpdateApplier(). Position 2 in the menu is the update entry.
    applier.applyStatus(true, {{"available", true}, {"latest", "1.0.16"}}, QString());
    EXPECT_EQ(tray.trayIcon()->toolTip(), QStringLiteral("柚光匣 控制台 · 有可用更新"));
    EXPECT_EQ(tray.menu()->actions().at(2)->text(), QStringLiteral("检查更新（有新版本）"));
    // The mark has to go away again once an update is no longer available.
    applier.applyStatus(true, {{"available", false}}, QString());
    EXPECT_EQ(tray.trayIcon()->toolTip(), QStringLiteral("柚光匣 控制台"));
}

TEST_F(TrayShellTest, MenuOpenDefersItsRebuild)
{
    TrayController tray(&client_);
    UpdateApplier applier(&client_);
    tray.setUpdateApplier(&applier);
    // popup() returns at once, unlike exec(), so the test can go on while the menu is open.
    tray.menu()->popup(QPoint(10, 10));
    ASSERT_TRUE(QTest::qWaitFor([&] { return tray.menu()->isVisible(); }, 5000));
    // Keeps the action itself, not just its text: a rebuild would put another object in this place
    // even if it read the same.
    QAction* before = tray.menu()->actions().at(2);
    applier.applyStatus(true, {{"available", true}, {"latest", "1.0.16"}}, QString());
    EXPECT_EQ(tray.menu()->actions().at(2), before) << "the open menu is left alone";
    EXPECT_EQ(before->text(), QStringLiteral("检查更新"));
    // Closing the menu releases the rebuild that was held back, which may take a turn of the event
    // loop.
    tray.menu()->hide();
    ASSERT_TRUE(QTest::qWaitFor([&] { return tray.menu()->actions().at(2)->text() == QStringLiteral("检查更新（有新版本）"); },
                                5000));
}

TEST_F(TrayShellTest, QuitAsksFirst)
{
    TrayController tray(&client_);
    QSignalSpy quit(&tray, &TrayController::requestQuit);
    answer_ = QMessageBox::No;
    tray.confirmQuit();
    EXPECT_EQ(quit.count(), 0);
    answer_ = QMessageBox::Yes;
    tray.confirmQuit();
    EXPECT_EQ(quit.count(), 1);
    // One question for each call; the refusal was not remembered, and only the second call led to
    // the signal.
    ASSERT_EQ(boxes_.size(), 2u);
    EXPECT_EQ(boxes_[0].text, QStringLiteral("退出托盘后 NAS 服务会继续运行。是否退出？"));
    EXPECT_TRUE(boxes_[0].yesNo);
}

TEST_F(TrayShellTest, StartUpOffersToRegisterAMissingService)
{
    ServerShell shell(&client_, nullptr);
    shell.ensureNasService();
    // No service is registered and the answer is no, so the question is the only box.
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].title, QStringLiteral("启动系统服务"));
    EXPECT_EQ(boxes_[0].text, QStringLiteral("未注册 KOVA 系统服务。是否用修复工具注册并启动？（可能需要管理员授权）"));

    // "是": kova-repair --repair lacks rights, and the elevation is declined.
    ::setenv("KOVA_ELEVATED", "0", 1);
    // Makes the elevated launch fail with the code that is reported as declined by the user.
    platform::MachineState::update([](nlohmann::json& state) {
        state["failures"]["ShellExecuteEx"] = 1223;
        return true;
    });
    answer_ = QMessageBox::Yes;
    shell.ensureNasService();
    // The second call adds two boxes: the question again at index 1 and the failure message at
    // index 2.
    ASSERT_EQ(boxes_.size(), 3u);
    EXPECT_EQ(platform::MachineState::read()["elevatedLaunches"][0]["parameters"], "--repair");
    EXPECT_EQ(boxes_[2].title, QStringLiteral("启动系统服务失败"));
    EXPECT_EQ(boxes_[2].text, QStringLiteral("已取消管理员授权"));
}

TEST_F(TrayShellTest, StartUpStartsAStoppedServiceAndRefreshes)
{
    std::ofstream(drive_.path() + "/core-mode") << "serve\n";
    platform::ScHandle service;
    registerCore(registeredHere(), &service);
    // The API is reachable but not healthy, so it does not pass for a running core.
    core_.json("GET", "/api/health", {{"ok", false}}, 503);
    ServerShell shell(&client_, nullptr);
    platform::ServiceStatus status;

    // "否" starts nothing.
    shell.ensureNasService();
    ASSERT_EQ(boxes_.size(), 1u);
    // Asks the service manager itself, not the shell, whether anything was started.
    ASSERT_EQ(platform::queryServiceStatus(service, &status), 0u);
    EXPECT_EQ(status.currentState, platform::kServiceStopped);

    answer_ = QMessageBox::Yes;
    shell.ensureNasService();
    // Only the second question was added; a failed start would have brought another box.
    ASSERT_EQ(boxes_.size(), 2u);
    EXPECT_EQ(boxes_[1].text, QStringLiteral("KOVA 系统服务当前未运行。是否用修复工具立即启动？"));
    EXPECT_EQ(boxes_[1].informativeText, QStringLiteral("数据目录：") + dataDir_.path()) << "the question names the installation";
    ASSERT_EQ(platform::queryServiceStatus(service, &status), 0u);
    EXPECT_EQ(status.currentState, platform::kServiceRunning);
}

// The command line of the registered service decides how it is started. It passes through three
// forms here: no data directory, a foreign one and this test's own. The first two need --repair,
// which registers the service again, and only the last can do with --start.
TEST_F(TrayShellTest, AServiceRegisteredForAnotherDataDirectoryIsRegisteredAgainBeforeItStarts)
{
    platform::ScHandle service;
    registerCore("", &service); // an old registration: the default data directory beside the program
    EXPECT_FALSE(isServiceRegisteredForDataDir());
    EXPECT_EQ(serviceStartArgument(), QStringLiteral("--repair"));
    platform::ScHandle manager;
    ASSERT_EQ(platform::openScManager(platform::kScManagerAllAccess, &manager), 0u);
    const std::string elsewhere = "\"" KOVA_BIN_DIR "/repair_fake_core_service\" --data-root \"/other/KOVA\"";
    // Only the command line is replaced; the remaining settings of the service are left as they
    // were.
    ASSERT_EQ(platform::changeServiceConfig(service, platform::kServiceNoChange, platform::kServiceNoChange,
                                            platform::kServiceNoChange, &elsewhere, nullptr, nullptr, nullptr, nullptr),
              0u);
    EXPECT_EQ(serviceStartArgument(), QStringLiteral("--repair"));
    const std::string here = "\"" KOVA_BIN_DIR "/repair_fake_core_service\"" + registeredHere();
    ASSERT_EQ(platform::changeServiceConfig(service, platform::kServiceNoChange, platform::kServiceNoChange,
                                            platform::kServiceNoChange, &here, nullptr, nullptr, nullptr, nullptr),
              0u);
    EXPECT_TRUE(isServiceRegisteredForDataDir());
    EXPECT_EQ(serviceStartArgument(), QStringLiteral("--start"));
}

TEST_F(TrayShellTest, AStartFromTheTrayAsksFirst)
{
    std::ofstream(drive_.path() + "/core-mode") << "serve\n";
    platform::ScHandle service;
    registerCore(registeredHere(), &service);
    ServerShell shell(&client_, nullptr);
    shell.start();
    // start() may ask about the stopped service on its own, so its boxes are dropped and the count
    // below belongs to the tray request alone.
    boxes_.clear();
    // Stands in for the menu choice. The question has been asked and answered by the time the emit
    // returns.
    emit shell.tray()->requestStartWindowsService();
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].title, QStringLiteral("启动系统服务"));
    EXPECT_TRUE(boxes_[0].yesNo);
    EXPECT_EQ(boxes_[0].informativeText, QStringLiteral("数据目录：") + dataDir_.path());
    platform::ServiceStatus status;
    ASSERT_EQ(platform::queryServiceStatus(service, &status), 0u);
    EXPECT_EQ(status.currentState, platform::kServiceStopped) << "\"否\" starts nothing";
}

TEST_F(TrayShellTest, CheckResultsBecomeBalloonsOnlyWithoutTheWindow)
{
    ServerShell shell(&client_, nullptr);
    shell.start();
    shell.onCheckFinished({{"available", true}, {"latest", "1.0.16"}});
    EXPECT_TRUE(shell.updateBalloonPending());
    // A result with an error takes back the earlier announcement, so a later click does not open
    // the window for it.
    shell.onCheckFinished({{"error", "manifest_invalid"}, {"errorDetail", "bad"}});
    EXPECT_FALSE(shell.updateBalloonPending());
    EXPECT_EQ(updateErrorText(QStringLiteral("manifest_invalid")), QStringLiteral("更新清单格式无效。"));
    // A code without a text of its own is passed on unchanged.
    EXPECT_EQ(updateErrorText(QStringLiteral("other_code")), QStringLiteral("other_code"));

    // A click on the announcing balloon opens the window once.
    shell.onCheckFinished({{"available", true}, {"latest", "1.0.16"}});
    emit shell.tray()->balloonClicked();
    ASSERT_TRUE(shell.updater()->isUpgradeWindowVisible());
    EXPECT_FALSE(shell.updateBalloonPending());
    // The newer version 1.0.17 would be announced if the window were closed.
    shell.onCheckFinished({{"available", true}, {"latest", "1.0.17"}});
    EXPECT_FALSE(shell.updateBalloonPending()) << "no balloon while the window shows the result";
    shell.updater()->window()->hide();
}

TEST_F(TrayShellTest, LoginIsReachedThroughTheMetaObject)
{
    core_.json("GET", "/api/health", {{"ok", true}});
    ServerShell shell(&client_, nullptr);
    // No session: the dialog opens; closing it leaves the console without one.
    QTimer closer;
    // showLogin() blocks in a modal dialog, so the timer must be running beforehand to close it
    // from inside the dialog's event loop.
    QObject::connect(&closer, &QTimer::timeout, [&closer] {
        // There is no modal widget until the dialog is up, so the timer keeps ticking every 50 ms
        // and stops after the first one it closed.
        if (QWidget* dialog = QApplication::activeModalWidget()) {
            dialog->close();
            closer.stop();
        }
    });
    closer.start(50);
    // Starts as true, so the false checked below must have come from the call.
    bool held = true;
    // invokeMethod() looks the method up by name and returns false if it is not invokable or its
    // signature differs. That result is separate from held, which receives the method's own return
    // value.
    ASSERT_TRUE(QMetaObject::invokeMethod(&shell, "showLogin", Q_RETURN_ARG(bool, held)));
    EXPECT_FALSE(held);

    core_.json("POST", "/api/auth/login", {{"ok", true}, {"group", "Administrators"}, {"token", "t"}});
    bool done = false;
    // The callback refers to a local variable, so the test waits for it before going on.
    client_.login(QStringLiteral("admin"), QStringLiteral("pw"), [&](bool, const QJsonObject&, const QString&) { done = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 5000));
    // At this point held is false and the timer has stopped, so a dialog opened by mistake would
    // stay open.
    ASSERT_TRUE(QMetaObject::invokeMethod(&shell, "showLogin", Q_RETURN_ARG(bool, held)));
    EXPECT_TRUE(held) << "a held session needs no dialog";
}

TEST_F(TrayShellTest, InterfaceScaleAppliesOnlyInsideItsRange)
{
    const QFont base = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    // A font sized in pixels reports a negative point size, and the factors below would mean
    // nothing.
    ASSERT_GT(base.pointSizeF(), 0);
    struct Case {
        double scale;
        double factor;
    };
    // Scales outside the range fall back to 1.0 instead of being cut to the nearest limit: 3.0
    // gives 1.0, not 2.0. The upper limit of 2.0 itself is accepted.
    const Case cases[] = {{1.25, 1.25}, {0.5, 1.0}, {3.0, 1.0}, {1.0, 1.0}, {2.0, 2.0}};
    for (const Case& c : cases) {
        QSettings().setValue(QStringLiteral("ui/scale"), c.scale);
        applyUiScale();
        // Compared with the unscaled system font, so the factors must not build up: 0.5 after 1.25
        // gives the base size again.
        EXPECT_DOUBLE_EQ(QApplication::font().pointSizeF(), base.pointSizeF() * c.factor) << c.scale;
    }
    // The setting and the application font are shared by the whole test program, so both are put
    // back for the tests that follow.
    QSettings().remove(QStringLiteral("ui/scale"));
    applyUiScale();
}

} // namespace
