// SMB through the real kova-service on a seeded simulated machine: what a start publishes,
// the guest settings and their restore, republishing, failures, LanmanServer and the health tick.
#include "smb_e2e_support.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

using namespace smbtest;

namespace {

QString tr8(const char* text) { return QString::fromUtf8(text); }

struct Ace {
    unsigned mode;
    unsigned mask;
    unsigned trusteeType;
    const char* name;
};

void expectAces(const json& aces, const std::vector<Ace>& expected, unsigned inheritance, const std::string& what)
{
    ASSERT_TRUE(aces.is_array()) << what;
    ASSERT_EQ(aces.size(), expected.size()) << what << ": " << aces.dump();
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(aces[i]["mode"], expected[i].mode) << what << " #" << i;
        EXPECT_EQ(aces[i]["mask"], expected[i].mask) << what << " #" << i;
        EXPECT_EQ(aces[i]["trusteeType"], expected[i].trusteeType) << what << " #" << i;
        EXPECT_EQ(aces[i]["name"], expected[i].name) << what << " #" << i;
        EXPECT_EQ(aces[i]["inheritance"], inheritance) << what << " #" << i;
        EXPECT_FALSE(aces[i].value("sid", std::string()).empty()) << what << " #" << i;
    }
}

void seedGuestValuesBefore()
{
    seedMachine([](json& state) {
        state["registry"][kLsaKey] = {{"ForceGuest", dword(1)},
                                      {"LimitBlankPasswordUse", dword(1)},
                                      {"RestrictAnonymous", {{"type", "REG_SZ"}, {"data", "1"}}}};
        state["registry"][kServerParameters] = {{"NullSessionShares", {{"type", "REG_MULTI_SZ"}, {"data", {"legacy"}}}}};
    });
}

bool guestDisabled()
{
    const json state = machine();
    for (const json& user : state["users"]) {
        if (user["name"] == "Guest")
            return user["flags"].get<unsigned>() & 0x2;
    }
    return false;
}

TEST(SmbE2E, SwitchingOnPublishesSharesWithTheirListsAndGuestSettingsAndSwitchingOffPutsAllBack)
{
    ServiceRun service;
    seedGuestValuesBefore();
    ASSERT_TRUE(service.start()) << service.output().toStdString();
    const QString token = service.login(kAdmin, kAdminPassword);
    ASSERT_FALSE(token.isEmpty());
    EXPECT_EQ(smbStatus(service, token).value(QStringLiteral("message")).toString(), tr8("已停止，局域网无法通过 SMB 访问共享"));

    const Reply started = controlSmb(service, token, "start");
    ASSERT_EQ(started.status, 200);
    EXPECT_TRUE(started.json().value(QStringLiteral("ok")).toBool()) << started.body.toStdString();
    EXPECT_TRUE(started.json().value(QStringLiteral("running")).toBool());

    // The webdav-only backup share stays out.
    EXPECT_EQ(shareNames(), (std::vector<std::string>{"homes", "media", "public"}));
    const json state = machine();
    const json pub = shareIn(state, "public");
    EXPECT_EQ(pub["path"], sharePath(service, token, QStringLiteral("public")));
    EXPECT_EQ(pub["remark"].get<std::string>().rfind("LUMO:", 0), 0u) << pub.dump();
    EXPECT_EQ(pub["level"], 502u);
    EXPECT_EQ(pub["maxUses"], -1);
    EXPECT_EQ(pub["type"], 0u);
    expectAces(pub["sd"],
               {{2, 0x1200A9, 2, "kova_guests"}, {2, 0x1301BF, 2, "kova_administrators"}, {2, 0x1200A9, 1, "Guest"},
                {2, 0x1301BF, 2, "Administrators"}},
               0, "public share");
    const json folder = state["folderAcls"][pub["path"].get<std::string>()];
    EXPECT_TRUE(folder["protected"].get<bool>());
    expectAces(folder["aces"],
               {{2, 0x1200A9, 2, "kova_guests"}, {2, 0x1F01FF, 2, "kova_administrators"}, {2, 0x1200A9, 1, "Guest"},
                {2, 0x1F01FF, 2, "Administrators"}},
               3, "public folder");
    expectAces(shareIn(state, "media")["sd"],
               {{2, 0x1301BF, 2, "kova_family"}, {2, 0x1301BF, 2, "kova_administrators"}, {2, 0x1301BF, 2, "Administrators"}},
               0, "media share");

    // Guest settings for the public share, with the earlier values kept aside.
    EXPECT_EQ(registryValue(kLsaKey, "ForceGuest"), dword(0));
    EXPECT_EQ(registryValue(kLsaKey, "RestrictAnonymous"), dword(0));
    EXPECT_EQ(registryValue(kLsaKey, "EveryoneIncludesAnonymous"), dword(0));
    EXPECT_EQ(registryValue(kServerParameters, "RestrictNullSessAccess"), dword(0));
    EXPECT_EQ(registryValue(kWorkstationParameters, "AllowInsecureGuestAuth"), dword(1));
    EXPECT_EQ(registryValue(kWorkstationPolicy, "AllowInsecureGuestAuth"), dword(1));
    EXPECT_EQ(registryValue(kServerParameters, "NullSessionShares")["data"], json({"legacy", "public"}));
    EXPECT_FALSE(guestDisabled());
    EXPECT_TRUE(QFile::exists(service.dataDir() + QStringLiteral("/smb-guest-snapshot.json")));
    const json rights = machine()["lsaRights"];
    EXPECT_NE(rights.dump().find("SeNetworkLogonRight"), std::string::npos);

    // Discovery: services running, server visible, firewall groups on.
    for (const char* name : {"LanmanServer", "SSDPSRV", "upnphost", "fdPHost", "FDResPub"})
        EXPECT_EQ(serviceState(name), 4u) << name;
    EXPECT_FALSE(machine()["server"]["hidden"].get<bool>());
    EXPECT_FALSE(machine()["firewall"]["groups"].empty());

    const QJsonObject status = smbStatus(service, token);
    EXPECT_TRUE(status.value(QStringLiteral("running")).toBool());
    EXPECT_TRUE(status.value(QStringLiteral("guestEnvApplied")).toBool());
    EXPECT_FALSE(status.value(QStringLiteral("degraded")).toBool());
    EXPECT_EQ(status.value(QStringLiteral("shareCount")).toInt(), 3);
    EXPECT_EQ(status.value(QStringLiteral("backend")).toString(), QStringLiteral("LanmanServer"));
    EXPECT_EQ(status.value(QStringLiteral("message")).toString(),
              tr8("支持SMB2/3;访问控制 · Guest 仅 allowGuest 共享（系统 Guest 已调整）"));

    const Reply stopped = controlSmb(service, token, "stop");
    EXPECT_TRUE(stopped.json().value(QStringLiteral("ok")).toBool());
    EXPECT_TRUE(shareNames().empty());
    // Every value comes back with its own type and data; what was missing is missing again.
    EXPECT_EQ(registryValue(kLsaKey, "ForceGuest"), dword(1));
    EXPECT_EQ(registryValue(kLsaKey, "LimitBlankPasswordUse"), dword(1));
    EXPECT_EQ(registryValue(kLsaKey, "RestrictAnonymous"), json({{"type", "REG_SZ"}, {"data", "1"}}));
    EXPECT_TRUE(registryValue(kLsaKey, "EveryoneIncludesAnonymous").is_null());
    EXPECT_TRUE(registryValue(kWorkstationPolicy, "AllowInsecureGuestAuth").is_null());
    EXPECT_EQ(registryValue(kServerParameters, "NullSessionShares")["data"], json({"legacy"}));
    EXPECT_TRUE(guestDisabled());
    EXPECT_FALSE(QFile::exists(service.dataDir() + QStringLiteral("/smb-guest-snapshot.json")));
    EXPECT_FALSE(smbStatus(service, token).value(QStringLiteral("running")).toBool());
}


Reply patchShare(ServiceRun& service, const QString& token, const QJsonObject& body)
{
    return service.request("PATCH", QStringLiteral("/api/shares"), QJsonDocument(body).toJson(QJsonDocument::Compact), token);
}

TEST(SmbE2E, RepublishingLeavesUnchangedSharesAndTheirClientsAlone)
{
    ServiceRun service;
    ASSERT_TRUE(service.start(smbAutostart())) << service.output().toStdString();
    const QString token = service.login(kAdmin, kAdminPassword);
    ASSERT_EQ(shareNames(), (std::vector<std::string>{"homes", "media", "public"}));
    const std::string media = sharePath(service, token, QStringLiteral("media"));
    const std::string homes = sharePath(service, token, QStringLiteral("homes"));
    seedMachine([&](json& state) {
        state["sessions"] = json::array({{{"client", "10.0.0.5"}, {"user", "alice"}}});
        state["openFiles"] = json::array({{{"id", 1}, {"path", media + "/film.mkv"}, {"user", "alice"}},
                                          {{"id", 2}, {"path", homes + "/alice/notes.txt"}, {"user", "alice"}}});
    });

    // A change that leaves every share as it is republishes nothing and disconnects nobody.
    const Reply same = patchShare(service, token, {{QStringLiteral("name"), QStringLiteral("homes")},
                                                   {QStringLiteral("protocols"), QStringLiteral("smb,webdav")}});
    ASSERT_EQ(same.status, 200) << same.body.toStdString();
    for (const char* name : {"homes", "media", "public"})
        EXPECT_EQ(callCount(std::string("NetShareAdd:") + name), 1u) << name;
    EXPECT_EQ(machine()["sessions"].size(), 1u);
    EXPECT_EQ(machine()["openFiles"].size(), 2u);

    // A changed list re-adds that share alone and closes what was open in it.
    const Reply changed = patchShare(
        service, token,
        {{QStringLiteral("name"), QStringLiteral("media")},
         {QStringLiteral("acl"), QJsonArray{QJsonObject{{QStringLiteral("principal"), QStringLiteral("kova_users")},
                                                        {QStringLiteral("type"), QStringLiteral("group")},
                                                        {QStringLiteral("access"), QStringLiteral("ro")}}}}});
    ASSERT_EQ(changed.status, 200) << changed.body.toStdString();
    EXPECT_EQ(callCount("NetShareAdd:media"), 2u);
    EXPECT_EQ(callCount("NetShareDel:media"), 1u);
    EXPECT_EQ(callCount("NetShareAdd:homes"), 1u);
    EXPECT_EQ(callCount("NetShareAdd:public"), 1u);
    const json after = machine();
    ASSERT_EQ(after["openFiles"].size(), 1u);
    EXPECT_EQ(after["openFiles"][0]["id"], 2);
    EXPECT_TRUE(after["sessions"].empty());
    expectAces(shareIn(after, "media")["sd"], {{2, 0x1200A9, 2, "kova_users"}, {2, 0x1301BF, 2, "Administrators"}}, 0,
               "media share");

    // Taken out of SMB, the share goes from Windows; the others stay.
    ASSERT_EQ(patchShare(service, token, {{QStringLiteral("name"), QStringLiteral("media")},
                                          {QStringLiteral("protocols"), QStringLiteral("webdav")}})
                  .status,
              200);
    EXPECT_EQ(shareNames(), (std::vector<std::string>{"homes", "public"}));
    EXPECT_EQ(smbStatus(service, token).value(QStringLiteral("shareCount")).toInt(), 2);

    // The service's own stop takes its shares and the guest settings with it.
    service.stop();
    EXPECT_TRUE(shareNames().empty());
    EXPECT_FALSE(QFile::exists(service.dataDir() + QStringLiteral("/smb-guest-snapshot.json")));
}

TEST(SmbE2E, SharesThatCannotBePublishedAreReportedAndOthersStillGoOut)
{
    ServiceRun service;
    const std::string storage = QString(service.dataDir() + QStringLiteral("/../kova_storage")).toStdString();
    ASSERT_TRUE(service.start()) << service.output().toStdString();
    const QString token = service.login(kAdmin, kAdminPassword);
    const std::string publicPath = sharePath(service, token, QStringLiteral("public"));
    seedMachine([&](json& state) {
        // Someone else's share holds the name "media".
        state["shares"] = json::array({{{"name", "MEDIA"}, {"path", "/srv/other"}, {"remark", "made by hand"}, {"level", 2}}});
        state["failures"] = {{"NetShareAdd:homes", 5}, {"SetNamedSecurityInfo:" + publicPath, 5}};
    });
    const Reply started = controlSmb(service, token, "start");
    EXPECT_TRUE(started.json().value(QStringLiteral("ok")).toBool()) << started.body.toStdString();
    json state = machine();
    EXPECT_EQ(shareIn(state, "MEDIA")["remark"], "made by hand");
    EXPECT_EQ(shareIn(state, "public")["level"], 502u); // published with its descriptor, without its folder list
    EXPECT_TRUE(shareIn(state, "homes").is_null());
    QJsonObject status = smbStatus(service, token);
    EXPECT_TRUE(status.value(QStringLiteral("running")).toBool());
    EXPECT_TRUE(status.value(QStringLiteral("degraded")).toBool());
    const QString message = status.value(QStringLiteral("message")).toString();
    for (const QString& part : {tr8("发布共享失败（需要管理员权限）: homes"), tr8("共享名已被占用（非 LUMO）: media"),
                                tr8("写入目录权限失败 (%1): Access is denied.").arg(QString::fromStdString(publicPath)),
                                tr8(" · degraded: ")})
        EXPECT_TRUE(message.contains(part)) << message.toStdString() << " lacks " << part.toStdString();

    // Without its folder list and its descriptor a share would be open to all: it goes.
    seedMachine([&](json& state) {
        state["failures"]["SetEntriesInAcl:public"] = 87;
        state["failures"]["NetShareAdd:docs"] = 2118;
    });
    QDir().mkpath(QString::fromStdString(storage) + QStringLiteral("/docs"));
    const Reply created = service.post(QStringLiteral("/api/shares"),
                                       {{QStringLiteral("name"), QStringLiteral("docs")},
                                        {QStringLiteral("storagePath"), QStringLiteral("docs")}},
                                       token);
    ASSERT_EQ(created.status, 200) << created.body.toStdString();
    state = machine();
    EXPECT_TRUE(shareIn(state, "public").is_null());
    EXPECT_TRUE(shareIn(state, "docs").is_null());
    const QString after = smbStatus(service, token).value(QStringLiteral("message")).toString();
    EXPECT_TRUE(after.contains(tr8("SetEntriesInAcl(share) 失败"))) << after.toStdString();
    EXPECT_TRUE(after.contains(tr8("NetShareAdd(docs) 失败: The share name is already in use on this server.")))
        << after.toStdString();

    // Nothing at all published: the start fails and says why.
    controlSmb(service, token, "stop");
    seedMachine([](json& state) { state["failures"] = {{"NetShareAdd", 1314}}; });
    const Reply failed = controlSmb(service, token, "start");
    EXPECT_FALSE(failed.json().value(QStringLiteral("ok")).toBool(true));
    EXPECT_FALSE(failed.json().value(QStringLiteral("running")).toBool(true));
    EXPECT_TRUE(failed.json().value(QStringLiteral("error")).toString().contains(tr8("发布共享失败（需要管理员权限）: public")))
        << failed.body.toStdString();
    status = smbStatus(service, token);
    EXPECT_TRUE(status.value(QStringLiteral("degraded")).toBool());
    EXPECT_TRUE(service.output().contains("SMB start: no shares published"));
    EXPECT_EQ(shareIn(machine(), "MEDIA")["remark"], "made by hand"); // never deleted, not even by the stop
}

} // namespace
