// The shares endpoints against the real kova-service: creating, replacing, changing and deleting
// shares, the storage folder picker, and a shares.json that cannot be written.
#include "smb_e2e_support.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

using namespace smbtest;

namespace {

// Decodes the Chinese literals as UTF-8 explicitly, so an expected message compares equal to the
// reply's text whatever the locale of the machine.
QString tr8(const char* text) { return QString::fromUtf8(text); }

// One line without whitespace: it serves both as a request body and as the label of a failed case.
QByteArray compact(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

// Names in the order the service lists them, which the tests compare as a whole. A reply without
// an items array gives an empty list too, so an emptiness check needs a status check beside it.
QStringList listedNames(ServiceRun& service, const QString& token)
{
    QStringList names;
    // toArray() returns the array by value, so the loop does not depend on the reply it was taken
    // from living on.
    for (const QJsonValue& item : service.get(QStringLiteral("/api/shares"), token).json().value(QStringLiteral("items")).toArray())
        names.append(item.toObject().value(QStringLiteral("name")).toString());
    return names;
}

// GoogleTest builds a new fixture for each test, so each one starts its own service, signs in
// again and prepares its own folders. A failed ASSERT in SetUp skips the test body.
class SharesApiE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Written to the store before the service starts, so the account is in place for the first
        // sign-in.
        ASSERT_TRUE(service.store().createUser(QStringLiteral("alice"), QStringLiteral("wonder-42"),
                                               QStringLiteral("kova_users"), -1));
        ASSERT_TRUE(service.start()) << service.output().toStdString();
        token = service.login(kAdmin, kAdminPassword);
        ASSERT_FALSE(token.isEmpty());
        // Asked from the service instead of being built here: the tests compare whole paths, so
        // the root has to be spelled the way the service spells it.
        root = service.get(QStringLiteral("/api/shares/browse"), token).text("storageRoot");
        ASSERT_FALSE(root.isEmpty());
        QDir().mkpath(root + QStringLiteral("/docs"));
        // An empty regular file beside the docs folder: it must be refused as a share's folder and
        // stay out of the folder picker.
        QFile file(root + QStringLiteral("/note.txt"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }

    ServiceRun service;
    QString token;
    // Absolute and without a trailing slash: the tests append "/docs" and expect exactly that path
    // back.
    QString root;
};

// The rows run in order against one service and build on each other: DOCS is a duplicate only
// because the first row has created docs. A further accepted row has to be added to the list
// expected at the end.
TEST_F(SharesApiE2E, CreatingAShareChecksItsFolderAndName)
{
    struct Case {
        QJsonObject body;
        int status;
        QString error; // empty: created
    };
    // Names are trimmed and compared without regard to case: "  Media  " is reported as Media and
    // clashes with the built-in media. The pct% row names no protocols and is still refused for
    // SMB, since SMB is on by default; the br]acket row shows that SMB as one of several protocols
    // is enough.
    const Case cases[] = {
        {{{"name", "docs"}, {"storagePath", "docs"}}, 200, QString()},
        {{{"name", "docs2"}, {"path", "docs"}}, 200, QString()}, // a relative path is below the storage root
        {{{"name", "top"}, {"storagePath", "/"}}, 400, tr8("请选择存储根下的子文件夹")},
        {{{"name", "conf"}, {"path", service.dataDir()}}, 400, tr8("路径必须位于存储根目录下")},
        {{{"name", "file"}, {"path", root + QStringLiteral("/note.txt")}}, 400, tr8("目录不存在")},
        {{{"name", "gone"}, {"storagePath", "missing"}}, 400, tr8("目录不存在")},
        {{{"name", "  Media  "}, {"storagePath", "docs"}}, 400, tr8("共享名已存在: Media")}, // the list has it
        {{{"name", "DOCS"}, {"storagePath", "docs"}}, 400, tr8("共享名已存在: DOCS")},
        {{{"name", "nopath"}}, 400, QStringLiteral("path_required")},
        {{{"storagePath", "docs"}}, 400, QStringLiteral("name_required")},
        {{{"name", "up"}, {"storagePath", "../etc"}}, 400, QStringLiteral("unsafe_path")},
        {{{"name", "bin"}, {"storagePath", ".trash"}}, 400, QStringLiteral("forbidden")},
        // smb.conf would misread the name: refused with the reason, never answered ok and left unserved.
        {{{"name", "pct%"}, {"storagePath", "docs"}}, 400, tr8("共享名无法用于 SMB: pct%（'%' is substituted by Samba）")},
        {{{"name", "br]acket"}, {"storagePath", "docs"}, {"protocols", "webdav,smb"}}, 400,
         tr8("共享名无法用于 SMB: br]acket（'[' or ']'）")},
    };
    for (const Case& c : cases) {
        const Reply reply = service.post(QStringLiteral("/api/shares"), c.body, token);
        const std::string what = compact(c.body).toStdString();
        // EXPECT rather than ASSERT, so one wrong row does not hide the results of the rows after
        // it.
        EXPECT_EQ(reply.status, c.status) << what << " " << reply.body.toStdString();
        // A refused share has no item to look at.
        if (!c.error.isEmpty()) {
            EXPECT_EQ(reply.text("error"), c.error) << what;
            continue;
        }
        const QJsonObject item = reply.json().value(QStringLiteral("item")).toObject();
        // Both accepted rows point at the same folder, once through storagePath and once through a
        // relative path: two shares may use one folder, and the answer gives it as an absolute
        // path.
        EXPECT_EQ(item.value(QStringLiteral("path")).toString(), root + QStringLiteral("/docs")) << what;
        // Neither accepted body names protocols or an access list, so this and the next check pin
        // the defaults: both protocols, and read-write access for the administrators group alone.
        EXPECT_EQ(item.value(QStringLiteral("protocols")).toString(), QStringLiteral("smb,webdav")) << what;
        EXPECT_EQ(item.value(QStringLiteral("acl")).toArray(),
                  QJsonArray({QJsonObject{{"access", "rw"}, {"principal", "kova_administrators"}, {"type", "group"}}}))
            << what;
    }
    // The four built-in shares first, then the new ones in the order they were created. The twelve
    // refused rows have left nothing behind.
    EXPECT_EQ(listedNames(service, token),
              QStringList({"homes", "media", "public", "backup", "docs", "docs2"}));
}

// One long sequence on a single service, where the order matters: pct% has to exist before its
// PATCH, and the list is emptied last because that takes the built-in shares away as well.
TEST_F(SharesApiE2E, ReplacingChangingDeletingAndBrowsing)
{
    // An ordinary member of kova_users may read the list and sees all four built-in shares.
    const QString user = service.login(QStringLiteral("alice"), QStringLiteral("wonder-42"));
    const QJsonArray listed = service.get(QStringLiteral("/api/shares"), user).json().value(QStringLiteral("items")).toArray();
    ASSERT_EQ(listed.size(), 4);
    EXPECT_TRUE(listed[0].toObject().value(QStringLiteral("builtin")).toBool());

    // A PUT is taken whole or not at all: the blank second name refuses the request, and the entry
    // "ok" before it is not stored either.
    Reply reply = service.request("PUT", QStringLiteral("/api/shares"),
                                  R"({"items":[{"name":"ok","path":"/x"},{"name":"  ","path":"/y"}]})", token);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.text("error"), tr8("共享名不能为空"));
    EXPECT_EQ(listedNames(service, token).size(), 4);

    // The share is found without regard to case, so HOMES changes homes.
    reply = service.request("PATCH", QStringLiteral("/api/shares"), R"({"name":"HOMES","protocols":"webdav"})", token);
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(reply.json().value(QStringLiteral("item")).toObject().value(QStringLiteral("protocols")).toString(),
              QStringLiteral("webdav"));
    reply = service.request("PATCH", QStringLiteral("/api/shares"), R"({"name":"nothing","protocols":"smb"})", token);
    EXPECT_EQ(reply.text("error"), tr8("共享不存在: nothing"));

    // Over WebDAV alone any name serves; SMB is refused for one smb.conf would misread, on every route.
    ASSERT_EQ(service.post(QStringLiteral("/api/shares"), {{"name", "pct%"}, {"storagePath", "docs"}, {"protocols", "webdav"}}, token).status,
              200);
    // The share exists by now, so this refusal comes from adding SMB to it and not from creating
    // it.
    reply = service.request("PATCH", QStringLiteral("/api/shares"), R"({"name":"pct%","protocols":"webdav,smb"})", token);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.text("error"), tr8("共享名无法用于 SMB: pct%（'%' is substituted by Samba）"));
    // The first entry has a usable name, so the message has to single out the second one.
    reply = service.request("PUT", QStringLiteral("/api/shares"),
                            R"({"items":[{"name":"homes","storagePath":"docs"},{"name":"50%","storagePath":"docs","protocols":"smb"}]})", token);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.text("error"), tr8("共享名无法用于 SMB: 50%（'%' is substituted by Samba）"));
    // Kept in the list, it still cannot start to go out over SMB.
    reply = service.request("PUT", QStringLiteral("/api/shares"),
                            R"({"items":[{"name":"homes","storagePath":"docs"},{"name":"pct%","storagePath":"docs","protocols":"webdav,smb"}]})",
                            token);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.text("error"), tr8("共享名无法用于 SMB: pct%（'%' is substituted by Samba）"));
    // Here the name travels in the JSON body; the DELETE of docs below passes it in the query
    // string with an empty object as its body. Both forms have to work.
    reply = service.request("DELETE", QStringLiteral("/api/shares"), R"({"name":"pct%"})", token);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();

    // DELETE refuses a built-in share, although a PUT of an empty list further down does remove
    // it.
    reply = service.request("DELETE", QStringLiteral("/api/shares"), R"({"name":"public"})", token);
    EXPECT_EQ(reply.text("error"), tr8("内置共享不可删除"));
    ASSERT_EQ(service.post(QStringLiteral("/api/shares"), {{"name", "docs"}, {"storagePath", "docs"}}, token).status, 200);
    reply = service.request("DELETE", QStringLiteral("/api/shares"), "{}", token, QStringLiteral("name=docs"));
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_FALSE(listedNames(service, token).contains(QStringLiteral("docs")));

    // The folder has to exist for this check to mean anything: a .trash that was never made would
    // be missing from the listing anyway.
    QDir().mkpath(root + QStringLiteral("/.trash"));
    reply = service.get(QStringLiteral("/api/shares/browse"), token);
    // Without a path parameter the picker shows the storage root, and names it "/" instead of
    // giving its absolute path.
    EXPECT_EQ(reply.text("path"), QStringLiteral("/"));
    QStringList folders;
    for (const QJsonValue& item : reply.json().value(QStringLiteral("items")).toArray())
        folders.append(item.toObject().value(QStringLiteral("name")).toString());
    // The share docs was deleted above, but its folder is still there: deleting a share leaves the
    // folder on disk.
    EXPECT_TRUE(folders.contains(QStringLiteral("docs")));
    EXPECT_FALSE(folders.contains(QStringLiteral(".trash")));
    EXPECT_FALSE(folders.contains(QStringLiteral("note.txt")));
    EXPECT_EQ(service.get(QStringLiteral("/api/shares/browse"), token, QStringLiteral("path=missing")).text("error"),
              QStringLiteral("not_found"));
    // A POST to the picker creates a folder. The path is trimmed and missing parents are made too:
    // " new/sub " becomes new/sub, although new did not exist.
    reply = service.post(QStringLiteral("/api/shares/browse"), {{"path", " new/sub "}}, token);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.text("path"), QStringLiteral("new/sub"));
    EXPECT_TRUE(QFileInfo(root + QStringLiteral("/new/sub")).isDir());
    // The root itself leaves no folder name to create, so it counts as no path.
    EXPECT_EQ(service.post(QStringLiteral("/api/shares/browse"), {{"path", "/"}}, token).text("error"),
              QStringLiteral("path_required"));

    // An empty list empties everything, the built-in shares included.
    reply = service.request("PUT", QStringLiteral("/api/shares"), R"({"items":[]})", token);
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(listedNames(service, token).isEmpty());
    // Read from disk, to show that the change reached the file and not only the list the service
    // answers from.
    QFile stored(service.dataDir() + QStringLiteral("/shares.json"));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QJsonDocument::fromJson(stored.readAll()).array().isEmpty());
    // Gone from the list, a built-in name is still not for a new share.
    reply = service.post(QStringLiteral("/api/shares"), {{"name", "  Media  "}, {"storagePath", "docs"}}, token);
    // The same body gets "already exists" in the first test, where media is still listed. The
    // check for reserved built-in names only shows once the list no longer holds the name.
    EXPECT_EQ(reply.text("error"), tr8("不能使用内置共享名: Media"));
}

// A body of the wrong shape never reads as an empty list: the shares and their access lists stay.
TEST_F(SharesApiE2E, ABodyThatIsNotTheListChangesNothing)
{
    // Kept as raw bytes, so the comparison at the end covers the order of the shares and each of
    // their fields, access lists included.
    const QByteArray before = service.get(QStringLiteral("/api/shares"), token).body;
    struct Case {
        const char* method;
        QByteArray body;
    };
    // In turn: items as a number, items as a single object, no items at all, and a bare array
    // without the object around it; then an access list given as a string and as one object
    // instead of an array.
    const Case cases[] = {
        {"PUT", R"({"items":5})"},
        {"PUT", R"({"items":{"name":"homes"}})"},
        {"PUT", R"({"name":"homes","path":"/x"})"},
        {"PUT", R"([{"name":"homes"}])"},
        {"PATCH", R"({"name":"homes","acl":"everyone"})"},
        {"PATCH", R"({"name":"homes","acl":{"principal":"kova_users"}})"},
    };
    for (const Case& c : cases) {
        const Reply reply = service.request(c.method, QStringLiteral("/api/shares"), c.body, token);
        EXPECT_EQ(reply.status, 400) << c.method << " " << c.body.toStdString();
        EXPECT_EQ(reply.text("error"), QStringLiteral("invalid_json")) << c.body.toStdString();
    }
    EXPECT_EQ(service.get(QStringLiteral("/api/shares"), token).body, before);
}

// PATCH and PUT set a share's folder under the same rules as POST: nothing outside the storage
// root, not the root itself, not the trash or the data directory, and no folder holding every
// user's home or backup but the built-in share that owns it.
TEST_F(SharesApiE2E, EveryRouteThatSetsAFolderAppliesThePostRules)
{
    ASSERT_EQ(service.post(QStringLiteral("/api/shares"), {{"name", "docs"}, {"storagePath", "docs"}}, token).status, 200);
    // Both trash folders have to exist, or their rows could be refused as missing folders instead
    // of as the trash.
    QDir().mkpath(root + QStringLiteral("/.trash/alice"));
    QDir().mkpath(root + QStringLiteral("/docs/sub"));
    // Taken while docs is still on its first folder. Each PUT below is built from this copy, so no
    // row inherits the folder of the row before it.
    const QJsonArray stored = service.get(QStringLiteral("/api/shares"), token).json().value(QStringLiteral("items")).toArray();
    struct Case {
        QString path;
        QString error; // empty: accepted
    };
    // Wording depends on how the path is written: the absolute .trash gets the message about the
    // recycle bin, the relative one only "forbidden". The relative backup is resolved below the
    // root and gets the same answer as the absolute homes.
    const Case cases[] = {
        {service.dataDir(), tr8("路径必须位于存储根目录下")},
        {QStringLiteral("/"), tr8("请选择存储根下的子文件夹")},
        {root, tr8("请选择存储根下的子文件夹")},
        {QStringLiteral("/etc"), tr8("目录不存在")}, // a path below the storage root, which has no etc
        {root + QStringLiteral("/.trash"), tr8("不能共享回收站")},
        {root + QStringLiteral("/.trash/alice"), tr8("不能共享回收站")},
        {QStringLiteral(".trash"), QStringLiteral("forbidden")},
        {root + QStringLiteral("/homes"), tr8("不能共享存放其他用户主目录或备份的文件夹")},
        {QStringLiteral("backup"), tr8("不能共享存放其他用户主目录或备份的文件夹")},
        {QStringLiteral("../x"), QStringLiteral("unsafe_path")},
        {QStringLiteral("docs/sub"), QString()},
    };
    for (const Case& c : cases) {
        const std::string what = c.path.toStdString();
        // Each folder is tried twice, first alone through PATCH, then inside the full list through
        // PUT, and both routes must give the same error.
        Reply reply = service.request("PATCH", QStringLiteral("/api/shares"),
                                      compact(QJsonObject{{"name", "docs"}, {"path", c.path}}), token);
        if (c.error.isEmpty()) {
            EXPECT_EQ(reply.status, 200) << what << " " << reply.body.toStdString();
            EXPECT_EQ(reply.json().value(QStringLiteral("item")).toObject().value(QStringLiteral("path")).toString(),
                      root + QStringLiteral("/docs/sub"));
        } else {
            EXPECT_EQ(reply.status, 400) << what;
            EXPECT_EQ(reply.text("error"), c.error) << "PATCH " << what;
        }
        // The whole list again, the built-in shares on their own folders, docs on the folder tried.
        QJsonArray items;
        // The entries go back as the service sent them, apart from the folder of docs, so a
        // refusal can only be about that folder. The accepted row also shows that homes and backup
        // pass on their own folders.
        for (const QJsonValue& item : stored) {
            QJsonObject share = item.toObject();
            if (share.value(QStringLiteral("name")).toString() == QLatin1String("docs"))
                share.insert(QStringLiteral("path"), c.path);
            items.append(share);
        }
        reply = service.request("PUT", QStringLiteral("/api/shares"), compact(QJsonObject{{"items", items}}), token);
        if (c.error.isEmpty()) {
            EXPECT_EQ(reply.status, 200) << what << " " << reply.body.toStdString();
        } else {
            EXPECT_EQ(reply.status, 400) << what;
            EXPECT_EQ(reply.text("error"), c.error) << "PUT " << what;
            // A refused PUT leaves all five shares in their order.
            EXPECT_EQ(listedNames(service, token), QStringList({"homes", "media", "public", "backup", "docs"})) << what;
        }
    }
    // The built-in shares keep their own folders.
    const Reply homes = service.request("PATCH", QStringLiteral("/api/shares"),
                                        compact(QJsonObject{{"name", "homes"}, {"path", root + QStringLiteral("/homes")}}), token);
    // The same path was refused for docs above; it is accepted here because homes is the share
    // that owns it.
    EXPECT_EQ(homes.status, 200) << homes.body.toStdString();
    // Being built in is not enough: public does not own the homes folder and is refused like any
    // other share.
    const Reply elsewhere = service.request("PATCH", QStringLiteral("/api/shares"),
                                            compact(QJsonObject{{"name", "public"}, {"path", root + QStringLiteral("/homes")}}), token);
    EXPECT_EQ(elsewhere.text("error"), tr8("不能共享存放其他用户主目录或备份的文件夹"));
    for (const QJsonValue& item : service.get(QStringLiteral("/api/shares"), token).json().value(QStringLiteral("items")).toArray()) {
        const QJsonObject share = item.toObject();
        const QString name = share.value(QStringLiteral("name")).toString();
        // Each built-in share lives in the folder of its own name, such as media in root/media.
        // Only docs is left out, as the last row has moved it to docs/sub.
        if (name != QLatin1String("docs"))
            EXPECT_EQ(share.value(QStringLiteral("path")).toString(), root + QLatin1Char('/') + name) << name.toStdString();
    }
}

TEST_F(SharesApiE2E, AShareListThatCannotBeSavedIsNotKept)
{
    // shares.json turns into a folder: no save can replace it.
    const QString file = service.dataDir() + QStringLiteral("/shares.json");
    // The removal has to succeed, as mkpath could not make a folder where the file still stands.
    ASSERT_TRUE(QFile::remove(file));
    // The child folder keeps shares.json from being empty, so a plain removal of the directory
    // would fail as well.
    ASSERT_TRUE(QDir().mkpath(file + QStringLiteral("/blocked")));
    // Taken after the file is blocked: this is the list as served in that state, and each failed
    // change must leave it the same.
    const QStringList before = listedNames(service, token);

    struct Case {
        const char* method;
        QByteArray body;
    };
    const Case cases[] = {
        {"POST", R"({"name":"docs","storagePath":"docs"})"},
        {"PUT", R"({"items":[]})"},
        {"PATCH", R"({"name":"homes","protocols":"webdav"})"},
        {"DELETE", R"({"name":"backup2"})"},
    };
    for (const Case& c : cases) {
        const Reply reply = service.request(c.method, QStringLiteral("/api/shares"), c.body, token);
        // The method is a plain char pointer, so it is wrapped to compare the text and not the
        // addresses.
        if (QLatin1String(c.method) == QLatin1String("DELETE")) {
            EXPECT_EQ(reply.text("error"), tr8("共享不存在: backup2")); // refused before any save
            continue;
        }
        // A 500 and not a 400: these requests are valid, and only the saving fails.
        EXPECT_EQ(reply.status, 500) << c.method << " " << reply.body.toStdString();
        EXPECT_EQ(reply.text("error"), QStringLiteral("save_failed")) << c.method;
        EXPECT_EQ(listedNames(service, token), before) << c.method;
    }
    // The names cannot show whether the failed PATCH has stuck, so the protocols of homes, first
    // in the list, are checked on their own: they must not have become "webdav".
    const QJsonArray items = service.get(QStringLiteral("/api/shares"), token).json().value(QStringLiteral("items")).toArray();
    EXPECT_EQ(items[0].toObject().value(QStringLiteral("protocols")).toString(), QStringLiteral("smb,webdav"));
}

} // namespace
