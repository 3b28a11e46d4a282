// The real kova-service ended at once (SIGKILL through the KOVA_CRASH_AT hook) between the steps
// of an account change, then started again: no session outlives the password, the account or
// the right it was opened under, and the account mirror follows the records.
#include "platform/local_accounts.h"
#include "platform/win_error.h"

#include <QJsonArray>
#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "server/api/router_service_support.h"

namespace {

using servicetest::Reply;
using servicetest::ServiceRun;

const QString kAdmin = QStringLiteral("admin");
const QString kAdminPassword = QStringLiteral("maple735");

QJsonObject object(std::initializer_list<QPair<QString, QJsonValue>> members)
{
    QJsonObject result;
    for (const auto& member : members)
        result.insert(member.first, member.second);
    return result;
}

Reply patch(ServiceRun& service, const QString& path, const QJsonObject& body, const QString& token)
{
    return service.request("PATCH", path, QJsonDocument(body).toJson(QJsonDocument::Compact), token);
}

// Starts the service with the crash hook set to `point`; the hook is not passed on to later starts.
bool startWithCrashAt(ServiceRun& service, const char* point)
{
    qputenv("KOVA_CRASH_AT", point);
    const bool started = service.start();
    qunsetenv("KOVA_CRASH_AT");
    return started;
}

// The request that reaches the crash point gets no answer, and the process is gone.
void expectKilledBy(ServiceRun& service, const Reply& reply)
{
    EXPECT_EQ(reply.status, 0) << reply.body.toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !service.running(); }, 15000));
    EXPECT_EQ(service.process()->exitStatus(), QProcess::CrashExit);
}

// Sign-ins are written a moment after they are answered: the crash must find them on disk.
bool sessionsOnDisk(const QStringList& tokens)
{
    return QTest::qWaitFor(
        [&] {
            QFile file(sessionsFilePath());
            const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
            return std::all_of(tokens.begin(), tokens.end(), [&](const QString& token) { return bytes.contains(token.toUtf8()); });
        },
        15000);
}

int statusOf(ServiceRun& service, const QString& token)
{
    return service.get(QStringLiteral("/api/auth/me"), token).status;
}

std::vector<std::string> windowsGroupsOf(const char* user)
{
    std::vector<std::string> groups;
    platform::localGroupsOfUser(user, &groups);
    std::vector<std::string> owned;
    for (const std::string& group : groups) {
        if (group.rfind("kova_", 0) == 0)
            owned.push_back(group);
    }
    return owned;
}

std::vector<std::string> windowsMembersOf(const char* group)
{
    std::vector<std::string> members;
    platform::localGroupMembers(group, &members);
    return members;
}

int memberCount(ServiceRun& service, const QString& token, const QString& group)
{
    const Reply groups = service.get(QStringLiteral("/api/groups"), token);
    for (const QJsonValue& item : groups.json().value(QStringLiteral("items")).toArray()) {
        if (item.toObject().value(QStringLiteral("id")).toString() == group)
            return item.toObject().value(QStringLiteral("memberCount")).toInt();
    }
    return -1;
}

} // namespace

// Killed after users.json took the change and before sessions.json did: every session of the
// account ends with it, the one that made the change too (it was never answered), and an account
// made again under the same name never inherits them.
TEST(AccountCrashE2E, NoSessionOutlivesAPasswordChangeDisableOrDeleteCutShort)
{
    struct Case {
        const char* name;
        // The change, made with alice's or the administrator's session.
        std::function<Reply(ServiceRun&, const QString& alice, const QString& admin)> change;
        // After the restart, what could bring the old sessions back.
        std::function<void(ServiceRun&, const QString& admin)> after;
        const char* password; // alice's password after the restart
    };
    const Case cases[] = {
        {"own password",
         [](ServiceRun& s, const QString& alice, const QString&) {
             return patch(s, QStringLiteral("/api/users"),
                          object({{QStringLiteral("username"), QStringLiteral("alice")},
                                  {QStringLiteral("currentPassword"), QStringLiteral("old-pw")},
                                  {QStringLiteral("password"), QStringLiteral("new-pw")}}),
                          alice);
         },
         [](ServiceRun&, const QString&) {}, "new-pw"},
        {"password set by the administrator",
         [](ServiceRun& s, const QString&, const QString& admin) {
             return patch(s, QStringLiteral("/api/users"),
                          object({{QStringLiteral("username"), QStringLiteral("alice")},
                                  {QStringLiteral("password"), QStringLiteral("new-pw")}}),
                          admin);
         },
         [](ServiceRun&, const QString&) {}, "new-pw"},
        {"disabled, then enabled again",
         [](ServiceRun& s, const QString&, const QString& admin) {
             return patch(s, QStringLiteral("/api/users"),
                          object({{QStringLiteral("username"), QStringLiteral("alice")}, {QStringLiteral("enabled"), false}}),
                          admin);
         },
         [](ServiceRun& s, const QString& admin) {
             ASSERT_EQ(patch(s, QStringLiteral("/api/users"),
                             object({{QStringLiteral("username"), QStringLiteral("alice")}, {QStringLiteral("enabled"), true}}),
                             admin)
                           .status,
                       200);
         },
         "old-pw"},
        {"deleted, then made again",
         [](ServiceRun& s, const QString&, const QString& admin) {
             return s.request("DELETE", QStringLiteral("/api/users"),
                              QJsonDocument(object({{QStringLiteral("username"), QStringLiteral("alice")}})).toJson(), admin);
         },
         [](ServiceRun& s, const QString& admin) {
             ASSERT_EQ(s.post(QStringLiteral("/api/users"),
                              object({{QStringLiteral("username"), QStringLiteral("alice")},
                                      {QStringLiteral("password"), QStringLiteral("again-pw")}}),
                              admin)
                           .status,
                       200);
         },
         "again-pw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceRun service;
        ASSERT_TRUE(service.store().createUser(QStringLiteral("alice"), QStringLiteral("old-pw"), QStringLiteral("kova_users"), -1));
        ASSERT_TRUE(startWithCrashAt(service, "account-saved")) << service.output().toStdString();
        const QString laptop = service.login(QStringLiteral("alice"), QStringLiteral("old-pw"), QStringLiteral("laptop"));
        const QString phone = service.login(QStringLiteral("alice"), QStringLiteral("old-pw"), QStringLiteral("phone"));
        const QString admin = service.login(kAdmin, kAdminPassword);
        ASSERT_FALSE(laptop.isEmpty() || phone.isEmpty() || admin.isEmpty());
        ASSERT_TRUE(sessionsOnDisk({laptop, phone, admin}));

        expectKilledBy(service, c.change(service, laptop, admin));
        ASSERT_TRUE(service.restartAsIs()) << service.output().toStdString();
        c.after(service, admin);
        EXPECT_EQ(statusOf(service, laptop), 401);
        EXPECT_EQ(statusOf(service, phone), 401);
        EXPECT_EQ(statusOf(service, admin), 200);
        const QString fresh = service.login(QStringLiteral("alice"), QLatin1String(c.password));
        EXPECT_EQ(statusOf(service, fresh), 200);
    }
}

// Killed after the account mirror took a group rename and before the files did: the records
// still name the old group, and the mirror follows them again at the next start, so a group made
// later under the new name holds nobody on either side.
TEST(AccountCrashE2E, MirrorFollowsTheRecordsAfterAGroupRenameCutShort)
{
    ServiceRun service;
    service.store(); // the administrator
    ASSERT_TRUE(startWithCrashAt(service, "group-renamed-in-mirror")) << service.output().toStdString();
    const QString admin = service.login(kAdmin, kAdminPassword);
    ASSERT_EQ(service.post(QStringLiteral("/api/groups"), object({{QStringLiteral("id"), QStringLiteral("club")}}), admin).status, 200);
    ASSERT_EQ(service.post(QStringLiteral("/api/users"),
                           object({{QStringLiteral("username"), QStringLiteral("carol")},
                                   {QStringLiteral("password"), QStringLiteral("carol-pw")},
                                   {QStringLiteral("group"), QStringLiteral("club")}}),
                           admin)
                  .status,
              200);
    ASSERT_EQ(windowsGroupsOf("carol"), std::vector<std::string>{"kova_club"});

    expectKilledBy(service, patch(service, QStringLiteral("/api/groups"),
                                  object({{QStringLiteral("id"), QStringLiteral("club")}, {QStringLiteral("newId"), QStringLiteral("club2")}}),
                                  admin));
    ASSERT_TRUE(service.restartAsIs()) << service.output().toStdString();
    EXPECT_EQ(memberCount(service, admin, QStringLiteral("kova_club")), 1);
    EXPECT_EQ(memberCount(service, admin, QStringLiteral("kova_club2")), -1);
    EXPECT_EQ(windowsGroupsOf("carol"), std::vector<std::string>{"kova_club"});

    ASSERT_EQ(service.post(QStringLiteral("/api/groups"), object({{QStringLiteral("id"), QStringLiteral("club2")}}), admin).status, 200);
    EXPECT_EQ(memberCount(service, admin, QStringLiteral("kova_club2")), 0);
    EXPECT_TRUE(windowsMembersOf("kova_club2").empty());
}
