/*
 * Checks how a login is scrambled, stored and loaded again, and how the login dialog uses it
 * together with the core's replies. The dialog talks through a ServiceClient, which learns the
 * address of a StandInCore from runtime.json, so a test steers the dialog by setting routes before
 * it creates one. The credentials file has one path for the whole process, so both fixtures remove
 * it after each test. The function that answers message boxes is shared as well, and a test that
 * replaces it must put a plain "No" back.
 */
#include "console/credentials.h"
#include "console/login_dialog.h"
#include "console/message_boxes.h"
#include "console/service_client.h"
#include "console/stand_in_core.h"
#include "platform/machine_state.h"
#include "support/temp_system_drive.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// A failed ASSERT leaves only this helper, not the test that called it. The content is written out
// when the file closes on return.
void writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

class Credentials : public ::testing::Test {
protected:
    void TearDown() override { QFile::remove(credentialsFilePath()); }
};

TEST_F(Credentials, ScrambleVectorsAndRoundTrip)
{
    // "a" ^ 'T' = 0x35 -> "NQ=="; the key repeats after 19 bytes.
    EXPECT_EQ(scramblePassword("a"), QByteArray("NQ=="));
    EXPECT_EQ(unscramblePassword("NQ=="), QByteArray("a"));
    // Twenty bytes are one more than the key, so the last one, at index 19, meets the first key
    // byte again: 'x' ^ 'T' = 0x78 ^ 0x54 = 0x2C.
    const QByteArray long20(20, 'x');
    EXPECT_EQ(unscramblePassword(scramblePassword(long20)), long20);
    EXPECT_EQ(QByteArray::fromBase64(scramblePassword(long20)).at(19), char('x' ^ 'T'));

    // Characters beyond ASCII take several bytes each, so this shows that text survives the way to
    // bytes and back.
    const QString password = QStringLiteral("密码-Päss 1");
    ASSERT_TRUE(saveCredentials(QStringLiteral("admin"), password));
    QString user;
    QString loaded;
    ASSERT_TRUE(loadSavedCredentials(&user, &loaded));
    EXPECT_EQ(user, QStringLiteral("admin"));
    EXPECT_EQ(loaded, password);
    struct stat info {};
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group and others.
    ASSERT_EQ(::stat(QFile::encodeName(credentialsFilePath()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the file is its owner's alone";
}

TEST_F(Credentials, UnusableFilesLoadNothing)
{
    // One reason per row: broken JSON, remembering switched off, no user name, no password, and an
    // array where an object is expected.
    const char* contents[] = {
        "{broken",
        R"({"remember":false,"username":"admin","password":"NQ=="})",
        R"({"remember":true,"username":"","password":"NQ=="})",
        R"({"remember":true,"username":"admin","password":""})",
        "[]",
    };
    for (const char* content : contents) {
        writeFile(credentialsFilePath(), content);
        // A failed load must not touch what the caller passed in, so that a preset name survives.
        QString user = QStringLiteral("unchanged");
        QString password;
        EXPECT_FALSE(loadSavedCredentials(&user, &password)) << content;
        EXPECT_EQ(user, QStringLiteral("unchanged"));
    }
}

class LoginDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The file has to exist before reloadRuntime reads the address from it.
        writeFile(QDir(dir_.path()).filePath(QStringLiteral("runtime.json")),
                  QStringLiteral("{\"url\":\"%1\"}").arg(core_.url()).toUtf8());
        client_.reloadRuntime(dir_.path());
        // With a healthy core the dialog hides its offer to start the service; a test that wants
        // the offer replaces this route.
        core_.json("GET", "/api/health", {{"ok", true}});
    }
    void TearDown() override { QFile::remove(credentialsFilePath()); }

    // Finds a label by its object name, so the names in the dialog are part of what these tests
    // rely on. The result is null if there is none.
    static QLabel* label(LoginDialog& dialog, const char* name)
    {
        return dialog.findChild<QLabel*>(QLatin1String(name));
    }

    TempSystemDrive drive_; // an empty machine: KOVA is not registered
    QTemporaryDir dir_;
    StandInCore core_;
    ServiceClient client_;
};

TEST_F(LoginDialogTest, PrefillsFromRememberedCredentialsOnly)
{
    {
        LoginDialog dialog(&client_);
        // The fields come in the order of the dialog's children: the user name first, then the
        // password.
        const auto edits = dialog.findChildren<QLineEdit*>();
        EXPECT_EQ(edits.at(0)->text(), QStringLiteral("admin"));
        EXPECT_TRUE(edits.at(1)->text().isEmpty());
        EXPECT_FALSE(dialog.findChild<QCheckBox*>()->isChecked());
        // The core answers, so nothing offers to start it.
        EXPECT_TRUE(label(dialog, "callout")->isHidden());
    }
    ASSERT_TRUE(saveCredentials(QStringLiteral("owner"), QStringLiteral("s3cret")));
    // The stored login is read when a dialog is created, so a new one is needed to see the saved
    // values.
    LoginDialog dialog(&client_);
    const auto edits = dialog.findChildren<QLineEdit*>();
    EXPECT_EQ(edits.at(0)->text(), QStringLiteral("owner"));
    EXPECT_EQ(edits.at(1)->text(), QStringLiteral("s3cret"));
    EXPECT_TRUE(dialog.findChild<QCheckBox*>()->isChecked());
}

TEST_F(LoginDialogTest, LoginOutcomes)
{
    struct Case {
        QJsonObject reply;
        int status;
        bool accepted;
        const char* errorText;
    };
    // A success reply is not enough: with the group "kova_users" the dialog still refuses. An
    // error it has no text of its own for, here "locked", is shown inside the connection message.
    // An accepted login leaves the error empty.
    const Case cases[] = {
        {{{"ok", false}, {"error", "invalid_credentials"}}, 401, false, "账号或密码错误。"},
        {{{"ok", true}, {"group", "kova_users"}, {"token", "u"}}, 200, false, "需要管理员账号。"},
        {{{"ok", false}, {"error", "locked"}}, 423, false,
         "无法连接 NAS 核心（locked）。若使用 kova-service --console，请确认它已启动。"},
        {{{"ok", true}, {"group", "Administrators"}, {"token", "t"}, {"username", "admin"}}, 200, true, ""},
    };
    core_.json("POST", "/api/auth/logout", {{"ok", true}});
    for (const Case& c : cases) {
        core_.json("POST", "/api/auth/login", c.reply, c.status);
        // A new dialog for each row keeps the error text of one row out of the next.
        LoginDialog dialog(&client_);
        EXPECT_EQ(dialog.attemptLogin(QStringLiteral("admin"), QStringLiteral("pw")), c.accepted);
        EXPECT_EQ(label(dialog, "error")->text(), QString::fromUtf8(c.errorText));
    }
}

TEST_F(LoginDialogTest, RememberingFollowsTheBoxAfterASuccessfulLogin)
{
    core_.json("POST", "/api/auth/login", {{"ok", true}, {"group", "Administrators"}, {"token", "t"}});
    // Starts with a stored login, so the first half can show that a successful login with the box
    // cleared deletes it.
    ASSERT_TRUE(saveCredentials(QStringLiteral("old"), QStringLiteral("old")));
    {
        LoginDialog dialog(&client_);
        dialog.findChild<QCheckBox*>()->setChecked(false);
        ASSERT_TRUE(dialog.attemptLogin(QStringLiteral("admin"), QStringLiteral("pw")));
    }
    EXPECT_FALSE(QFile::exists(credentialsFilePath()));
    {
        LoginDialog dialog(&client_);
        dialog.findChild<QCheckBox*>()->setChecked(true);
        ASSERT_TRUE(dialog.attemptLogin(QStringLiteral("admin"), QStringLiteral("new-pw")));
    }
    QString user;
    QString password;
    ASSERT_TRUE(loadSavedCredentials(&user, &password));
    // The password just used is stored, not the one from the start of the test.
    EXPECT_EQ(password, QStringLiteral("new-pw"));
}

TEST_F(LoginDialogTest, ServiceDownOffersToRegisterIt)
{
    TempSystemDrive drive;
    // Replaces the healthy reply, and must do so before the dialog is created, since the callout
    // is checked without any further step.
    core_.route("GET", "/api/health", [](const StandInRequest&) { return StandInReply{503, "{\"ok\":false}", false}; });
    LoginDialog dialog(&client_);
    QLabel* callout = label(dialog, "callout");
    // isHidden() is used because the dialog is never shown: isVisible() would be false for each
    // child, whatever the dialog had decided.
    EXPECT_FALSE(callout->isHidden());
    EXPECT_TRUE(callout->text().startsWith(QStringLiteral("未检测到已注册的系统服务。")));
    QPushButton* start = nullptr;
    // Looks the button up by its text; start stays null if no button carries it, and the assertion
    // below ends the test.
    for (QPushButton* button : dialog.findChildren<QPushButton*>())
        start = button->text() == QStringLiteral("启动系统服务") ? button : start;
    ASSERT_NE(start, nullptr);
    EXPECT_FALSE(start->isHidden());

    // The button asks before anything starts; "否" leaves the machine as it was.
    std::vector<MessageBoxRequest> boxes;
    // The function holds a reference to boxes, so it is replaced right after the click, before
    // boxes goes out of scope. click() runs its handlers before it returns, so the request is
    // recorded by then.
    setAskFunction([&](const MessageBoxRequest& request) {
        boxes.push_back(request);
        return QMessageBox::No;
    });
    start->click();
    setAskFunction([](const MessageBoxRequest&) { return QMessageBox::No; });
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("启动系统服务"));
    EXPECT_TRUE(boxes[0].yesNo);
    EXPECT_TRUE(boxes[0].informativeText.startsWith(QStringLiteral("数据目录：")));
    // A "No" must come before any registration: the machine's state still has no KOVA entry.
    EXPECT_FALSE(platform::MachineState::read()["services"].contains("KOVA"));
}

} // namespace
