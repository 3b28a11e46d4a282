// One name names one thing over SMB: a share never takes a member's name (smbd would serve it
// as his home), a member named like a share is not served, a group never takes an account's
// machine name, and a share's folder is one smb.conf can hold. The real kova-service with its
// private smbd, reached with smbclient.
#include "samba_e2e_support.h"
#include "samba_names_fixture.h"

#include <QJsonArray>

#include <sys/stat.h>
#include <unistd.h>

using namespace sambatest;

namespace {

const QJsonArray kEveryGroup{aclEntry("kova_users", "group", "rw"), aclEntry("kova_family", "group", "rw"),
                             aclEntry("kova_administrators", "group", "rw")};

QJsonObject shareBody(const QString& name, const QString& folder, const char* protocols)
{
    return {{QStringLiteral("name"), name},
            {QStringLiteral("storagePath"), folder},
            {QStringLiteral("protocols"), QLatin1String(protocols)},
            {QStringLiteral("acl"), kEveryGroup}};
}

QString describe(const Reply& reply) { return QString::number(reply.status) + QLatin1Char(' ') + QString::fromUtf8(reply.body); }

} // namespace

// A share of a member's name (or of an account smbd knows) is refused while it would go out over
// SMB, so bob keeps his own home and nothing he writes there lands in the share's folder.
TEST_F(SambaNames, AShareNamedLikeAnAccountIsRefusedAndTakesNoHome)
{
    const QStringList before = othersAccess();
    ASSERT_EQ(before.first(), QStringLiteral("bob@homes: ok"));
    QDir().mkpath(storageRoot() + QStringLiteral("/projects"));
    for (const char* name : {"bob", "BOB", "Alice", "admin", "nobody", "kovanoone", "root"}) {
        SCOPED_TRACE(name);
        const Reply created = run_->createShare(QLatin1String(name), kEveryGroup, QStringLiteral("projects"));
        EXPECT_EQ(created.status, 400) << describe(created).toStdString();
        EXPECT_FALSE(created.text("error").isEmpty());
    }
    EXPECT_EQ(othersAccess(), before);
    // Over WebDAV alone the name reaches no smbd; a change that would send it there is refused.
    const Reply webdav = run_->service().post(QStringLiteral("/api/shares"),
                                              shareBody(QStringLiteral("bob"), QStringLiteral("projects"), "webdav"), run_->admin());
    ASSERT_EQ(webdav.status, 200) << describe(webdav).toStdString();
    const Reply widened = run_->patch("/api/shares", {{"name", "bob"}, {"protocols", "smb,webdav"}});
    EXPECT_EQ(widened.status, 400) << describe(widened).toStdString();
    EXPECT_EQ(othersAccess(), before);
    EXPECT_FALSE(run_->status().value(QStringLiteral("degraded")).toBool());

    const QString local = run_->localFile(QStringLiteral("mine.txt"), "bob's own");
    const SmbResult put = run_->on(QStringLiteral("homes"), QStringLiteral("bob%") + kPassword, QStringLiteral("put ") + local + QStringLiteral(" mine.txt"));
    EXPECT_EQ(put.exitCode, 0) << put.output.toStdString();
    EXPECT_TRUE(QFileInfo::exists(storageRoot() + QStringLiteral("/homes/bob/mine.txt")));
    EXPECT_FALSE(QFileInfo::exists(storageRoot() + QStringLiteral("/projects/mine.txt")));
    run_->service().request("DELETE", QStringLiteral("/api/shares"), QByteArray(), run_->admin(), QStringLiteral("name=bob"));
}

// A member made after a share of his name is created, but SMB does not serve him and says why;
// the share stays as it was for those it serves, also after a restart. Names compare as smbd
// compares them: ignoring case, beyond ASCII too.
TEST_F(SambaNames, AMemberNamedLikeAShareIsNotReadyAndTheShareStays)
{
    const QStringList before = othersAccess();
    const Reply share = run_->createShare(QStringLiteral("émile"), {aclEntry("kova_family", "group", "rw")});
    ASSERT_EQ(share.status, 200) << describe(share).toStdString();
    const QStringList names{QStringLiteral("media"), QStringLiteral("PUBLIC"), QStringLiteral("ÉMILE")};
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        const Reply created = run_->createUser(name);
        ASSERT_EQ(created.status, 200) << describe(created).toStdString();
        EXPECT_FALSE(created.json().value(QStringLiteral("smbReady")).toBool()) << describe(created).toStdString();
        EXPECT_TRUE(created.text("warning").contains(QStringLiteral("share"))) << describe(created).toStdString();
        EXPECT_FALSE(smbReadyOf(*run_, name));
        EXPECT_EQ(othersAccess(), before);
    }
    const QString alice = outcome(QStringLiteral("alice"), kPassword, QStringLiteral("émile"));
    EXPECT_EQ(alice, QStringLiteral("ok"));

    ASSERT_TRUE(run_->service().restartAsIs()) << run_->service().output().right(3000).toStdString();
    ASSERT_TRUE(QTest::qWaitFor([] { return run_->portListens(); }, 20000));
    EXPECT_EQ(othersAccess(), before);
    EXPECT_EQ(outcome(QStringLiteral("alice"), kPassword, QStringLiteral("émile")), QStringLiteral("ok"));
    for (const QString& name : names) {
        EXPECT_FALSE(smbReadyOf(*run_, name)) << name.toStdString();
        for (const QString& target : {QStringLiteral("homes"), name, QStringLiteral("public")})
            EXPECT_NE(outcome(name, kPassword, target), QStringLiteral("ok")) << name.toStdString() << " on " << target.toStdString();
    }
}

// A group whose machine name is already an account's could never be made on the machine, and a
// member moved into it would keep his old group's access: it is refused, made or renamed to.
TEST_F(SambaNames, AGroupNamedLikeAnAccountIsRefused)
{
    const QStringList before = othersAccess();
    ASSERT_EQ(run_->createUser(QStringLiteral("kova_other")).status, 200);
    const Reply created = run_->service().post(QStringLiteral("/api/groups"), {{QStringLiteral("id"), QStringLiteral("other")}},
                                               run_->admin());
    EXPECT_EQ(created.status, 400) << describe(created).toStdString();
    EXPECT_TRUE(created.text("error").contains(QStringLiteral("kova_other"))) << describe(created).toStdString();
    ASSERT_EQ(run_->service().post(QStringLiteral("/api/groups"), {{QStringLiteral("id"), QStringLiteral("fresh")}}, run_->admin()).status,
              200);
    const Reply renamed = run_->patch("/api/groups", {{"id", "fresh"}, {"newId", "other"}});
    EXPECT_EQ(renamed.status, 400) << describe(renamed).toStdString();
    const Reply moved = run_->patch("/api/users", {{"username", "bob"}, {"group", "other"}});
    EXPECT_EQ(moved.status, 400) << describe(moved).toStdString();
    EXPECT_EQ(othersAccess(), before);
}

// A share whose folder smb.conf cannot hold would be answered ok and never served: over SMB it
// is refused with the reason when made, replaced or changed; over WebDAV alone it is kept. A
// storage path with blanks at its ends or a backslash, whose text names a folder of its own, is
// refused instead of read as another folder.
TEST_F(SambaNames, AShareFolderSmbCannotHoldIsRefused)
{
    const QStringList before = othersAccess();
    QDir().mkpath(storageRoot() + QStringLiteral("/clean"));
    ASSERT_EQ(run_->createShare(QStringLiteral("p-clean"), kEveryGroup, QStringLiteral("clean")).status, 200);
    const QStringList folders{QStringLiteral("f%Uq"), QStringLiteral("f  two"), QStringLiteral("f\nlf"), QStringLiteral("f\rcr")};
    for (int i = 0; i < folders.size(); ++i) {
        const QString& folder = folders[i];
        SCOPED_TRACE(QString(folder).replace(QLatin1Char('\n'), QStringLiteral("\\n")).replace(QLatin1Char('\r'), QStringLiteral("\\r")).toStdString());
        ASSERT_TRUE(QDir().mkpath(storageRoot() + QLatin1Char('/') + folder));
        const QString smbName = QStringLiteral("p-smb%1").arg(i);
        const Reply smb = run_->service().post(QStringLiteral("/api/shares"), shareBody(smbName, folder, "smb"), run_->admin());
        EXPECT_EQ(smb.status, 400) << describe(smb).toStdString();
        EXPECT_TRUE(smb.text("error").contains(QStringLiteral("SMB"))) << describe(smb).toStdString();

        const QString davName = QStringLiteral("p-dav%1").arg(i);
        const Reply dav = run_->service().post(QStringLiteral("/api/shares"), shareBody(davName, folder, "webdav"), run_->admin());
        ASSERT_EQ(dav.status, 200) << describe(dav).toStdString();
        const Reply widened = run_->patch("/api/shares", {{"name", davName}, {"protocols", "smb,webdav"}});
        EXPECT_EQ(widened.status, 400) << describe(widened).toStdString();
        const Reply moved = run_->patch("/api/shares", {{"name", "p-clean"}, {"storagePath", folder}});
        EXPECT_EQ(moved.status, 400) << describe(moved).toStdString();

        QJsonArray items = run_->service().get(QStringLiteral("/api/shares"), run_->admin()).json().value(QStringLiteral("items")).toArray();
        items.append(shareBody(smbName, folder, "smb"));
        const Reply replaced = run_->service().request("PUT", QStringLiteral("/api/shares"),
                                                       QJsonDocument(QJsonObject{{QStringLiteral("items"), items}}).toJson(),
                                                       run_->admin());
        EXPECT_EQ(replaced.status, 400) << describe(replaced).toStdString();
    }
    // The list as it stands is taken again whole: stored shares keep their folders.
    const QJsonArray items = run_->service().get(QStringLiteral("/api/shares"), run_->admin()).json().value(QStringLiteral("items")).toArray();
    const Reply same = run_->service().request("PUT", QStringLiteral("/api/shares"),
                                               QJsonDocument(QJsonObject{{QStringLiteral("items"), items}}).toJson(), run_->admin());
    EXPECT_EQ(same.status, 200) << describe(same).toStdString();

    for (const QString& folder : {QStringLiteral("trail "), QStringLiteral("back\\slash")}) {
        ASSERT_TRUE(QDir().mkpath(storageRoot() + QLatin1Char('/') + folder));
        const Reply refused = run_->service().post(QStringLiteral("/api/shares"), shareBody(QStringLiteral("p-odd"), folder, "webdav"),
                                                   run_->admin());
        EXPECT_EQ(refused.status, 400) << describe(refused).toStdString();
        EXPECT_NE(refused.text("error"), QStringLiteral("目录不存在")) << describe(refused).toStdString();
    }
    EXPECT_FALSE(run_->status().value(QStringLiteral("degraded")).toBool());
    EXPECT_EQ(othersAccess(), before);
}

// smbd takes Dup and dup, or Éclair and éclair, for one share and serves the first one's folder
// under both names: a list holding such twins is refused whole, as a new share of such a name is,
// and nothing changes for anyone.
TEST_F(SambaNames, AListHoldingTwinNamesIsRefusedWhole)
{
    const QStringList before = othersAccess();
    const QJsonArray stored = run_->service().get(QStringLiteral("/api/shares"), run_->admin()).json().value(QStringLiteral("items")).toArray();
    for (const char* folder : {"e1", "e2"})
        ASSERT_TRUE(QDir().mkpath(storageRoot() + QLatin1Char('/') + QLatin1String(folder)));
    const struct {
        const char* first;
        const char* second;
    } twins[] = {{"Dup", "dup"}, {"Éclair", "éclair"}, {"ÉMILIE", "émilie"}};
    for (const auto& pair : twins) {
        SCOPED_TRACE(pair.first);
        QJsonArray items = stored;
        items.append(shareBody(QString::fromUtf8(pair.first), QStringLiteral("e1"), "smb,webdav"));
        items.append(shareBody(QString::fromUtf8(pair.second), QStringLiteral("e2"), "smb,webdav"));
        const Reply replaced = run_->service().request("PUT", QStringLiteral("/api/shares"),
                                                       QJsonDocument(QJsonObject{{QStringLiteral("items"), items}}).toJson(), run_->admin());
        EXPECT_EQ(replaced.status, 400) << describe(replaced).toStdString();
        EXPECT_EQ(replaced.text("error"), QStringLiteral("共享名已存在: ") + QString::fromUtf8(pair.second)) << describe(replaced).toStdString();
        EXPECT_EQ(run_->service().get(QStringLiteral("/api/shares"), run_->admin()).json().value(QStringLiteral("items")).toArray(), stored);
    }
    const Reply made = run_->service().post(QStringLiteral("/api/shares"), shareBody(QStringLiteral("Éclair"), QStringLiteral("e1"), "smb"),
                                            run_->admin());
    ASSERT_EQ(made.status, 200) << describe(made).toStdString();
    const Reply twin = run_->service().post(QStringLiteral("/api/shares"), shareBody(QStringLiteral("éclair"), QStringLiteral("e2"), "smb"),
                                            run_->admin());
    EXPECT_EQ(twin.status, 400) << describe(twin).toStdString();
    // A change of the share under its twin's spelling is a change of that share, never a second one.
    const Reply patched = run_->patch("/api/shares", {{"name", "ÉCLAIR"}, {"storagePath", "e2"}});
    EXPECT_EQ(patched.status, 200) << describe(patched).toStdString();
    const QJsonArray after = run_->service().get(QStringLiteral("/api/shares"), run_->admin()).json().value(QStringLiteral("items")).toArray();
    EXPECT_EQ(after.size(), stored.size() + 1);
    EXPECT_EQ(QString::fromStdString(sharePath(run_->service(), run_->admin(), QStringLiteral("Éclair"))), storageRoot() + QStringLiteral("/e2"));
    EXPECT_FALSE(run_->status().value(QStringLiteral("degraded")).toBool());
    EXPECT_EQ(othersAccess(), before);
    run_->service().request("DELETE", QStringLiteral("/api/shares"), QByteArray(), run_->admin(), QStringLiteral("name=%C3%89clair"));
}

// A storage root smbd could not serve (two blanks in a row, a '%') would be answered ok and take
// homes, media and public from everyone over SMB: while SMB is on it is refused with the reason
// before anything moves, and everyone keeps his access.
TEST_F(SambaNames, AStorageRootSmbCannotServeIsRefusedBeforeAnythingMoves)
{
    const QStringList before = othersAccess();
    const auto storageSettings = [] {
        return run_->service().get(QStringLiteral("/api/settings"), run_->admin()).json().value(QStringLiteral("storage")).toObject();
    };
    const QJsonObject storageBefore = storageSettings();
    const QString parent = QFileInfo(storageRoot()).path();
    for (const char* name : {"new  root", "new%Uroot"}) {
        SCOPED_TRACE(name);
        const QString requested = parent + QLatin1Char('/') + QLatin1String(name);
        const Reply moved = run_->patch("/api/settings", {{"storageRoot", requested}, {"confirmStorageMigrate", true}});
        EXPECT_EQ(moved.status, 400) << describe(moved).toStdString();
        EXPECT_TRUE(moved.text("error").contains(QStringLiteral("SMB"))) << describe(moved).toStdString();
        EXPECT_FALSE(QFileInfo::exists(requested));
        EXPECT_EQ(storageSettings().value(QStringLiteral("configuredRoot")), storageBefore.value(QStringLiteral("configuredRoot")));
    }
    EXPECT_FALSE(run_->status().value(QStringLiteral("degraded")).toBool());
    EXPECT_EQ(othersAccess(), before);
}

// A folder name that is not UTF-8 (an old disk's "M\xfasica", kept by the service as the lone
// surrogate U+DCFA) names no folder smbd can serve: as a storage root it is refused with the
// reason before anything moves, as a share's folder over SMB too, and everyone keeps his access.
TEST_F(SambaNames, AFolderWhoseNameIsNotUtf8IsRefusedForSmb)
{
    const QStringList before = othersAccess();
    const QJsonObject storageBefore
        = run_->service().get(QStringLiteral("/api/settings"), run_->admin()).json().value(QStringLiteral("storage")).toObject();
    const QByteArray parent = QFile::encodeName(QFileInfo(storageRoot()).path());
    // Raw bytes of the request: the JSON escape of a lone surrogate, which the service keeps as the byte.
    const Reply moved = run_->service().request(
        "PATCH", QStringLiteral("/api/settings"),
        "{\"storageRoot\":\"" + parent + "/M\\udcfasica\",\"confirmStorageMigrate\":true}", run_->admin());
    EXPECT_EQ(moved.status, 400) << describe(moved).toStdString();
    EXPECT_TRUE(moved.text("error").contains(QStringLiteral("UTF-8"))) << describe(moved).toStdString();
    struct stat info;
    EXPECT_NE(::lstat((parent + "/M\xfasica").constData(), &info), 0);
    EXPECT_EQ(run_->service().get(QStringLiteral("/api/settings"), run_->admin()).json().value(QStringLiteral("storage")).toObject()
                  .value(QStringLiteral("configuredRoot")),
              storageBefore.value(QStringLiteral("configuredRoot")));

    const QByteArray folder = QFile::encodeName(storageRoot()) + "/old\xe9" "disk";
    ASSERT_EQ(::mkdir(folder.constData(), 0755), 0);
    const QByteArray share = "{\"name\":\"p-old\",\"storagePath\":\"old\\udce9disk\",\"protocols\":\"smb\",\"acl\":"
                             + QJsonDocument(kEveryGroup).toJson(QJsonDocument::Compact) + "}";
    const Reply made = run_->service().request("POST", QStringLiteral("/api/shares"), share, run_->admin());
    EXPECT_EQ(made.status, 400) << describe(made).toStdString();
    EXPECT_TRUE(made.text("error").contains(QStringLiteral("UTF-8"))) << describe(made).toStdString();
    EXPECT_TRUE(sharePath(run_->service(), run_->admin(), QStringLiteral("p-old")).empty());
    EXPECT_FALSE(run_->status().value(QStringLiteral("degraded")).toBool());
    EXPECT_EQ(othersAccess(), before);
}

// smbd serves the folder a path leads to and names it in every connection's records: one reached
// through a link to a folder whose name is not UTF-8 ends every connection to it. As a storage
// root, as a new share's folder and as a share's new folder it is refused with the reason, and
// everyone keeps his access, bob his home and the share its folder.
TEST_F(SambaNames, AFolderReachedThroughALinkToANameThatIsNotUtf8IsRefusedForSmb)
{
    const QStringList before = othersAccess();
    const auto configuredRoot = [] {
        return run_->service().get(QStringLiteral("/api/settings"), run_->admin()).json().value(QStringLiteral("storage")).toObject()
            .value(QStringLiteral("configuredRoot"));
    };
    const QJsonValue rootBefore = configuredRoot();
    const QByteArray parent = QFile::encodeName(QFileInfo(storageRoot()).path());
    ASSERT_EQ(::mkdir((parent + "/Disk-M\xfasica").constData(), 0755), 0);
    ASSERT_EQ(::symlink((parent + "/Disk-M\xfasica").constData(), (parent + "/disk").constData()), 0);
    const Reply moved = run_->patch("/api/settings", {{"storageRoot", QFile::decodeName(parent + "/disk/kova")},
                                                      {"confirmStorageMigrate", true}});
    EXPECT_EQ(moved.status, 400) << describe(moved).toStdString();
    EXPECT_TRUE(moved.text("error").contains(QStringLiteral("UTF-8"))) << describe(moved).toStdString();
    EXPECT_EQ(configuredRoot(), rootBefore);
    struct stat info;
    EXPECT_NE(::lstat((parent + "/Disk-M\xfasica/kova").constData(), &info), 0);

    // Inside the storage root: "linked" leads to "old\xe9linked".
    const QByteArray root = QFile::encodeName(storageRoot());
    ASSERT_EQ(::mkdir((root + "/old\xe9linked").constData(), 0755), 0);
    ASSERT_EQ(::symlink("old\xe9linked", (root + "/linked").constData()), 0);
    const Reply made = run_->service().post(QStringLiteral("/api/shares"), shareBody(QStringLiteral("p-linked"), QStringLiteral("linked"), "smb"),
                                            run_->admin());
    EXPECT_EQ(made.status, 400) << describe(made).toStdString();
    EXPECT_TRUE(made.text("error").contains(QStringLiteral("UTF-8"))) << describe(made).toStdString();
    EXPECT_TRUE(sharePath(run_->service(), run_->admin(), QStringLiteral("p-linked")).empty());

    ASSERT_EQ(run_->createShare(QStringLiteral("p-plain"), kEveryGroup).status, 200);
    const Reply changed = run_->patch("/api/shares", {{"name", "p-plain"}, {"storagePath", "linked"}});
    EXPECT_EQ(changed.status, 400) << describe(changed).toStdString();
    EXPECT_TRUE(changed.text("error").contains(QStringLiteral("UTF-8"))) << describe(changed).toStdString();
    EXPECT_EQ(QString::fromStdString(sharePath(run_->service(), run_->admin(), QStringLiteral("p-plain"))),
              storageRoot() + QStringLiteral("/p-plain"));
    EXPECT_EQ(outcome(QStringLiteral("bob"), kPassword, QStringLiteral("p-plain")), QStringLiteral("ok"));

    const QJsonObject status = run_->status();
    EXPECT_TRUE(status.value(QStringLiteral("running")).toBool()) << QJsonDocument(status).toJson().toStdString();
    EXPECT_FALSE(status.value(QStringLiteral("degraded")).toBool(true)) << QJsonDocument(status).toJson().toStdString();
    EXPECT_TRUE(smbReadyOf(*run_, QStringLiteral("bob")));
    EXPECT_EQ(othersAccess(), before);
    EXPECT_EQ(run_->service().request("DELETE", QStringLiteral("/api/shares"), R"({"name":"p-plain"})", run_->admin()).status, 200);
}

// A workgroup smb.conf would misread (a line break, a '%', a blank at the start, a backslash, a
// no-break space at either end), or one that is no text (a number, null, a list), is refused with
// the reason, and the status keeps naming the workgroup smbd uses, in capitals as it reads it.
TEST_F(SambaNames, AWorkgroupSmbCannotHoldIsRefused)
{
    const QStringList before = othersAccess();
    const QString workgroup = run_->status().value(QStringLiteral("workgroup")).toString();
    const QJsonValue refusals[] = {QStringLiteral("HOME\nGROUP"), QStringLiteral("HOME%U"), QStringLiteral(" HOME"),
                                   QStringLiteral("HO\\ME"), QStringLiteral("\u00a0HOME"), QStringLiteral("HOME\u3000"), 123,
                                   QJsonValue::Null, QJsonArray{QStringLiteral("A")}};
    for (const QJsonValue& refused : refusals) {
        SCOPED_TRACE(QJsonDocument(QJsonArray{refused}).toJson(QJsonDocument::Compact).toStdString());
        const Reply changed = run_->patch("/api/settings", {{"smb", QJsonObject{{QStringLiteral("workgroup"), refused}}}});
        EXPECT_EQ(changed.status, 400) << describe(changed).toStdString();
        EXPECT_EQ(changed.text("error"), QStringLiteral("invalid_workgroup")) << describe(changed).toStdString();
        EXPECT_EQ(run_->status().value(QStringLiteral("workgroup")).toString(), workgroup);
    }
    // smbd reads a workgroup in capitals, and the status names it so.
    ASSERT_EQ(run_->patch("/api/settings", {{"smb", QJsonObject{{QStringLiteral("workgroup"), QStringLiteral("house")}}}}).status, 200);
    EXPECT_EQ(run_->status().value(QStringLiteral("workgroup")).toString(), QStringLiteral("HOUSE"));
    ASSERT_EQ(run_->patch("/api/settings", {{"smb", QJsonObject{{QStringLiteral("workgroup"), workgroup}}}}).status, 200);
    EXPECT_EQ(othersAccess(), before);
}
