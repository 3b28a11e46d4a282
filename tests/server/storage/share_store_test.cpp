// The share list: templates and principal lists, entry normalisation, summaries,
// shares.json with its migration and built-ins, and the editing operations.
#include "common/paths.h"
#include "server/storage/share_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "support/file_bytes.h"
#include "support/log_capture.h"
#include "support/temp_data_dir.h"

namespace {

using Acl = QVector<ShareAclEntry>;

// Builds the expected entry of type group; the tests write entries of type user out in full.
ShareAclEntry group(const char* principal, const char* access)
{
    return {QString::fromLatin1(principal), QStringLiteral("group"), QString::fromLatin1(access)};
}

TEST(ShareAcl, TemplatesAndPrincipalLists)
{
    const Acl guests{group("kova_guests", "ro"), group("kova_administrators", "rw")};
    const Acl family{group("kova_family", "rw"), group("kova_administrators", "rw")};
    const Acl users{group("kova_users", "rw"), group("kova_administrators", "rw")};
    const Acl admins{group("kova_administrators", "rw")};
    // Rules that the rows pin: items are trimmed, access is lowercased, and an unknown access such
    // as "full" becomes rw while deny stays. An item without a colon is dropped, as "bob" is, and
    // a third part is ignored. Known group names gain the kova_ prefix and lumo_ turns into kova_,
    // but "Kova_X" keeps its case. When no item has a principal, the text is read as a keyword:
    // ":ro,guest-ro" gives the guest list, " :ro" the administrators alone.
    const struct {
        const char* text;
        Acl acl;
        bool guest;
    } cases[] = {
        {"guest-ro", guests, true},
        {"ro", guests, true},
        {"public-ro", guests, true},
        {"family-ro", guests, true},
        {"Family-RW", family, false},
        {"private-home", users, false},
        {"my-home", users, false},
        {"admin-only", admins, false},
        {"whatever", admins, false},
        {"", admins, false},
        // The list form is recognised before any keyword in it.
        {"homer:ro", {group("homer", "ro")}, false},
        {"alice:ro, Users:RW ,bob", {group("alice", "ro"), group("kova_users", "rw")}, false},
        {"alice:ro,Family:rw", {group("alice", "ro"), group("kova_family", "rw")}, false},
        {"administrators:rw,alice:ro", {group("kova_administrators", "rw"), group("alice", "ro")}, false},
        {"alice:full", {group("alice", "rw")}, false},
        {"lumo_guests:ro:extra,Kova_X:deny", {group("kova_guests", "ro"), group("Kova_X", "deny")}, false},
        {" :ro", admins, false},
        {":ro,guest-ro", guests, true},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the expected value, so makeAcl() has to write the flag in both
        // directions; leaving it untouched fails the row.
        bool guest = !c.guest;
        EXPECT_EQ(ShareStore::makeAcl(QString::fromLatin1(c.text), &guest), c.acl) << c.text;
        EXPECT_EQ(guest, c.guest) << c.text;
    }
}

TEST(ShareAcl, NormalizesEntriesAndSummarizes)
{
    // Text that does not parse would arrive as an empty object, so a typing error in a row shows
    // up as a wrong entry and not as a parse error.
    auto entry = [](const char* json) {
        return ShareStore::normalizeAclEntry(QJsonDocument::fromJson(QByteArray(json)).object());
    };
    // The principal is trimmed and mapped to its group name, and type and access are lowercased.
    EXPECT_EQ(entry(R"({"principal":"  Users ","type":"GROUP","access":"RO"})"), group("kova_users", "ro"));
    // An unknown type falls back to group, and a missing access to rw.
    EXPECT_EQ(entry(R"({"principal":"alice","type":"person"})"), group("alice", "rw"));
    EXPECT_EQ(entry(R"({"principal":"lumo_family"})"), group("kova_family", "rw"));
    // Group names are mapped for groups only: a user called Users keeps that name. The extra
    // parentheses keep the macro from splitting its arguments at the commas inside the braces.
    EXPECT_EQ(entry(R"({"principal":"Users","type":"user","access":"deny"})"),
              (ShareAclEntry{QStringLiteral("Users"), QStringLiteral("user"), QStringLiteral("deny")}));

    // permissionSummary() writes its result into the share it is given, so each step changes the
    // same object and calls it again.
    ShareConfig share;
    share.acl = {{QStringLiteral("alice"), QStringLiteral("user"), QStringLiteral("rw")}, group("kova_guests", "ro")};
    share.allowGuest = true;
    ShareStore::permissionSummary(share);
    // No separate "guest" is added although allowGuest is set, because the list already names
    // kova_guests. Without that entry the word is appended, as in "alice:ro,guest" further down.
    EXPECT_EQ(share.permissionSummary, QStringLiteral("alice:rw,kova_guests:ro"));
    share.acl.clear();
    ShareStore::permissionSummary(share);
    // With an empty list the flag alone decides between "guest" and "none".
    EXPECT_EQ(share.permissionSummary, QStringLiteral("guest"));
    share.allowGuest = false;
    ShareStore::permissionSummary(share);
    EXPECT_EQ(share.permissionSummary, QStringLiteral("none"));
}

// GoogleTest builds a new fixture for each test, so each one begins with its own data directory
// and an empty shares_. The helpers read and write shares.json directly, past ShareStore, to set
// up its input and to check what really reached the disk.
class ShareFile : public ::testing::Test {
protected:
    // A fatal failure in SetUp() keeps the test body from running, so no test goes on without its
    // data directory.
    void SetUp() override { ASSERT_TRUE(QFileInfo(dataDir()).isDir()); }
    // Replaces the whole file; it is flushed and closed when the local QFile goes out of scope. A
    // failed ASSERT leaves this helper only, and the calling test goes on.
    void writeShares(const QByteArray& text)
    {
        QFile file(sharesFilePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    // A missing file, damaged JSON and a top level that is no list all come back as an empty
    // array, so checks of the size catch each of them.
    QJsonArray savedShares() const
    {
        QFile file(sharesFilePath());
        return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).array() : QJsonArray();
    }
    // AllEntries includes directories, since a directory found in place of shares.json is set
    // aside under the same kind of name.
    QStringList asideFiles() const { return QDir(dataDir()).entryList({QStringLiteral("shares.json.bad-*")}, QDir::AllEntries); }
    // Keeps the order and the duplicates, so a comparison of names checks both.
    static QStringList namesOf(const ShareList& shares)
    {
        QStringList names;
        for (const ShareConfig& share : shares)
            names.append(share.name);
        return names;
    }
    TempDataDir data_{TempDataDir::OwnStorageRoot, QStringLiteral("web")};
    ShareList shares_;
};

TEST_F(ShareFile, AFirstStartWritesTheFourBuiltins)
{
    // An absent list is no failure: load() returns true and leaves shares_ empty, which is what
    // lets ensureBuiltinShares() fill it.
    EXPECT_TRUE(ShareStore::load(shares_));
    ShareStore::ensureBuiltinShares(shares_);
    EXPECT_EQ(namesOf(shares_), (QStringList{QStringLiteral("homes"), QStringLiteral("media"), QStringLiteral("public"),
                                             QStringLiteral("backup")}));
    // No save is called here: ensureBuiltinShares() has written the file itself.
    const QJsonArray saved = savedShares();
    ASSERT_EQ(saved.size(), 4);
    // Rows stand in the order of the names checked above, because the loop uses one index for
    // both. Public is the only share open to guests, and backup is the only one not served over
    // SMB.
    const struct {
        QString path;
        const char* protocols;
        const char* summary;
        bool guest;
    } expected[] = {
        {homesDir(), "smb,webdav", "kova_users:rw,kova_administrators:rw", false},
        {mediaDir(), "smb,webdav", "kova_family:rw,kova_administrators:rw", false},
        {publicDir(), "smb,webdav", "kova_guests:ro,kova_administrators:rw", true},
        {backupDir(), "webdav", "kova_administrators:rw", false},
    };
    // Reading the raw JSON fixes the key names and value types of the file, which a round trip
    // through load() would not show.
    for (int i = 0; i < 4; ++i) {
        const QJsonObject object = saved.at(i).toObject();
        EXPECT_EQ(object.value(QStringLiteral("path")).toString(), expected[i].path);
        EXPECT_EQ(object.value(QStringLiteral("protocols")).toString(), QString::fromLatin1(expected[i].protocols));
        EXPECT_EQ(object.value(QStringLiteral("permissionSummary")).toString(), QString::fromLatin1(expected[i].summary));
        EXPECT_EQ(object.value(QStringLiteral("allowGuest")).toBool(), expected[i].guest);
        EXPECT_TRUE(object.value(QStringLiteral("builtin")).toBool());
        EXPECT_TRUE(object.value(QStringLiteral("acl")).isArray());
    }
    // Loaded back, the list is the same; a list of other shares gets no built-ins.
    ShareList again;
    EXPECT_TRUE(ShareStore::load(again));
    EXPECT_EQ(namesOf(again), namesOf(shares_));
    // Index 2 is public, whose access list has two entries with different rights.
    EXPECT_EQ(again.at(2).acl, shares_.at(2).acl);
    writeShares(R"([{"name":"music","path":"/x","protocols":"smb","acl":[]}])");
    EXPECT_TRUE(ShareStore::load(again));
    // Built-ins are added to an empty list only; a list holding just music stays as it is, even
    // though all four are absent.
    ShareStore::ensureBuiltinShares(again);
    EXPECT_EQ(namesOf(again), QStringList{QStringLiteral("music")});
}

TEST_F(ShareFile, OldFilesAreMigratedOnceAndBadOnesKeptAside)
{
    // The first two entries have the old form without an acl, so theirs is made from
    // permissionSummary, once from a keyword and once from a list. The blank name is dropped. Both
    // shares called dup stay, since load() does not merge equal names. In the first dup the entry
    // without a principal goes, and bob gets the defaults group and rw.
    writeShares(R"([{"name":"Public","path":"/p","protocols":"smb","permissionSummary":"guest-ro"},
                    {"name":"team","path":"/t","protocols":"smb","permissionSummary":"kova_family:rw,alice:ro"},
                    {"name":"  ","path":"/nameless"},
                    {"name":"dup","path":"/d1","acl":[{"principal":"","access":"rw"},{"principal":"bob"}]},
                    {"name":"dup","path":"/d2","acl":[]}])");
    ASSERT_TRUE(ShareStore::load(shares_));
    EXPECT_EQ(namesOf(shares_), (QStringList{QStringLiteral("Public"), QStringLiteral("team"), QStringLiteral("dup"),
                                             QStringLiteral("dup")}));
    // The file has no allowGuest here; the flag comes from the "guest-ro" keyword.
    EXPECT_TRUE(shares_.at(0).allowGuest);
    EXPECT_EQ(shares_.at(0).acl, (Acl{group("kova_guests", "ro"), group("kova_administrators", "rw")}));
    EXPECT_EQ(shares_.at(1).acl, (Acl{group("kova_family", "rw"), group("alice", "ro")}));
    EXPECT_EQ(shares_.at(2).acl, Acl{group("bob", "rw")});
    // load() saved the migrated list on its own, so the next start finds an acl in each share and
    // has nothing left to convert.
    const QJsonArray rewritten = savedShares();
    EXPECT_EQ(rewritten.size(), 4);
    EXPECT_TRUE(rewritten.at(0).toObject().value(QStringLiteral("acl")).isArray());
    // The old form is not damage, so nothing may be set aside for it.
    EXPECT_TRUE(asideFiles().isEmpty());

    // Cut off inside a string, as a write that stopped halfway would leave it.
    const QByteArray broken = "{ \"name\": \"half";
    writeShares(broken);
    {
        // The save after the migration left a previous copy: the list comes back from it.
        LogCapture log;
        // A recovery from the previous copy counts as success: the caller gets true and the four
        // migrated shares, and only the log and the file set aside tell of the damage.
        EXPECT_TRUE(ShareStore::load(shares_));
        EXPECT_EQ(shares_.size(), 4);
        EXPECT_TRUE(log.hasLine("ERROR", QStringLiteral("Using the previous good copy %1.prev in place of the damaged %1")
                                             .arg(sharesFilePath())))
            << log.text().toStdString();
        ASSERT_EQ(asideFiles().size(), 1);
        // Cleared so that the count of one below can only come from the second damaged file.
        QFile::remove(dataDir() + QLatin1Char('/') + asideFiles().first());
    }
    // Without the previous copy load() has nothing to fall back on. The ASSERT also shows that the
    // recovery above left that copy in place.
    ASSERT_TRUE(QFile::remove(sharesFilePath() + QStringLiteral(".prev")));
    writeShares(broken);
    LogCapture log;
    EXPECT_FALSE(ShareStore::load(shares_));
    // shares_ still held four entries from the recovery, so a failed load() has to empty the list
    // and not leave old shares in it.
    EXPECT_TRUE(shares_.isEmpty());
    ShareStore::ensureBuiltinShares(shares_);
    // Must stop the test on failure, because first() below may not be called on an empty list.
    ASSERT_EQ(asideFiles().size(), 1);
    // The log line has to give the parser's reason and the full path of the file set aside, so the
    // damaged list can be found.
    EXPECT_TRUE(log.hasLine("ERROR", QStringLiteral("Cannot read %1 (unterminated string); kept aside as %2")
                                         .arg(sharesFilePath(), dataDir() + QLatin1Char('/') + asideFiles().first())))
        << log.text().toStdString();
    QFile aside(dataDir() + QLatin1Char('/') + asideFiles().first());
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    // Set aside byte for byte, so its content can still be repaired by hand.
    EXPECT_EQ(aside.readAll(), broken);
    // The built-ins went into a new shares.json, while the damaged text stays in its own file.
    EXPECT_EQ(savedShares().size(), 4);
}

TEST_F(ShareFile, AnObjectInsteadOfAListIsKeptAsideToo)
{
    // Valid JSON, but with an object at the top level: parsing alone does not make a usable list.
    // writeShares() goes past the store, so there is no previous copy to recover from.
    writeShares(R"({"name":"homes"})");
    EXPECT_FALSE(ShareStore::load(shares_));
    EXPECT_EQ(asideFiles().size(), 1);
    QFile::remove(dataDir() + QLatin1Char('/') + asideFiles().first());
    // mkpath() cannot create a directory where a file of that name exists. The result is ignored,
    // since the file may be gone already after it was set aside.
    QFile::remove(sharesFilePath());
    QDir().mkpath(sharesFilePath()); // exists, but cannot be read as a file: kept aside as well
    EXPECT_FALSE(ShareStore::load(shares_));
    EXPECT_TRUE(shares_.isEmpty());
    EXPECT_EQ(asideFiles().size(), 1);
    ShareStore::ensureBuiltinShares(shares_);
    // Saving works only if load() moved the directory away; left in place, it would block the
    // file's path.
    EXPECT_EQ(savedShares().size(), 4);
}

TEST_F(ShareFile, EditsStoreAndSave)
{
    // Fills the empty shares_ without a load() before it, so the edits start from the four
    // built-ins.
    ShareStore::ensureBuiltinShares(shares_);
    QString error;
    ShareConfig media = ShareStore::makeShare(QStringLiteral("MEDIA"), QStringLiteral("/m"), QStringLiteral("smb"),
                                              QStringLiteral("admin-only"));
    // A wrong summary on purpose: upsert() has to compute it again from the access list and not
    // store what the caller passed.
    media.permissionSummary = QStringLiteral("stale");
    EXPECT_TRUE(ShareStore::upsert(shares_, media, &error));
    // "MEDIA" replaces "media", since names are matched without regard to case; the count stays at
    // four and the new spelling is stored.
    EXPECT_EQ(shares_.size(), 4);
    EXPECT_EQ(ShareStore::find(shares_, QStringLiteral("media")).name, QStringLiteral("MEDIA"));
    EXPECT_EQ(ShareStore::find(shares_, QStringLiteral("media")).permissionSummary, QStringLiteral("kova_administrators:rw"));
    // A name that is not found gives an empty ShareConfig, so callers have to test isEmpty()
    // before they use the result.
    EXPECT_TRUE(ShareStore::find(shares_, QStringLiteral("nothing")).isEmpty());
    EXPECT_FALSE(ShareStore::upsert(shares_, ShareConfig(), &error));
    // The message says that the share name must not be empty.
    EXPECT_EQ(error, QStringLiteral("共享名不能为空"));

    // Only the keys present are applied, so the path of homes stays. The acl replaces the old list
    // as a whole, and its entry with a blank principal is dropped, which leaves "alice:ro" and the
    // guest flag.
    const QJsonObject changes = QJsonDocument::fromJson(R"({"allowGuest":true,"acl":[{"principal":"alice","type":"user","access":"ro"},{"principal":" "}]})").object();
    EXPECT_TRUE(ShareStore::update(shares_, QStringLiteral("Homes"), changes, &error));
    const ShareConfig homes = ShareStore::find(shares_, QStringLiteral("homes"));
    EXPECT_EQ(homes.permissionSummary, QStringLiteral("alice:ro,guest"));
    EXPECT_EQ(homes.path, homesDir());
    EXPECT_FALSE(ShareStore::update(shares_, QStringLiteral("ghost"), changes, &error));
    // The message says that the share does not exist and repeats the name that was asked for.
    EXPECT_EQ(error, QStringLiteral("共享不存在: ghost"));

    // The error pointer may be left out.
    EXPECT_TRUE(ShareStore::upsert(shares_, ShareStore::makeShare(QStringLiteral("music"), QStringLiteral("/x"),
                                                                   QStringLiteral("webdav"), QStringLiteral("ro"))));
    EXPECT_FALSE(ShareStore::remove(shares_, QStringLiteral("Public"), &error));
    // The message says that a built-in share cannot be deleted; "Public" finds it in spite of the
    // capital letter.
    EXPECT_EQ(error, QStringLiteral("内置共享不可删除"));
    // A name of spaces only is treated as empty, and not as a share that was not found.
    EXPECT_FALSE(ShareStore::remove(shares_, QStringLiteral("  "), &error));
    EXPECT_EQ(error, QStringLiteral("共享名不能为空"));
    EXPECT_FALSE(ShareStore::remove(shares_, QStringLiteral("ghost"), &error));
    EXPECT_EQ(error, QStringLiteral("共享不存在: ghost"));
    EXPECT_TRUE(ShareStore::remove(shares_, QStringLiteral("MUSIC"), &error));
    EXPECT_EQ(savedShares().size(), 4);

    ShareList replacement{ShareStore::makeShare(QStringLiteral("only"), QStringLiteral("/o"), QStringLiteral("smb"), QString())};
    // One nameless share at the end must refuse the whole replacement: shares_ keeps its four
    // entries, and the valid first one is not taken over.
    replacement.append(ShareConfig());
    EXPECT_FALSE(ShareStore::replaceAll(shares_, replacement, &error));
    EXPECT_EQ(shares_.size(), 4);
    replacement.removeLast();
    // Unlike remove(), a replacement may leave out the built-ins, and none are added back.
    EXPECT_TRUE(ShareStore::replaceAll(shares_, replacement, &error));
    EXPECT_EQ(namesOf(shares_), QStringList{QStringLiteral("only")});
    EXPECT_EQ(ShareStore::toJson(ShareStore::list(shares_)).first().toObject().value(QStringLiteral("builtin")).toBool(), false);
    EXPECT_EQ(savedShares().size(), 1);
}

// Names as long as Windows serves them: a share name of 80 characters, an account of 256.
TEST_F(ShareFile, NamesAndPrincipalsPastTheirBoundsAreRefused)
{
    ShareStore::ensureBuiltinShares(shares_);
    const QByteArray before = readFileBytes(sharesFilePath());
    // The name plus ":rw" is the list form of makeAcl(), so the principal becomes the single entry
    // of the access list.
    auto share = [](const QString& name, const QString& principal) {
        return ShareStore::makeShare(name, QStringLiteral("/s"), QStringLiteral("smb"), principal + QStringLiteral(":rw"));
    };
    const QString name80(80, QLatin1Char('n'));
    // One letter and 255 more make exactly 256, the longest principal accepted; a row below adds
    // one more.
    const QString principal256 = QStringLiteral("u") + QString(255, QLatin1Char('p'));
    // The accepted row has to stay last: it changes shares.json, and the refused rows compare the
    // file with the bytes read before the loop. It has both lengths exactly at their limits, 80
    // and 256. The name of ten million characters must give the same short message as one of 81.
    const struct {
        ShareConfig share;
        const char* error; // empty: stored
    } cases[] = {
        {share(name80 + QLatin1Char('n'), QStringLiteral("alice")), "共享名不能超过 80 个字符"},
        {share(QString(10 * 1000 * 1000, QLatin1Char('n')), QStringLiteral("alice")), "共享名不能超过 80 个字符"},
        {share(QStringLiteral("wide"), principal256 + QLatin1Char('p')), "共享权限中的账户名不能超过 256 个字符"},
        {share(name80, principal256), ""},
    };
    for (const auto& c : cases) {
        QString error;
        EXPECT_EQ(ShareStore::upsert(shares_, c.share, &error), *c.error == '\0') << c.error;
        EXPECT_EQ(error, QString::fromUtf8(c.error));
        // Works on a copy, so an accepted replacement does not drop the built-ins from shares_,
        // which the update() check after the loop needs.
        ShareList replaced = shares_;
        error.clear();
        EXPECT_EQ(ShareStore::replaceAll(replaced, ShareList{c.share}, &error), *c.error == '\0') << c.error;
        EXPECT_EQ(error, QString::fromUtf8(c.error));
        if (*c.error) {
            // nameProblem() also reports a principal that is too long, not just the share's own
            // name.
            EXPECT_EQ(ShareStore::nameProblem(c.share), QString::fromUtf8(c.error));
            // A refusal must come before any save: the file is still the same, byte for byte.
            EXPECT_EQ(readFileBytes(sharesFilePath()), before);
        }
    }
    // A refused access list changes nothing else of the share either.
    const QJsonObject changes{{QStringLiteral("path"), QStringLiteral("/elsewhere")},
                              {QStringLiteral("acl"), QJsonArray{QJsonObject{{QStringLiteral("principal"), principal256 + QLatin1Char('p')}}}}};
    QString error;
    // The new path is valid by length, but the principal of 257 characters refuses the call, so
    // update() has to check everything before it changes the stored share.
    EXPECT_FALSE(ShareStore::update(shares_, QStringLiteral("public"), changes, &error));
    EXPECT_EQ(error, QStringLiteral("共享权限中的账户名不能超过 256 个字符"));
    EXPECT_EQ(ShareStore::find(shares_, QStringLiteral("public")).path, publicDir());
}

// A new share name may hide no character; one stored with such a name keeps loading and keeps
// its name through a replacement of the whole list (a group rename rewrites every share).
TEST_F(ShareFile, NewNamesHideNoCharacterAndStoredOnesStay)
{
    const QString stored = QStringLiteral("old") + QChar(0x200B) + QStringLiteral("share");
    // Written straight to the file, because upsert() would refuse this name as new.
    writeShares(QJsonDocument(QJsonArray{QJsonObject{{QStringLiteral("name"), stored}, {QStringLiteral("path"), QStringLiteral("/o")},
                                                     {QStringLiteral("protocols"), QStringLiteral("webdav")}}})
                    .toJson());
    ASSERT_TRUE(ShareStore::load(shares_));
    ASSERT_EQ(ShareStore::find(shares_, stored).name, stored);
    // The message says that a share name may not contain invisible or control characters.
    const QString refused = QString::fromUtf8("共享名不能包含不可见字符或控制字符");
    auto share = [](const QString& name) {
        return ShareStore::makeShare(name, QStringLiteral("/s"), QStringLiteral("smb"), QStringLiteral("rw"));
    };
    // The last name needs a check by code point: U+E0041 takes two UTF-16 units, and looking at
    // each QChar alone would show only surrogates.
    const QString hidden[] = {
        QStringLiteral("pass") + QChar(0x200B) + QStringLiteral("words"), // zero-width space
        QStringLiteral("mov") + QChar(0x202E) + QStringLiteral("ies"),    // right-to-left override
        QStringLiteral("a") + QChar(0x00AD) + QStringLiteral("b"),        // soft hyphen
        QStringLiteral("line") + QChar(0x2028) + QStringLiteral("break"), // line separator
        QStringLiteral("bom") + QChar(0xFEFF),
        QStringLiteral("fill") + QChar(0x3164),                          // Hangul filler
        QStringLiteral("tag") + QString::fromUcs4(U"\U000E0041"),        // a tag character, outside the first plane
    };
    // Read after load(), which rewrites shares.json when an entry has no acl; bytes read earlier
    // could differ for that reason alone.
    const QByteArray before = readFileBytes(sharesFilePath());
    for (const QString& name : hidden) {
        QString error;
        EXPECT_FALSE(ShareStore::upsert(shares_, share(name), &error)) << name.toStdString();
        EXPECT_EQ(error, refused);
        // The copy holds the stored old name, but that excuses only this very name; another hidden
        // character in a new name is still refused.
        ShareList replaced = shares_;
        error.clear();
        EXPECT_FALSE(ShareStore::replaceAll(replaced, ShareList{share(name)}, &error)) << name.toStdString();
        EXPECT_EQ(error, refused);
    }
    // A control or a noncharacter is refused by the rule of file names, with its code.
    for (const QString& name : {QStringLiteral("tab\tname"), QStringLiteral("non") + QChar(0xFFFE), QStringLiteral("nel") + QChar(0x85)}) {
        QString error;
        EXPECT_FALSE(ShareStore::upsert(shares_, share(name), &error)) << name.toStdString();
        // Here the error is a code and not a sentence, so a caller has to expect both kinds from
        // upsert() and replaceAll().
        EXPECT_EQ(error, QStringLiteral("unsafe_path"));
        ShareList replaced = shares_;
        error.clear();
        EXPECT_FALSE(ShareStore::replaceAll(replaced, ShareList{share(name)}, &error)) << name.toStdString();
        EXPECT_EQ(error, QStringLiteral("unsafe_path"));
    }
    EXPECT_EQ(readFileBytes(sharesFilePath()), before);
    // Neither did a refused upsert() leave its share in the list in memory.
    EXPECT_EQ(shares_.size(), 1);

    // Names that only look unusual are fine: letters of any script, emoji, spaces.
    QString error;
    EXPECT_TRUE(ShareStore::upsert(shares_, share(QString::fromUtf8("家庭 照片 😀")), &error)) << error.toStdString();
    // Starts from the current list, so the old name with its zero-width space is passed in again
    // next to the new music. Refusing it here would block every rewrite of the whole list for as
    // long as that share exists.
    ShareList kept = shares_;
    kept.append(share(QStringLiteral("music")));
    EXPECT_TRUE(ShareStore::replaceAll(shares_, kept, &error)) << error.toStdString();
    EXPECT_EQ(namesOf(shares_), (QStringList{stored, QString::fromUtf8("家庭 照片 😀"), QStringLiteral("music")}));
}

TEST_F(ShareFile, RelocatesPathsFromTheOldRoot)
{
    auto share = [](const char* name, const char* path) {
        return ShareStore::makeShare(QString::fromLatin1(name), QString::fromLatin1(path), QStringLiteral("smb"), QString());
    };
    // The five paths are one below the old root, the root itself, a neighbour that only begins
    // with the same text, one elsewhere, and one that has to be cleaned first.
    shares_ = {share("a", "/srv/nas/public"), share("b", "/srv/nas"), share("c", "/srv/nas2/x"), share("d", "/other"),
               share("e", "/srv/nas/media/../homes/")};
    // Three moved: a, b and e. The slash at the end of the old root makes no difference.
    EXPECT_EQ(ShareStore::relocateRoot(shares_, QStringLiteral("/srv/nas/"), QStringLiteral("/mnt/store")), 3);
    EXPECT_EQ(shares_.at(0).path, QStringLiteral("/mnt/store/public"));
    EXPECT_EQ(shares_.at(1).path, QStringLiteral("/mnt/store"));
    // "/srv/nas2" begins with "/srv/nas" but is another folder, so a plain comparison of prefixes
    // would move it wrongly.
    EXPECT_EQ(shares_.at(2).path, QStringLiteral("/srv/nas2/x"));
    EXPECT_EQ(shares_.at(3).path, QStringLiteral("/other"));
    // "/srv/nas/media/../homes/" is first cleaned to "/srv/nas/homes" and then moved.
    EXPECT_EQ(shares_.at(4).path, QStringLiteral("/mnt/store/homes"));
    // relocateRoot() saved the list itself, with the shares that did not move.
    EXPECT_EQ(savedShares().size(), 5);
    // With the file gone, a save by either of the next two calls would show, because it would
    // create it again.
    QFile::remove(sharesFilePath());
    // Both roots are the same after cleaning, so the count is 0 although three shares lie below
    // it.
    EXPECT_EQ(ShareStore::relocateRoot(shares_, QStringLiteral("/mnt/store"), QStringLiteral("/mnt/store/")), 0);
    EXPECT_EQ(ShareStore::relocateRoot(shares_, QStringLiteral("/srv/NAS"), QStringLiteral("/x")), 0); // case-exact paths
    EXPECT_FALSE(QFile::exists(sharesFilePath()));
}

// The root the built-in shares were made under is read from the first whose folder still has
// its name; shares of other names and folders renamed say nothing of it.
TEST(ShareRoot, TheBuiltinSharesTellTheRootTheyWereMadeUnder)
{
    auto share = [](const char* name, const char* path) {
        return ShareStore::makeShare(QString::fromLatin1(name), QString::fromLatin1(path), QStringLiteral("smb"), QString());
    };
    // In the first row homes answers before media does. In the second, team has no built-in name
    // and Homes points to a folder called family, so media decides. In the third, homes wins
    // although public stands earlier, so the order of the built-ins counts and not that of the
    // list. With no match the root is empty.
    const struct {
        ShareList shares;
        const char* root;
    } cases[] = {
        {{share("homes", "/old/store/homes/"), share("media", "/other/media")}, "/old/store"},
        {{share("team", "/x/homes"), share("Homes", "/x/family"), share("media", "/old/store/media")}, "/old/store"},
        {{share("public", "/old/store/public"), share("homes", "/x/homes")}, "/x"},
        {{share("team", "/old/store/team"), share("media", "/old/store/films")}, ""},
        {{}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ShareStore::builtinSharesRoot(c.shares), QLatin1String(c.root)) << c.root;
}

} // namespace

// Where links lead counts, and a data directory kept inside the storage root is as closed as
// the trash; a share may sit inside a home, a site may not.
TEST(ShareFolders, TheRuleFollowsLinksAndTellsSharesFromSites)
{
    // The data directory lies beside the storage folder at first, not inside it; the end of the
    // test moves it in.
    TempDataDir data(TempDataDir::OwnStorageRoot);
    const QString root = data.root() + QStringLiteral("/storage");
    for (const char* folder : {"docs", ".trash/alice", "homes/alice/web", "backup/alice", "srv/lumo", "f%Uq", "f  two", "f\nlf"})
        ASSERT_TRUE(QDir().mkpath(root + QLatin1Char('/') + QLatin1String(folder)));
    // The first argument is the target and the second the link, so docs/bin leads into the trash
    // and docs/conf to the data directory.
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/.trash"), root + QStringLiteral("/docs/bin")));
    ASSERT_TRUE(QFile::link(data.dataDir(), root + QStringLiteral("/docs/conf")));

    using ShareStore::FolderProblem;
    using ShareStore::FolderUse;
    // homes and backup may each be shared as a whole only under their own name: backup shared as
    // "homes" is refused. Through the links, docs/bin counts as trash and docs/conf as outside the
    // root, although both paths lie below docs. A folder that does not exist is a problem for a
    // share, but not for a site.
    const struct {
        const char* folder; // below the storage root
        const char* shareName;
        FolderProblem asShare;
        FolderProblem asSite;
    } cases[] = {
        {"docs", "docs", FolderProblem::None, FolderProblem::None},
        {"docs/bin", "docs", FolderProblem::Trash, FolderProblem::Trash},
        {"docs/conf", "docs", FolderProblem::Outside, FolderProblem::Outside},
        {"homes", "homes", FolderProblem::None, FolderProblem::OthersFolders},
        {"homes", "docs", FolderProblem::OthersFolders, FolderProblem::OthersFolders},
        {"homes/alice/web", "web", FolderProblem::None, FolderProblem::OthersFolders},
        {"backup", "backup", FolderProblem::None, FolderProblem::OthersFolders},
        {"backup", "homes", FolderProblem::OthersFolders, FolderProblem::OthersFolders},
        {"missing", "docs", FolderProblem::Missing, FolderProblem::None},
        {"", "docs", FolderProblem::StorageRoot, FolderProblem::StorageRoot},
    };
    for (const auto& c : cases) {
        // For the empty folder name this removes the slash at the end, so the row tests the
        // storage root itself.
        const QString folder = QDir::cleanPath(root + QLatin1Char('/') + QLatin1String(c.folder));
        EXPECT_EQ(ShareStore::folderProblem(folder, FolderUse::Share, QLatin1String(c.shareName)), c.asShare)
            << c.folder << " as share " << c.shareName;
        EXPECT_EQ(ShareStore::folderProblem(folder, FolderUse::Site), c.asSite) << c.folder << " as site";
        // None of these paths holds anything that smb.conf cannot store, so the answer for SMB has
        // to match that for a plain share.
        EXPECT_EQ(ShareStore::folderProblem(folder, FolderUse::SmbShare, QLatin1String(c.shareName)), c.asShare)
            << c.folder << " as SMB share " << c.shareName;
    }
    // Over SMB a folder smb.conf cannot hold is refused with what Samba would make of it; a
    // share without SMB keeps it.
    for (const char* name : {"f%Uq", "f  two", "f\nlf"}) {
        // In smb.conf a percent sign starts a variable, %U being the user's name, and a line feed
        // ends the entry, so Samba would serve another path than the one meant.
        const QString folder = root + QLatin1Char('/') + QString::fromUtf8(name);
        EXPECT_EQ(ShareStore::folderProblem(folder, FolderUse::Share, QStringLiteral("p")), FolderProblem::None) << name;
        EXPECT_EQ(ShareStore::folderProblem(folder, FolderUse::SmbShare, QStringLiteral("p")), FolderProblem::NotForSmb) << name;
        EXPECT_TRUE(ShareStore::folderProblemText(FolderProblem::NotForSmb, folder).startsWith(QStringLiteral("共享路径无法用于 SMB: ")));
    }
    // The text also has to name the character that caused the refusal, so the user knows what to
    // rename.
    EXPECT_TRUE(ShareStore::folderProblemText(FolderProblem::NotForSmb, root + QStringLiteral("/f%Uq")).contains(QStringLiteral("'%'")));

    // A data directory inside the storage root: it, and every folder holding it, stay closed.
    initPaths(root + QStringLiteral("/srv/lumo"), QString());
    // The parent is refused like the data directory itself, because sharing srv would serve lumo
    // inside it.
    EXPECT_EQ(ShareStore::folderProblem(root + QStringLiteral("/srv"), FolderUse::Share), FolderProblem::DataDir);
    EXPECT_EQ(ShareStore::folderProblem(root + QStringLiteral("/srv/lumo"), FolderUse::Share), FolderProblem::DataDir);
    // A neighbouring folder stays open, so the rule closes the path down to the data directory and
    // not the whole storage root.
    EXPECT_EQ(ShareStore::folderProblem(root + QStringLiteral("/docs"), FolderUse::Share), FolderProblem::None);
}
