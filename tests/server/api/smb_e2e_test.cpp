// SMB through the real kova-service on a seeded simulated machine: what a start publishes,
// the guest settings and their restore, republishing, failures, LanmanServer and the health tick.
#include "smb_e2e_support.h"

#include "support/file_bytes.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <algorithm>
#include <memory>

#include <signal.h>

using namespace smbtest;

namespace {

// Decodes the narrow Chinese literals of this file as UTF-8, so that they compare equal to the
// QStrings taken from the service's JSON. The result is an ordinary QString, so a caller can still
// fill a %1 in it with arg().
QString tr8(const char* text) { return QString::fromUtf8(text); }

// One expected entry of an access list. Inheritance is not part of it because one value holds for
// a whole list, and the sid is not either, because only its presence is checked.
struct Ace {
    unsigned mode;
    unsigned mask;
    unsigned trusteeType;
    const char* name;
};

// Compares a list entry by entry in order, so the same entries in another order fail. Being a void
// helper, a failed ASSERT here leaves only this function and the calling test goes on; `what`
// tells in the output which list it was.
void expectAces(const json& aces, const std::vector<Ace>& expected, unsigned inheritance, const std::string& what)
{
    ASSERT_TRUE(aces.is_array()) << what;
    // The sizes must agree before the loop, which indexes `aces` by the positions of `expected`.
    ASSERT_EQ(aces.size(), expected.size()) << what << ": " << aces.dump();
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(aces[i]["mode"], expected[i].mode) << what << " #" << i;
        EXPECT_EQ(aces[i]["mask"], expected[i].mask) << what << " #" << i;
        EXPECT_EQ(aces[i]["trusteeType"], expected[i].trusteeType) << what << " #" << i;
        EXPECT_EQ(aces[i]["name"], expected[i].name) << what << " #" << i;
        EXPECT_EQ(aces[i]["inheritance"], inheritance) << what << " #" << i;
        // The default makes a missing sid count as an empty one, so both fail.
        EXPECT_FALSE(aces[i].value("sid", std::string()).empty()) << what << " #" << i;
    }
}

// Puts the values in place that the guest settings later overwrite, so a restore has something to
// prove: a number, a number kept as text, and a list with an entry of its own. It has to run
// before SMB starts, or the service would take its own values for the earlier ones.
void seedGuestValuesBefore()
{
    seedMachine([](json& state) {
        // The assignment replaces the whole key. EveryoneIncludesAnonymous is therefore missing
        // beforehand, and putting things back must delete it rather than write a value.
        state["registry"][kLsaKey] = {{"ForceGuest", dword(1)},
                                      {"LimitBlankPasswordUse", dword(1)},
                                      {"RestrictAnonymous", {{"type", "REG_SZ"}, {"data", "1"}}}};
        // The inner braces make "legacy" a JSON array of one element, the form in which the tests
        // read the list back. RestrictNullSessAccess is missing from this key for the same reason
        // as above.
        state["registry"][kServerParameters] = {{"NullSessionShares", {{"type", "REG_MULTI_SZ"}, {"data", {"legacy"}}}}};
    });
}

// Reads the machine anew at each call. A machine with no Guest account answers false, just as an
// enabled one does, so only a true result proves that the account is there.
bool guestDisabled()
{
    // The local copy keeps the users alive during the loop; a range-for over a member of the
    // temporary from machine() would run on freed data.
    const json state = machine();
    for (const json& user : state["users"]) {
        // Bit 0x2 of the flags is what counts as disabled; the other bits are ignored.
        if (user["name"] == "Guest")
            return user["flags"].get<unsigned>() & 0x2;
    }
    return false;
}

// Takes one service through a full cycle: SMB off, on, one more guest share, off again. The checks
// after the stop rest on the values of seedGuestValuesBefore(), so a change there has to be
// followed at the end of this test.
TEST(SmbE2E, SwitchingOnPublishesSharesWithTheirListsAndGuestSettingsAndSwitchingOffPutsAllBack)
{
    ServiceRun service;
    seedGuestValuesBefore();
    // Started without smbAutostart(), so nothing is published until the explicit start further
    // down, and the message for a stopped SMB can be checked first.
    ASSERT_TRUE(service.start()) << service.output().toStdString();
    const QString token = service.login(kAdmin, kAdminPassword);
    ASSERT_FALSE(token.isEmpty());
    EXPECT_EQ(smbStatus(service, token).value(QStringLiteral("message")).toString(), tr8("已停止，局域网无法通过 SMB 访问共享"));

    const Reply started = controlSmb(service, token, "start");
    ASSERT_EQ(started.status, 200);
    // Status 200 only says that the call was handled: a start that fails answers 200 as well, with
    // "ok" false. Both therefore have to be checked.
    EXPECT_TRUE(started.json().value(QStringLiteral("ok")).toBool()) << started.body.toStdString();
    EXPECT_TRUE(started.json().value(QStringLiteral("running")).toBool());

    // The webdav-only backup share stays out.
    EXPECT_EQ(shareNames(), (std::vector<std::string>{"homes", "media", "public"}));
    // One copy serves the share and folder checks, so they look at the same moment. It does not
    // follow later changes; checks further down call machine() again.
    const json state = machine();
    const json pub = shareIn(state, "public");
    EXPECT_EQ(pub["path"], sharePath(service, token, QStringLiteral("public")));
    // rfind() with position 0 can match only at the very start, so this is a starts-with test. The
    // prefix marks the service's own shares: one without it is reported as not LUMO's and is left
    // alone, as a later test shows.
    EXPECT_EQ(pub["remark"].get<std::string>().rfind("LUMO:", 0), 0u) << pub.dump();
    EXPECT_EQ(pub["level"], 502u);
    EXPECT_EQ(pub["maxUses"], -1);
    EXPECT_EQ(pub["type"], 0u);
    // The guests' group and the Guest account get the same mask, but the groups carry trustee type
    // 2 and the account type 1. Administrators is in the list as well.
    expectAces(pub["sd"],
               {{2, 0x1200A9, 2, "kova_guests"}, {2, 0x1301BF, 2, "kova_administrators"}, {2, 0x1200A9, 1, "Guest"},
                {2, 0x1301BF, 2, "Administrators"}},
               0, "public share");
    // Folder lists are kept by path, so the path taken from the share ties the two together.
    const json folder = state["folderAcls"][pub["path"].get<std::string>()];
    EXPECT_TRUE(folder["protected"].get<bool>());
    // The same four names in the same order as on the share, but the two administrator groups get
    // the wider mask 0x1F01FF instead of 0x1301BF, and the entries carry inheritance 3 instead of
    // 0.
    expectAces(folder["aces"],
               {{2, 0x1200A9, 2, "kova_guests"}, {2, 0x1F01FF, 2, "kova_administrators"}, {2, 0x1200A9, 1, "Guest"},
                {2, 0x1F01FF, 2, "Administrators"}},
               3, "public folder");
    // This share does not admit guests, so neither kova_guests nor the Guest account may turn up
    // here.
    expectAces(shareIn(state, "media")["sd"],
               {{2, 0x1301BF, 2, "kova_family"}, {2, 0x1301BF, 2, "kova_administrators"}, {2, 0x1301BF, 2, "Administrators"}},
               0, "media share");

    // Guest settings for the public share, with the earlier values kept aside.
    EXPECT_EQ(registryValue(kLsaKey, "ForceGuest"), dword(0));
    // This value was seeded as REG_SZ "1" and is now a REG_DWORD 0. The type changes along with
    // the data, which is why the kept copy must hold both.
    EXPECT_EQ(registryValue(kLsaKey, "RestrictAnonymous"), dword(0));
    // Missing before the start and now created, so the stop has to remove it again.
    EXPECT_EQ(registryValue(kLsaKey, "EveryoneIncludesAnonymous"), dword(0));
    EXPECT_EQ(registryValue(kServerParameters, "RestrictNullSessAccess"), dword(0));
    EXPECT_EQ(registryValue(kWorkstationParameters, "AllowInsecureGuestAuth"), dword(1));
    EXPECT_EQ(registryValue(kWorkstationPolicy, "AllowInsecureGuestAuth"), dword(1));
    // The share is appended after the entry that was there already; the comparison is by order, so
    // "legacy" must stay first.
    EXPECT_EQ(registryValue(kServerParameters, "NullSessionShares")["data"], json({"legacy", "public"}));
    EXPECT_FALSE(guestDisabled());
    // The earlier values live in this file and not just in the process, so a later run can still
    // put them back after a kill.
    EXPECT_TRUE(QFile::exists(service.dataDir() + QStringLiteral("/smb-guest-snapshot.json")));
    const json rights = machine()["lsaRights"];
    // Searches the whole dump, so it proves that the right was written somewhere, not to which
    // account.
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
    // homes, media and public; the backup share is not counted because it is not offered over SMB.
    EXPECT_EQ(status.value(QStringLiteral("shareCount")).toInt(), 3);
    EXPECT_EQ(status.value(QStringLiteral("backend")).toString(), QStringLiteral("LanmanServer"));
    EXPECT_EQ(status.value(QStringLiteral("message")).toString(),
              tr8("支持SMB2/3;访问控制 · Guest 仅 allowGuest 共享（系统 Guest 已调整）"));

    // A second guest share joins the null-session list under the same snapshot.
    const QString storage = QString::fromStdString(sharePath(service, token, QStringLiteral("public"))) + QStringLiteral("/..");
    // Going up from the folder of "public" gives the storage root, which the relative storagePath
    // of the request below starts from.
    QDir().mkpath(storage + QStringLiteral("/guestdocs"));
    const Reply created = service.post(QStringLiteral("/api/shares"),
                                       {{QStringLiteral("name"), QStringLiteral("guestdocs")},
                                        {QStringLiteral("storagePath"), QStringLiteral("guestdocs")},
                                        {QStringLiteral("allowGuest"), true}},
                                       token);
    // The answer to the creation comes after the republishing, so the registry can be checked at
    // once without waiting.
    ASSERT_EQ(created.status, 200) << created.body.toStdString();
    EXPECT_EQ(registryValue(kServerParameters, "NullSessionShares")["data"], json({"legacy", "public", "guestdocs"}));
    // The count covers the log since the service started. One line means that the first guest
    // share restarted LanmanServer and the second one did not.
    EXPECT_EQ(occurrences(service.output(), QStringLiteral("LanmanServer restarted to apply guest SMB policy")), 1);

    const Reply stopped = controlSmb(service, token, "stop");
    EXPECT_TRUE(stopped.json().value(QStringLiteral("ok")).toBool());
    // The default argument of shareNames() is evaluated at each call, so this reads the machine as
    // it is after the stop.
    EXPECT_TRUE(shareNames().empty());
    // Every value comes back with its own type and data; what was missing is missing again.
    EXPECT_EQ(registryValue(kLsaKey, "ForceGuest"), dword(1));
    // Not looked at while SMB runs; what counts is that it ends with the value it was seeded with.
    EXPECT_EQ(registryValue(kLsaKey, "LimitBlankPasswordUse"), dword(1));
    EXPECT_EQ(registryValue(kLsaKey, "RestrictAnonymous"), json({{"type", "REG_SZ"}, {"data", "1"}}));
    EXPECT_TRUE(registryValue(kLsaKey, "EveryoneIncludesAnonymous").is_null());
    EXPECT_TRUE(registryValue(kWorkstationPolicy, "AllowInsecureGuestAuth").is_null());
    // "guestdocs" joined after the snapshot was taken and has to go too, so the list comes back
    // from the snapshot as a whole.
    EXPECT_EQ(registryValue(kServerParameters, "NullSessionShares")["data"], json({"legacy"}));
    EXPECT_TRUE(guestDisabled());
    // The file must not outlive the restore: the next start would take a snapshot left on disk for
    // the true earlier values.
    EXPECT_FALSE(QFile::exists(service.dataDir() + QStringLiteral("/smb-guest-snapshot.json")));
    EXPECT_FALSE(smbStatus(service, token).value(QStringLiteral("running")).toBool());
}


// Changes the share that "name" picks, leaving out of the body what should stay. A body with the
// name alone changes nothing but still makes the service publish again, which the settings test
// relies on.
Reply patchShare(ServiceRun& service, const QString& token, const QJsonObject& body)
{
    return service.request("PATCH", QStringLiteral("/api/shares"), QJsonDocument(body).toJson(QJsonDocument::Compact), token);
}

// Tells a republished share from an untouched one by the simulated machine's call counts, as the
// share list would look the same in both cases. The steps build on each other: each one changes
// the shares that the one before left.
TEST(SmbE2E, RepublishingLeavesUnchangedSharesAndTheirClientsAlone)
{
    ServiceRun service;
    // With SMB switched on in the settings, the shares are already out when start() returns; the
    // next checks do not wait.
    ASSERT_TRUE(service.start(smbAutostart())) << service.output().toStdString();
    const QString token = service.login(kAdmin, kAdminPassword);
    ASSERT_EQ(shareNames(), (std::vector<std::string>{"homes", "media", "public"}));
    const std::string media = sharePath(service, token, QStringLiteral("media"));
    const std::string homes = sharePath(service, token, QStringLiteral("homes"));
    // One client with a file open in each of two shares. The paths are built from the shares' real
    // folders, so that cutting off the clients of either share would show in the counts.
    seedMachine([&](json& state) {
        state["sessions"] = json::array({{{"client", "10.0.0.5"}, {"user", "alice"}}});
        state["openFiles"] = json::array({{{"id", 1}, {"path", media + "/film.mkv"}, {"user", "alice"}},
                                          {{"id", 2}, {"path", homes + "/alice/notes.txt"}, {"user", "alice"}}});
    });

    // A change that leaves every share as it is republishes nothing and disconnects nobody.
    const Reply same = patchShare(service, token, {{QStringLiteral("name"), QStringLiteral("homes")},
                                                   {QStringLiteral("protocols"), QStringLiteral("smb,webdav")}});
    ASSERT_EQ(same.status, 200) << same.body.toStdString();
    // The one call is the publication at startup; a needless republish would make it two.
    for (const char* name : {"homes", "media", "public"})
        EXPECT_EQ(callCount(std::string("NetShareAdd:") + name), 1u) << name;
    EXPECT_EQ(machine()["sessions"].size(), 1u);
    EXPECT_EQ(machine()["openFiles"].size(), 2u);

    // A changed list goes into that share alone, in place: no client is cut for it (the Samba
    // backend ends the connections of whoever lost rights).
    const Reply changed = patchShare(
        service, token,
        {{QStringLiteral("name"), QStringLiteral("media")},
         {QStringLiteral("acl"), QJsonArray{QJsonObject{{QStringLiteral("principal"), QStringLiteral("kova_users")},
                                                        {QStringLiteral("type"), QStringLiteral("group")},
                                                        {QStringLiteral("access"), QStringLiteral("ro")}},
                                            // no Windows account yet: skipped, and no failure
                                            QJsonObject{{QStringLiteral("principal"), QStringLiteral("nobody")},
                                                        {QStringLiteral("type"), QStringLiteral("user")},
                                                        {QStringLiteral("access"), QStringLiteral("ro")}}}}});
    ASSERT_EQ(changed.status, 200) << changed.body.toStdString();
    // The new list is set on the existing share: one SetInfo, while Add stays at the 1 from
    // startup and Del at 0. Deleting and adding again would have given 2 and 1.
    EXPECT_EQ(callCount("NetShareSetInfo:media"), 1u);
    EXPECT_EQ(callCount("NetShareAdd:media"), 1u);
    EXPECT_EQ(callCount("NetShareDel:media"), 0u);
    EXPECT_EQ(callCount("NetShareAdd:homes"), 1u);
    EXPECT_EQ(callCount("NetShareAdd:public"), 1u);
    const json after = machine();
    EXPECT_EQ(after["openFiles"].size(), 2u);
    EXPECT_EQ(after["sessions"].size(), 1u);
    // The list sent replaces the old one, so kova_family and kova_administrators are gone. "ro"
    // becomes mask 0x1200A9, "nobody" leaves no entry, and Administrators is there without being
    // asked for.
    expectAces(shareIn(after, "media")["sd"], {{2, 0x1200A9, 2, "kova_users"}, {2, 0x1301BF, 2, "Administrators"}}, 0,
               "media share");
    // The default true makes a missing field fail the check; with a plain toBool() an absent field
    // would pass for "not degraded".
    EXPECT_FALSE(smbStatus(service, token).value(QStringLiteral("degraded")).toBool(true));

    // Taken out of SMB, the share goes from Windows; the others stay.
    ASSERT_EQ(patchShare(service, token, {{QStringLiteral("name"), QStringLiteral("media")},
                                          {QStringLiteral("protocols"), QStringLiteral("webdav")}})
                  .status,
              200);
    EXPECT_EQ(shareNames(), (std::vector<std::string>{"homes", "public"}));
    EXPECT_EQ(smbStatus(service, token).value(QStringLiteral("shareCount")).toInt(), 2);
    // "public" is still out and still admits guests, so losing "media" must not end the guest
    // settings.
    EXPECT_TRUE(smbStatus(service, token).value(QStringLiteral("guestEnvApplied")).toBool());

    // The last guest share leaving SMB ends the guest settings, while SMB goes on.
    ASSERT_EQ(patchShare(service, token, {{QStringLiteral("name"), QStringLiteral("public")},
                                          {QStringLiteral("protocols"), QStringLiteral("webdav")}})
                  .status,
              200);
    EXPECT_FALSE(smbStatus(service, token).value(QStringLiteral("guestEnvApplied")).toBool(true));
    EXPECT_EQ(smbStatus(service, token).value(QStringLiteral("message")).toString(),
              tr8("支持SMB2/3;访问控制 · 匿名可用（当前无 allowGuest 共享）"));
    // Ending the guest settings this way clears the snapshot just as a stop of SMB does.
    EXPECT_FALSE(QFile::exists(service.dataDir() + QStringLiteral("/smb-guest-snapshot.json")));
    EXPECT_EQ(shareNames(), (std::vector<std::string>{"homes"}));

    // A share Windows will not let go stays and is reported; the next stop takes it.
    seedMachine([](json& state) { state["failures"] = {{"NetShareDel:homes", 5}}; });
    // The stop answers ok even though one share could not be removed; the share list and the log
    // are what show the leftover.
    EXPECT_TRUE(controlSmb(service, token, "stop").json().value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(shareNames(), (std::vector<std::string>{"homes"}));
    // The error code 5 seeded above reaches the log as its Windows text.
    EXPECT_TRUE(service.output().contains("[WARN] NetShareDel(homes) 失败: Access is denied."));
    // With the failure gone, the end of the service itself can remove the share. SMB is already
    // off by then, so a leftover share has to be remembered beyond the stop that failed on it.
    seedMachine([](json& state) { state.erase("failures"); });
    service.stop();
    EXPECT_TRUE(shareNames().empty());
}

// Three rounds on one service: some shares fail and SMB runs degraded, then a share that would
// lose all its protection is withdrawn, then nothing can be published and the start fails. The
// failures are seeded in the machine, under the name of the call and what it is called for.
TEST(SmbE2E, SharesThatCannotBePublishedAreReportedAndOthersStillGoOut)
{
    ServiceRun service;
    const std::string storage = QString(service.dataDir() + QStringLiteral("/../kova_storage")).toStdString();
    ASSERT_TRUE(service.start()) << service.output().toStdString();
    const QString token = service.login(kAdmin, kAdminPassword);
    // Asked for before the seeding, because the failure of the folder list is keyed by this path.
    const std::string publicPath = sharePath(service, token, QStringLiteral("public"));
    seedMachine([&](json& state) {
        // Someone else's share holds the name "media".
        state["shares"] = json::array({{{"name", "MEDIA"}, {"path", "/srv/other"}, {"remark", "made by hand"}, {"level", 2}}});
        // The part after the colon limits a failure to one share or one folder; the number is the
        // error code the call gives back.
        state["failures"] = {{"NetShareAdd:homes", 5}, {"SetNamedSecurityInfo:" + publicPath, 5}};
    });
    const Reply started = controlSmb(service, token, "start");
    // One published share is enough for the start to succeed; here it is "public" alone.
    EXPECT_TRUE(started.json().value(QStringLiteral("ok")).toBool()) << started.body.toStdString();
    json state = machine();
    // "MEDIA" blocks "media", so names are matched without regard to case when publishing.
    // shareIn() compares exactly and has to ask for the capitals.
    EXPECT_EQ(shareIn(state, "MEDIA")["remark"], "made by hand");
    EXPECT_EQ(shareIn(state, "public")["level"], 502u); // published with its descriptor, without its folder list
    EXPECT_TRUE(shareIn(state, "homes").is_null());
    QJsonObject status = smbStatus(service, token);
    EXPECT_TRUE(status.value(QStringLiteral("running")).toBool());
    EXPECT_TRUE(status.value(QStringLiteral("degraded")).toBool());
    const QString message = status.value(QStringLiteral("message")).toString();
    // Each problem must be named in the one status message. Only the parts are looked for, so
    // their order and the text between them stay free.
    for (const QString& part : {tr8("发布共享失败（需要管理员权限）: homes"), tr8("共享名已被占用（非 LUMO）: media"),
                                tr8("写入目录权限失败 (%1): Access is denied.").arg(QString::fromStdString(publicPath)),
                                tr8(" · degraded: ")})
        EXPECT_TRUE(message.contains(part)) << message.toStdString() << " lacks " << part.toStdString();

    // Without its folder list and its descriptor a share would be open to all: it goes.
    seedMachine([&](json& state) {
        // Adds to the failures seeded before, so the folder list of "public" still fails and now
        // its share list does as well.
        state["failures"]["SetEntriesInAcl:public"] = 87;
        state["failures"]["NetShareAdd:docs"] = 2118;
    });
    QDir().mkpath(QString::fromStdString(storage) + QStringLiteral("/docs"));
    const Reply created = service.post(QStringLiteral("/api/shares"),
                                       {{QStringLiteral("name"), QStringLiteral("docs")},
                                        {QStringLiteral("storagePath"), QStringLiteral("docs")}},
                                       token);
    // Creating the share succeeds although it cannot be published; the failure shows up in the SMB
    // status only.
    ASSERT_EQ(created.status, 200) << created.body.toStdString();
    state = machine();
    // Published a moment ago and now gone: the republishing set off by "docs" tried "public" again
    // and withdrew it.
    EXPECT_TRUE(shareIn(state, "public").is_null());
    EXPECT_TRUE(shareIn(state, "docs").is_null());
    const QString after = smbStatus(service, token).value(QStringLiteral("message")).toString();
    EXPECT_TRUE(after.contains(tr8("SetEntriesInAcl(share) 失败"))) << after.toStdString();
    EXPECT_TRUE(after.contains(tr8("NetShareAdd(docs) 失败: The share name is already in use on this server.")))
        << after.toStdString();

    // Nothing at all published: the start fails and says why.
    controlSmb(service, token, "stop");
    // Replaces all earlier failures. Without a colon and a name the entry applies to each
    // NetShareAdd, whatever the share.
    seedMachine([](json& state) { state["failures"] = {{"NetShareAdd", 1314}}; });
    const Reply failed = controlSmb(service, token, "start");
    // The defaults here are true so that an answer lacking these fields fails the check.
    EXPECT_FALSE(failed.json().value(QStringLiteral("ok")).toBool(true));
    EXPECT_FALSE(failed.json().value(QStringLiteral("running")).toBool(true));
    EXPECT_TRUE(failed.json().value(QStringLiteral("error")).toString().contains(tr8("发布共享失败（需要管理员权限）: public")))
        << failed.body.toStdString();
    status = smbStatus(service, token);
    // A failed start leaves SMB not running and still reported as degraded, so the reason stays
    // visible after the answer to the start.
    EXPECT_TRUE(status.value(QStringLiteral("degraded")).toBool());
    EXPECT_TRUE(service.output().contains("SMB start: no shares published"));
    EXPECT_EQ(shareIn(machine(), "MEDIA")["remark"], "made by hand"); // never deleted, not even by the stop
}


// Stops the server behind the service's back by writing the machine's state, so the service finds
// out only when it next asks. As the cases below use them, start type 2 is automatic, 3 is manual
// and 4 is disabled.
void stopLanman(json& state, unsigned startType)
{
    state["services"]["LanmanServer"]["status"]["currentState"] = 1;
    state["services"]["LanmanServer"]["startType"] = startType;
}

// Runs each case on a service of its own: seed the machine, start the service, switch SMB on, then
// compare the answer with the case. A new case needs just a row in the table.
TEST(SmbE2E, LanmanServerIsBroughtUpOrTheStartSaysWhyNot)
{
    // What to seed, one environment variable at most, and the outcome. `error` decides the whole
    // expectation: with a text the start must fail with an error that begins so, without one all
    // three shares must be out.
    struct Case {
        const char* what;
        std::function<void(json&)> seed;
        const char* envName; // nullptr: none
        const char* envValue;
        const char* error;   // nullptr: the start succeeds
        std::function<void(ServiceRun&)> check;
    };
    // Makes a check for the given start type. The inner lambda takes the number by value, because
    // it runs long after this call has returned.
    const auto lanmanIs = [](unsigned startType) {
        return [startType](ServiceRun&) {
            EXPECT_EQ(serviceState("LanmanServer"), 4u);
            EXPECT_EQ(serviceRecord("LanmanServer")["startType"], startType);
        };
    };
    const Case cases[] = {
        {"disabled becomes automatic", [](json& s) { stopLanman(s, 4); }, nullptr, nullptr, nullptr, lanmanIs(2)},
        {"manual stays manual", [](json& s) { stopLanman(s, 3); }, nullptr, nullptr, nullptr, lanmanIs(3)},
        {"a slow start is waited for",
         [](json& s) {
             // A delay of 300 ms is to be waited out; this case leaves the wait at its ordinary
             // length.
             stopLanman(s, 2);
             s["services"]["LanmanServer"]["startDelayMs"] = 300;
         },
         nullptr, nullptr, nullptr, lanmanIs(2)},
        {"a start that never ends times out",
         [](json& s) {
             // Ten minutes of delay against a wait cut to 400 ms, so the timeout is certain and
             // the case still ends quickly.
             stopLanman(s, 2);
             s["services"]["LanmanServer"]["startDelayMs"] = 600000;
         },
         "KOVA_TEST_SMB_WAIT_MS", "400", "等待 LanmanServer 进入 Running 超时", nullptr},
        {"a refused start", [](json& s) {
             // Stopped and refusing to start: both are needed, as a server that already runs would
             // not have to be started at all.
             stopLanman(s, 2);
             s["failures"] = {{"StartService:LanmanServer", 1058}};
         },
         nullptr, nullptr, "启动 LanmanServer 失败: The service cannot be started", nullptr},
        {"an unreadable state", [](json& s) { s["failures"] = {{"QueryServiceStatus:LanmanServer", 5}}; }, nullptr,
         nullptr, "查询 LanmanServer 状态失败: Access is denied.", nullptr},
        {"not elevated", [](json&) {}, "KOVA_ELEVATED", "0", "需要管理员权限才能发布 SMB 共享，请启动 KOVA 的系统服务。", nullptr},
        {"a missing discovery service is only a warning", [](json& s) { s["services"].erase("FDResPub"); }, nullptr,
         nullptr, nullptr,
         [](ServiceRun& service) {
             // Discovery is an extra: its failure goes to the log while the start still succeeds
             // and publishes each share.
             EXPECT_TRUE(service.output().contains(
                 "SMB discovery: cannot open FDResPub: The specified service does not exist as an installed service."));
             // One missing discovery service must not keep the others from being started.
             EXPECT_EQ(serviceState("fdPHost"), 4u);
         }},
        {"a disabled discovery service is set to manual and started",
         [](json& s) { s["services"]["SSDPSRV"]["startType"] = 4; }, nullptr, nullptr, nullptr,
         [](ServiceRun&) {
             // From disabled to manual (4 to 3), unlike LanmanServer, which goes from disabled to
             // automatic (4 to 2).
             EXPECT_EQ(serviceRecord("SSDPSRV")["startType"], 3u);
             EXPECT_EQ(serviceState("SSDPSRV"), 4u);
         }},
    };
    for (const Case& c : cases) {
        // The cases share the lines below, so a failure would not tell which one it was without
        // this.
        SCOPED_TRACE(c.what);
        // Made inside the loop, so that one case's seeded failures and settings do not carry over
        // to the next.
        ServiceRun service;
        seedMachine(c.seed);
        // Must be set before the service starts, since a process gets its environment when it is
        // launched. It stays in place until the end of the case.
        std::unique_ptr<ScopedEnv> env;
        if (c.envName)
            env = std::make_unique<ScopedEnv>(c.envName, c.envValue);
        ASSERT_TRUE(service.start()) << service.output().toStdString();
        const QString token = service.login(kAdmin, kAdminPassword);
        const Reply reply = controlSmb(service, token, "start");
        ASSERT_EQ(reply.status, 200);
        const QJsonObject answer = reply.json();
        EXPECT_EQ(answer.value(QStringLiteral("ok")).toBool(), c.error == nullptr) << reply.body.toStdString();
        EXPECT_EQ(answer.value(QStringLiteral("running")).toBool(), c.error == nullptr);
        if (c.error) {
            // Only the beginning is compared, as the rest of a Windows error text may follow.
            EXPECT_TRUE(answer.value(QStringLiteral("error")).toString().startsWith(tr8(c.error))) << reply.body.toStdString();
            EXPECT_TRUE(smbStatus(service, token).value(QStringLiteral("degraded")).toBool());
            EXPECT_TRUE(shareNames().empty());
        } else {
            EXPECT_EQ(shareNames(), (std::vector<std::string>{"homes", "media", "public"}));
        }
        // A case without a check holds an empty function, and calling that would throw.
        if (c.check)
            c.check(service);
    }
}

// Lets the periodic check run every 150 ms and changes the machine under it: a share that keeps
// failing, a share deleted, the server stopped, the server unable to start. Waits are by condition
// with a limit of 10 s, since the moment of a tick is not known.
TEST(SmbE2E, HealthTickRepublishesDriftRestartsTheServerAndLeavesFailedSharesReported)
{
    ScopedEnv tick("KOVA_TEST_SMB_HEALTH_MS", "150");
    // A check that finds the server stopped again while it waits for it gives up soon.
    ScopedEnv wait("KOVA_TEST_SMB_WAIT_MS", "300");
    ServiceRun service;
    // Seeded before the start, so that "media" already fails in the first publication.
    seedMachine([](json& state) { state["failures"] = {{"NetShareAdd:media", 5}}; });
    ASSERT_TRUE(service.start(smbAutostart())) << service.output().toStdString();
    const QString token = service.login(kAdmin, kAdminPassword);
    const QString mediaFailure = tr8("[WARN] 发布共享失败（需要管理员权限）: media");
    ASSERT_EQ(shareNames(), (std::vector<std::string>{"homes", "public"}));
    // Many ticks later the failed share has been tried once, and still shows.
    QTest::qWait(1200);
    // 1200 ms hold about eight ticks of 150 ms. One line in the log means that the ticks did not
    // try the failed share again; otherwise the log would grow with each of them.
    EXPECT_EQ(occurrences(service.output(), mediaFailure), 1) << service.output().right(3000).toStdString();
    EXPECT_TRUE(smbStatus(service, token).value(QStringLiteral("degraded")).toBool());
    // With nothing changed on the machine the ticks leave the published shares alone as well.
    EXPECT_EQ(callCount("NetShareAdd:homes"), 1u);

    // A share deleted by hand comes back at the next tick.
    seedMachine([](json& state) {
        // A reference, so that the erasing below changes the state that is written back and not a
        // copy.
        json& shares = state["shares"];
        shares.erase(std::remove_if(shares.begin(), shares.end(), [](const json& s) { return s["name"] == "homes"; }),
                     shares.end());
    });
    EXPECT_TRUE(QTest::qWaitFor([] { return !shareIn(machine(), "homes").is_null(); }, 10000));
    // The log line may still be in the pipe when the machine file already shows the share.
    EXPECT_TRUE(QTest::qWaitFor([&] { return service.output().contains("SMB health: share drift detected, republishing"); },
                                10000));
    // One call at startup and one for the repair. A third would mean that a later tick still saw a
    // difference.
    EXPECT_EQ(callCount("NetShareAdd:homes"), 2u);

    // LanmanServer stopped by hand runs again after the next tick.
    seedMachine([](json& state) { stopLanman(state, 2); });
    // No request is sent here; the tick alone has to bring the server back.
    EXPECT_TRUE(QTest::qWaitFor([] { return serviceState("LanmanServer") == 4u; }, 10000));

    // A server that cannot be started is counted tick after tick; SMB stays on, degraded.
    seedMachine([](json& state) {
        // Stopping and forbidding the start go into one update. In two steps a tick could start
        // the server in between.
        stopLanman(state, 2);
        state["failures"]["StartService:LanmanServer"] = 1058;
    });
    // The 2 in brackets is the running count, so this line appears only after a second failed
    // check in a row.
    EXPECT_TRUE(QTest::qWaitFor([&] { return service.output().contains("SMB health: LanmanServer issue (2): "); }, 10000))
        << service.output().right(2000).toStdString();
    const QJsonObject status = smbStatus(service, token);
    // SMB counts as running although its server is down, so the ticks go on trying to start it.
    EXPECT_TRUE(status.value(QStringLiteral("running")).toBool());
    EXPECT_TRUE(status.value(QStringLiteral("message")).toString().contains(tr8("启动 LanmanServer 失败")));
}

// Follows ForceGuest through two runs: seeded 1, set to 0 by the first, still 0 after the kill,
// and 1 again after the second run stops. The second run has to restore what the first one saved.
TEST(SmbE2E, GuestSettingsSurviveAKilledServiceAndComeBackAtTheNextStop)
{
    ServiceRun service;
    seedGuestValuesBefore();
    ASSERT_TRUE(service.start(smbAutostart())) << service.output().toStdString();
    ASSERT_EQ(registryValue(kLsaKey, "ForceGuest"), dword(0));
    ASSERT_TRUE(guestDisabled() == false);
    // Ends the process without the orderly stop that would have restored the settings.
    service.kill();
    // Nothing was put back, but the snapshot of the true earlier values is on disk.
    EXPECT_EQ(registryValue(kLsaKey, "ForceGuest"), dword(0));
    EXPECT_TRUE(QFile::exists(service.dataDir() + QStringLiteral("/smb-guest-snapshot.json")));

    ASSERT_TRUE(service.start(smbAutostart())) << service.output().toStdString();
    EXPECT_EQ(registryValue(kLsaKey, "ForceGuest"), dword(0));
    // At this start the registry holds the service's own values. A fresh snapshot would save
    // ForceGuest 0 as the earlier value, so the one on disk must be kept.
    EXPECT_TRUE(service.output().contains("SMB guest: using the snapshot left by an earlier run"));
    // Ends the service itself and not just SMB; that is enough to restore the settings and take
    // the shares offline.
    service.stop();
    EXPECT_EQ(registryValue(kLsaKey, "ForceGuest"), dword(1));
    EXPECT_EQ(registryValue(kLsaKey, "RestrictAnonymous"), json({{"type", "REG_SZ"}, {"data", "1"}}));
    EXPECT_TRUE(registryValue(kWorkstationPolicy, "AllowInsecureGuestAuth").is_null());
    EXPECT_EQ(registryValue(kServerParameters, "NullSessionShares")["data"], json({"legacy"}));
    EXPECT_TRUE(guestDisabled());
    EXPECT_TRUE(shareNames().empty());
    EXPECT_FALSE(QFile::exists(service.dataDir() + QStringLiteral("/smb-guest-snapshot.json")));
}

// The README's sentence on Ctrl+C, its wrapped lines joined.
QString readmeOnCtrlC()
{
    // Read from the source tree, so the test compares with the README as it stands there.
    const QStringList lines = QString::fromUtf8(readFileBytes(QStringLiteral(KOVA_SOURCE_DIR "/README.md"))).split(QLatin1Char('\n'));
    QStringList bullet;
    for (const QString& line : lines) {
        // While `bullet` is empty the sentence has not been found yet, and lines without its words
        // are passed over.
        if (bullet.isEmpty() && !line.contains(QLatin1String("**Ctrl+C** stops it")))
            continue;
        // A blank line or the next list item ends the text. The first line may itself begin with
        // "- ", since the check applies only once something has been collected.
        if (!bullet.isEmpty() && (line.trimmed().isEmpty() || line.startsWith(QLatin1String("- "))))
            break;
        // Trimming each line and joining with one space undoes the wrapping, so a warning that the
        // README breaks across two lines is still found in one piece.
        bullet.append(line.trimmed());
    }
    // Empty when the sentence is not there, which the caller has to check.
    return bullet.join(QLatin1Char(' '));
}

// The texts of the warnings the stop logged about the guest settings.
QStringList guestWarningsOfTheStop(const QByteArray& output)
{
    const QString log = QString::fromUtf8(output);
    // Only what follows the first restore counts; warnings logged while the settings were being
    // applied are left out. A log with no restore gives an empty list, which the caller treats as
    // a failure.
    const int restore = log.indexOf(QLatin1String("SMB guest: restoring"));
    QStringList warnings;
    if (restore < 0)
        return warnings;
    const QString marker = QStringLiteral("[WARN] ");
    for (const QString& line : log.mid(restore).split(QLatin1Char('\n'))) {
        const int at = line.indexOf(marker + QLatin1String("SMB guest:"));
        // Keeps the text after the marker, so whatever the log puts in front is dropped: a line
        // "... [WARN] SMB guest: x" gives "SMB guest: x".
        if (at >= 0)
            warnings.append(line.mid(at + marker.size()).trimmed());
    }
    return warnings;
}

// Ctrl+C where the core runs in the foreground (SIGINT) and a stop from another shell (SIGTERM):
// the shares go offline and the guest settings come back as the README says, and what cannot come
// back is what the log warns of, which the README names in the same words.
TEST(SmbE2E, AStopBySignalPutsTheGuestSettingsBackAsTheReadmeSays)
{
    const QString readme = readmeOnCtrlC();
    // Stops here if the sentence is missing, as each later comparison would fail with a misleading
    // message.
    ASSERT_FALSE(readme.isEmpty()) << "no Ctrl+C sentence in the README";
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
        ServiceRun service;
        seedGuestValuesBefore();
        ASSERT_TRUE(service.start(smbAutostart())) << service.output().toStdString();
        ASSERT_EQ(registryValue(kLsaKey, "ForceGuest"), dword(0));
        ASSERT_FALSE(guestDisabled());
        // A real signal to the process, so that the service's own handling of it is what gets
        // tested.
        ASSERT_EQ(::kill(pid_t(service.process()->processId()), signal), 0);
        ASSERT_TRUE(service.process()->waitForFinished(30000));
        // NormalExit tells that the process ended by itself. Had the signal ended it, Qt would
        // report a crash and nothing would have been restored.
        EXPECT_EQ(service.process()->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(service.process()->exitCode(), 0);

        EXPECT_TRUE(shareNames().empty());
        EXPECT_EQ(registryValue(kLsaKey, "ForceGuest"), dword(1));
        EXPECT_EQ(registryValue(kLsaKey, "LimitBlankPasswordUse"), dword(1));
        EXPECT_EQ(registryValue(kLsaKey, "RestrictAnonymous"), json({{"type", "REG_SZ"}, {"data", "1"}}));
        // This and the next three were missing or absent from the seeded keys beforehand, so
        // putting them back means that they are gone, not that they hold 0.
        EXPECT_TRUE(registryValue(kLsaKey, "EveryoneIncludesAnonymous").is_null());
        EXPECT_TRUE(registryValue(kServerParameters, "RestrictNullSessAccess").is_null());
        EXPECT_TRUE(registryValue(kWorkstationParameters, "AllowInsecureGuestAuth").is_null());
        EXPECT_TRUE(registryValue(kWorkstationPolicy, "AllowInsecureGuestAuth").is_null());
        EXPECT_EQ(registryValue(kServerParameters, "NullSessionShares")["data"], json({"legacy"}));
        EXPECT_TRUE(guestDisabled());
        EXPECT_FALSE(QFile::exists(service.dataDir() + QStringLiteral("/smb-guest-snapshot.json")));

        const QStringList warnings = guestWarningsOfTheStop(service.output());
        // At least one warning is expected. Without this the loop below could pass by comparing
        // nothing.
        EXPECT_FALSE(warnings.isEmpty()) << service.output().right(3000).toStdString();
        // Goes one way: each logged warning must stand word for word in the README, while the
        // README may say more. Rewording a warning in the service therefore means changing the
        // README too.
        for (const QString& warning : warnings)
            EXPECT_TRUE(readme.contains(warning)) << "the log warns \"" << warning.toStdString()
                                                  << "\"; the README says: " << readme.toStdString();
    }
}

// Two changes while SMB runs: settings that take effect at the next publication, and a move of the
// storage root that republishes by itself.
TEST(SmbE2E, SettingsAndAStorageMoveReachTheRunningService)
{
    ServiceRun service;
    seedGuestValuesBefore();
    ASSERT_TRUE(service.start(smbAutostart())) << service.output().toStdString();
    const QString token = service.login(kAdmin, kAdminPassword);
    ASSERT_TRUE(smbStatus(service, token).value(QStringLiteral("guestEnvApplied")).toBool());

    // The settings only configure; the next publication drops the guest settings.
    const Reply saved = service.request(
        "PUT", QStringLiteral("/api/settings"),
        R"({"smb":{"allowAnonymous":false,"enabled":true,"port":8445,"workgroup":"HOME"}})", token);
    ASSERT_EQ(saved.status, 200) << saved.body.toStdString();
    QJsonObject status = smbStatus(service, token);
    EXPECT_FALSE(status.value(QStringLiteral("allowAnonymous")).toBool(true));
    EXPECT_EQ(status.value(QStringLiteral("workgroup")).toString(), QStringLiteral("HOME"));
    // The port in use stays 445; the 8445 sent above shows only as the configured one and in the
    // message.
    EXPECT_EQ(status.value(QStringLiteral("port")).toInt(), 445);
    EXPECT_EQ(status.value(QStringLiteral("configuredPort")).toInt(), 8445);
    EXPECT_EQ(status.value(QStringLiteral("message")).toString(),
              tr8("支持SMB2/3;访问控制 · 端口由系统固定为 445（配置 8445 已忽略）"));
    // Still the value of the guest settings: saving alone has not put the registry back.
    EXPECT_EQ(registryValue(kLsaKey, "ForceGuest"), dword(0));
    // A change that names a share and alters nothing, used only to set off the next publication.
    ASSERT_EQ(patchShare(service, token, {{QStringLiteral("name"), QStringLiteral("homes")}}).status, 200);
    EXPECT_EQ(registryValue(kLsaKey, "ForceGuest"), dword(1));
    EXPECT_FALSE(smbStatus(service, token).value(QStringLiteral("guestEnvApplied")).toBool(true));
    EXPECT_TRUE(shareIn(machine(), "public")["sd"].dump().find("Guest") != std::string::npos); // its entry stays

    // Moving the storage root stops SMB for the copy and publishes from the new root.
    const QString newRoot = service.dataDir() + QStringLiteral("/../moved-storage");
    // The new root and its confirmation go in one request.
    const Reply moved = service.request(
        "PUT", QStringLiteral("/api/settings"),
        QJsonDocument(QJsonObject{{QStringLiteral("storageRoot"), newRoot}, {QStringLiteral("confirmStorageMigrate"), true}})
            .toJson(QJsonDocument::Compact),
        token);
    ASSERT_EQ(moved.status, 200) << moved.body.toStdString();
    // The root was written with "/.." in it, while the published paths are clean. With a data
    // folder /t/data, "/t/data/../moved-storage" becomes "/t/moved-storage", and only that can
    // match as a prefix.
    const std::string root = QDir::cleanPath(newRoot).toStdString();
    for (const char* name : {"homes", "media", "public"}) {
        const json share = shareIn(machine(), name);
        // The slash after the root keeps a neighbouring folder whose name merely begins the same
        // from passing.
        EXPECT_EQ(share.value("path", std::string()).rfind(root + "/", 0), 0u) << share.dump();
    }
    // Exactly one removal: the shares are taken offline once for the copy, not once more when they
    // are published again.
    EXPECT_EQ(callCount("NetShareDel:homes"), 1u);
    EXPECT_TRUE(smbStatus(service, token).value(QStringLiteral("running")).toBool());
}

// Both folders put back in another place, with the new storage root in lumo.json: the shares
// follow the new root at the next start, once; a share that never was under the old root stays.
TEST(SmbE2E, BothFoldersRestoredElsewherePublishEveryShareFromTheNewRoot)
{
    ServiceRun service;
    ASSERT_TRUE(service.start(smbAutostart())) << service.output().toStdString();
    const QString token = service.login(kAdmin, kAdminPassword);
    // The folder that holds the data folder; the storage root lies beside it.
    const QString drive = QFileInfo(service.dataDir()).absolutePath();
    const QString oldRoot = drive + QStringLiteral("/kova_storage");
    ASSERT_TRUE(QDir().mkpath(oldRoot + QStringLiteral("/team")));
    const Reply team = service.post(QStringLiteral("/api/shares"), {{QStringLiteral("name"), QStringLiteral("team")},
                                                                    {QStringLiteral("storagePath"), QStringLiteral("team")},
                                                                    {QStringLiteral("protocols"), QStringLiteral("smb")}},
                                    token);
    ASSERT_EQ(team.status, 200) << team.body.toStdString();
    // The service must be down before its shares file is edited and its folders are renamed.
    service.stop();

    // A share kept outside the storage root by hand.
    const QString outside = drive + QStringLiteral("/elsewhere");
    const QString sharesFile = service.dataDir() + QStringLiteral("/shares.json");
    QJsonArray shares = QJsonDocument::fromJson(readFileOrMissing(sharesFile)).array();
    // Written into the file directly, as a share outside the storage root. It is webdav only, so
    // it never appears among the machine's shares and is checked in the file instead.
    shares.append(QJsonObject{{QStringLiteral("name"), QStringLiteral("outside")},
                              {QStringLiteral("path"), outside},
                              {QStringLiteral("protocols"), QStringLiteral("webdav")}});
    ASSERT_TRUE(writeFileBytes(sharesFile, QJsonDocument(shares).toJson()));

    // Both folders move to a new place.
    const QString place = drive + QStringLiteral("/restored");
    const QString data = place + QStringLiteral("/data");
    const QString root = place + QStringLiteral("/storage");
    // rename() does not create the parent folder, so the new place must exist first.
    ASSERT_TRUE(QDir().mkpath(place));
    ASSERT_TRUE(QDir().rename(service.dataDir(), data));
    ASSERT_TRUE(QDir().rename(oldRoot, root));
    QJsonObject settings = smbAutostart();
    settings.insert(QStringLiteral("storageRoot"), root);
    // Five are homes, media, public, backup and team; "outside" was not under the old root and is
    // not counted.
    const QString moved = QStringLiteral("Share paths moved from %1 to the storage root %2: 5 shares").arg(oldRoot, root);
    {
        // A process of its own on the moved data folder, since `service` still points to the old
        // one. The block ends it before the next start uses the same folder.
        ServiceProcess restored;
        ASSERT_TRUE(restored.start(data, settings)) << restored.output().toStdString();
        const QByteArray output = restored.output();
        EXPECT_EQ(occurrences(output, moved), 1) << output.toStdString();
        EXPECT_FALSE(output.contains("no shares published")) << output.toStdString();
        // backup and outside are not offered over SMB, so only these four can be looked up on the
        // machine.
        for (const char* name : {"homes", "media", "public", "team"}) {
            const json share = shareIn(machine(), name);
            EXPECT_EQ(share.value("path", std::string()), root.toStdString() + '/' + name) << share.dump();
        }
        const QJsonArray stored = QJsonDocument::fromJson(readFileOrMissing(data + QStringLiteral("/shares.json"))).array();
        QStringList paths;
        for (const QJsonValue& share : stored)
            paths << share.toObject().value(QStringLiteral("path")).toString();
        // The stored paths in their stored order: backup has moved although SMB does not publish
        // it, and outside has kept its path.
        EXPECT_EQ(paths, (QStringList{root + QStringLiteral("/homes"), root + QStringLiteral("/media"),
                                      root + QStringLiteral("/public"), root + QStringLiteral("/backup"),
                                      root + QStringLiteral("/team"), outside}));
    }
    ServiceProcess again;
    ASSERT_TRUE(again.start(data, settings)) << again.output().toStdString();
    // The paths saved by the run before already lie under the new root, so the same settings move
    // nothing a second time.
    EXPECT_FALSE(again.output().contains("Share paths moved")) << again.output().toStdString();
    EXPECT_EQ(shareIn(machine(), "homes").value("path", std::string()), root.toStdString() + "/homes");
}

} // namespace
