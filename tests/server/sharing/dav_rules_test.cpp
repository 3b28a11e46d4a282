// The WebDAV rules that need no listener: access levels from share entries, the mapping of
// request paths onto share folders (links, the trash, names that must not reach the disk), the
// Destination header and the XML pieces of PROPFIND.
#include "common/paths.h"
#include "server/sharing/dav_access.h"
#include "server/sharing/dav_destination.h"
#include "server/sharing/dav_path_mapping.h"
#include "server/sharing/dav_xml.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "support/qt_gtest_print.h"
#include "support/temp_data_dir.h"

namespace {

ShareAclEntry entry(const char* principal, const char* type, const char* access)
{
    return ShareAclEntry{QLatin1String(principal), QLatin1String(type), QLatin1String(access)};
}

// A signed-in account with one group. The anonymous guest is made by DavIdentity::guestIdentity()
// instead, and the cases below treat it differently from a member of the guests group.
DavIdentity account(const char* name, const char* group) { return DavIdentity{QLatin1String(name), QLatin1String(group), false}; }

TEST(DavAccess, LevelsFromUserAndGroupEntries)
{
    // Alice matches both entries and must get "ro", so her own entry decides even where the
    // group's grants more. Bob matches just the group's and gets "rw".
    ShareConfig userWins;
    userWins.acl = {entry("alice", "user", "ro"), entry("kova_users", "group", "rw")};
    ShareConfig adminDenied;
    // An administrator has read and write by default, as the case without entries shows; a deny
    // for the group has to take that away.
    adminDenied.acl = {entry("kova_administrators", "group", "deny")};
    ShareConfig adminOwnEntry;
    // "Admin" here and "admin" in the identity differ in case on purpose: were the entry not
    // matched, the default would give read and write in place of read.
    adminOwnEntry.acl = {entry("Admin", "user", "ro")};
    ShareConfig empty;
    // Opening a share to guests gives read to the anonymous guest and to members of the guests
    // group, but nothing to an ordinary user without an entry.
    ShareConfig guestShare;
    guestShare.allowGuest = true;
    ShareConfig closedToGuests; // an entry for the guests group does not open it to the anonymous guest
    closedToGuests.acl = {entry("kova_guests", "group", "rw"), entry("guest", "user", "rw")};
    // The entry and Carol's group differ in the prefix and agree in the rest of the name, and the
    // entry must still apply.
    ShareConfig legacyGroupName;
    legacyGroupName.acl = {entry("lumo_family", "group", "rw")};
    // Both entries name the same user once case is ignored. The deny stands last, so taking the
    // first match would wrongly give read and write.
    ShareConfig userDenyAndRw;
    userDenyAndRw.acl = {entry("alice", "user", "rw"), entry("ALICE", "user", "deny")};

    struct Case {
        const char* what;
        // A reference, so the shares above must outlive the table; a temporary written into a row
        // would not be a substitute for a named share.
        const ShareConfig& share;
        DavIdentity identity;
        int level;
    } cases[] = {
        {"user entries win over groups", userWins, account("alice", "kova_users"), DavRead},
        {"group entry applies to the others", userWins, account("bob", "kova_users"), DavReadWrite},
        {"deny of the administrators group", adminDenied, account("admin", "kova_administrators"), DavNoAccess},
        {"administrator's own ro entry", adminOwnEntry, account("admin", "kova_administrators"), DavRead},
        {"administrator without entries", empty, account("admin", "kova_administrators"), DavReadWrite},
        {"plain user without entries", empty, account("bob", "kova_users"), DavNoAccess},
        {"guest on a guest share", guestShare, DavIdentity::guestIdentity(), DavRead},
        {"guests group member on a guest share", guestShare, account("visitor", "kova_guests"), DavRead},
        {"user on a guest share", guestShare, account("bob", "kova_users"), DavNoAccess},
        {"guest on a share closed to guests", closedToGuests, DavIdentity::guestIdentity(), DavNoAccess},
        {"guests member by its group entry", closedToGuests, account("visitor", "kova_guests"), DavReadWrite},
        {"legacy group prefix", legacyGroupName, account("carol", "kova_family"), DavReadWrite},
        {"a user deny among user entries", userDenyAndRw, account("alice", "kova_users"), DavNoAccess},
    };
    for (const Case& c : cases)
        EXPECT_EQ(davAccessLevel(c.share, c.identity), c.level) << c.what;
}

TEST(DavAccess, ProtocolsNameWebDav)
{
    // The list is split at commas, blanks around a name and its case do not matter, and an empty
    // part, as after "webdav,", does no harm.
    for (const char* protocols : {"webdav", "smb,webdav", " SMB , WebDAV ", "webdav,"}) {
        ShareConfig share;
        share.protocols = QLatin1String(protocols);
        EXPECT_TRUE(servesWebDav(share)) << protocols;
    }
    // A name must match whole: "webdav2" merely begins with the right one, and the blank inside
    // "web dav" is not trimmed away.
    for (const char* protocols : {"", "smb", "webdav2", "web dav"}) {
        ShareConfig share;
        share.protocols = QLatin1String(protocols);
        EXPECT_FALSE(servesWebDav(share)) << protocols;
    }
}

// Mapping is tested against real folders and links on disk, because whether a path leaves its
// share depends on where its links lead.
class DavMapping : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = storageRoot();
        // "public-old" begins with the same letters as "public", so a comparison of path prefixes
        // that forgets the separating slash would take it for a part of that share.
        for (const char* folder : {"public/docs", "public-old", "homes", "outside", ".trash/admin"})
            QDir().mkpath(root + QLatin1Char('/') + QLatin1String(folder));
        ShareConfig pub;
        pub.name = QStringLiteral("public");
        pub.path = root + QStringLiteral("/public");
        ShareConfig homes;
        homes.name = QStringLiteral("homes");
        homes.path = root + QStringLiteral("/homes");
        // Its tree includes the trash directly, so the trash has to be refused here without any
        // link being involved.
        ShareConfig whole; // a share of the storage root itself
        whole.name = QStringLiteral("all");
        whole.path = root;
        shares = {pub, homes, whole};
        // QFile::link takes what is pointed at first and the link's own name second. Two of the
        // links lead out of the share, one back into it and one to the trash.
        QFile::link(root + QStringLiteral("/outside"), root + QStringLiteral("/public/out"));
        QFile::link(root + QStringLiteral("/public-old"), root + QStringLiteral("/public/sibling"));
        QFile::link(root + QStringLiteral("/public/docs"), root + QStringLiteral("/public/in"));
        QFile::link(root + QStringLiteral("/.trash"), root + QStringLiteral("/public/bin"));
    }

    // Success and the error code come back as one string, so a table row needs a single expected
    // word. Callers that want the mapped fields pass a target; for the others a scratch one is
    // filled and dropped.
    QString map(const QString& path, const DavIdentity& identity, DavTarget* target = nullptr)
    {
        DavTarget scratch;
        QString error;
        if (!mapDavPath(path, shares, identity, root, target ? target : &scratch, &error))
            return error;
        return QStringLiteral("ok");
    }

    TempDataDir data;
    QString root;
    ShareList shares;
    // None of the fixture's shares has entries, which leaves an administrator read and write, so a
    // refusal in the table concerns the path and not the account's level.
    const DavIdentity admin = account("admin", "kova_administrators");
};

TEST_F(DavMapping, PathsAndTheirOutcome)
{
    const DavIdentity guest = DavIdentity::guestIdentity();
    struct Case {
        const char* path;
        const char* outcome;
    } cases[] = {
        {"/dav", "ok"},
        {"/dav/", "ok"},
        {"/dav//", "ok"},
        {"", "not_found"},
        {"/", "not_found"},
        {"/DAV/public", "not_found"},
        {"/davx/public", "not_found"},
        {"/dav/nosuch/a.txt", "not_found"},
        {"/dav/PUBLIC/a.txt", "ok"},
        // Dots inside a name are the name's; only a part that is "." or ".." is refused.
        {"/dav/public/a..b.txt", "ok"},
        {"/dav/public/..double", "ok"},
        {"/dav/public/.../x", "ok"},
        {"/dav/public/../homes", "unsafe_path"},
        {"/dav/public/./a.txt", "unsafe_path"},
        {"/dav/public/a:b", "unsafe_path"},
        {"/dav/public/docs/new/deeper", "ok"},
        {"/dav/public/in/x.txt", "ok"},           // a link that stays in the share
        {"/dav/public/out", "path_escape"},        // a link out of it
        {"/dav/public/out/new.txt", "path_escape"}, // also for what does not exist yet
        {"/dav/public/sibling/x", "path_escape"},  // "public-old" is not inside "public"
        {"/dav/public/bin/admin", "forbidden"},    // the trash, through a link
        {"/dav/all/.trash", "forbidden"},
        {"/dav/all/.trash/admin/x", "forbidden"},
        {"/dav/all/public/docs", "ok"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(map(QString::fromUtf8(c.path), admin), QLatin1String(c.outcome)) << c.path;
    // Kept out of the table, whose plain C strings would end at the NUL. The length of 15 carries
    // the text past it; without it the path would be the harmless "/dav/public/a".
    EXPECT_EQ(map(QString::fromUtf8("/dav/public/a\0b", 15), admin), QStringLiteral("unsafe_path"));
    // The share exists, so the guest hears "forbidden", not the "not_found" of an unknown name.
    EXPECT_EQ(map(QStringLiteral("/dav/homes"), guest), QStringLiteral("forbidden"));
}

TEST_F(DavMapping, TargetFields)
{
    // One target serves all the calls below, so each mapping must also reset what the one before
    // it set: isShareRoot is true after the first and must be false again later.
    DavTarget target;
    ASSERT_EQ(map(QStringLiteral("/dav/PUBLIC/"), admin, &target), QStringLiteral("ok"));
    EXPECT_TRUE(target.isShareRoot);
    // The share's configured spelling replaces the request's "PUBLIC" in both the href and the
    // local path.
    EXPECT_EQ(target.href, QStringLiteral("/dav/public/"));
    EXPECT_EQ(target.localPath, root + QStringLiteral("/public"));

    ASSERT_EQ(map(QStringLiteral("/dav/public/docs"), admin, &target), QStringLiteral("ok"));
    EXPECT_EQ(target.href, QStringLiteral("/dav/public/docs/")); // an existing folder
    // This folder does not exist, so the closing slash is kept from the request; for "docs" above
    // it was added because the folder is on disk.
    ASSERT_EQ(map(QStringLiteral("/dav/public/new dir/"), admin, &target), QStringLiteral("ok"));
    EXPECT_EQ(target.href, QStringLiteral("/dav/public/new%20dir/")); // encoded whole, as children are
    ASSERT_EQ(map(QStringLiteral("/dav/public/a b&c.txt"), admin, &target), QStringLiteral("ok"));
    EXPECT_EQ(target.href, QStringLiteral("/dav/public/a%20b%26c.txt"));
    // The mapping receives a path already decoded, so "%", "#" and "?" are characters of the names
    // and must be encoded again in the href. U+4E2D becomes its three UTF-8 bytes, while the
    // slashes between parts stay as they are.
    ASSERT_EQ(map(QStringLiteral("/dav/public/100%/2024#1/q?m \u4e2d"), admin, &target), QStringLiteral("ok"));
    EXPECT_EQ(target.href, QStringLiteral("/dav/public/100%25/2024%231/q%3Fm%20%E4%B8%AD"));
    EXPECT_FALSE(target.isShareRoot);

    // An account's "homes" is its own folder, made on first use.
    ASSERT_EQ(map(QStringLiteral("/dav/homes/notes.txt"), account("Alice", "kova_users"), &target), QStringLiteral("ok"));
    EXPECT_EQ(target.localPath, root + QStringLiteral("/homes/Alice/notes.txt"));
    // Mapping has a side effect here: the fixture made just "homes", so the account's folder comes
    // from the call itself.
    EXPECT_TRUE(QFileInfo(root + QStringLiteral("/homes/Alice")).isDir());

    ASSERT_EQ(map(QStringLiteral("/dav"), admin, &target), QStringLiteral("ok"));
    EXPECT_TRUE(target.isDavRoot);
    EXPECT_EQ(target.href, QStringLiteral("/dav/"));
}

TEST(DavDestination, FormsOfTheHeader)
{
    // An absolute URL loses its scheme and host whatever they are. The query and fragment are cut
    // before decoding, so "%23" and "%3F" survive as "#" and "?" in a name, while a bare
    // "?x=1#frag" is dropped.
    struct Case {
        const char* header;
        const char* path;
    } cases[] = {
        {"http://other-host:9999/dav/public/b.txt", "/dav/public/b.txt"},
        {"https://example.com/dav/public/a%20b.txt", "/dav/public/a b.txt"},
        {"HTTP://EXAMPLE.COM/dav/x", "/dav/x"},
        {"/dav/public/c%26d.txt", "/dav/public/c&d.txt"},
        {"/dav/public/%E4%B8%AD.txt", "/dav/public/中.txt"},
        {"/dav/public/100%25.txt", "/dav/public/100%.txt"}, // decoded once, not twice
        {"/dav/public/%2525.txt", "/dav/public/%25.txt"},
        {"/dav/public/a b.txt", "/dav/public/a b.txt"},
        {"http://[::1]:7005/dav/public/v6", "/dav/public/v6"},
        {"relative/path", "relative/path"},
        {"http://nas/dav/public/2024%231/q%3Fm.txt", "/dav/public/2024#1/q?m.txt"},
        {"/dav/public/a.txt?x=1#frag", "/dav/public/a.txt"},
        {"http://nas", ""},
    };
    // The function extracts and does not judge: a relative path comes back unchanged, and a URL
    // without a path gives an empty string, which the mapping above answers with "not_found".
    for (const Case& c : cases)
        EXPECT_EQ(davDestinationPath(QString::fromUtf8(c.header)), QString::fromUtf8(c.path)) << c.header;
}

TEST(DavXml, EscapesHrefsAndElements)
{
    // The order of replacement matters: if "&" were replaced after "<", the "&lt;" just written
    // would turn into "&amp;lt;".
    EXPECT_EQ(xmlEscape(QStringLiteral("a&<b>\"c'")), QStringLiteral("a&amp;&lt;b&gt;&quot;c&apos;"));
    EXPECT_EQ(davChildHref(QStringLiteral("/dav/public/docs/"), QStringLiteral("a b&c.txt"), false),
              QStringLiteral("/dav/public/docs/a%20b%26c.txt"));
    // The parent lacks its closing slash here and had it in the case above; exactly one must stand
    // between parent and child either way. The last argument marks a folder, which gets a slash at
    // the end.
    EXPECT_EQ(davChildHref(QStringLiteral("/dav/public/docs"), QStringLiteral("中"), true),
              QStringLiteral("/dav/public/docs/%E4%B8%AD/"));
    EXPECT_EQ(davChildHref(QStringLiteral("/dav/x/"), QStringLiteral("~a-b_c.d%"), false), QStringLiteral("/dav/x/~a-b_c.d%25"));

    DavItemFacts file;
    file.name = QStringLiteral("a&b.txt");
    file.size = 5;
    file.modified = 1714552200; // 2024-05-01 08:30:00 UTC
    file.created = 1714552200;
    file.contentType = QStringLiteral("text/plain");
    // The href goes in already encoded and keeps its "%26", while the raw name is escaped for XML
    // to "&amp;". The same timestamp is written in two forms, an HTTP date for the modification
    // and an ISO 8601 one for the creation.
    EXPECT_EQ(itemResponseXml(QStringLiteral("/dav/p/a%26b.txt"), file),
              QByteArray("<D:response><D:href>/dav/p/a%26b.txt</D:href><D:propstat><D:prop>"
                         "<D:displayname>a&amp;b.txt</D:displayname>"
                         "<D:getlastmodified>Wed, 01 May 2024 08:30:00 GMT</D:getlastmodified>"
                         "<D:resourcetype/><D:getcontentlength>5</D:getcontentlength>"
                         "<D:getcontenttype>text/plain</D:getcontenttype>"
                         "<D:creationdate>2024-05-01T08:30:00Z</D:creationdate>"
                         "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"));
    // Copied with size and content type still filled in, so their absence from the XML below is
    // due to isFolder and not to empty fields.
    DavItemFacts folder = file;
    folder.isFolder = true;
    // With no name to show, the display name falls back to the href.
    folder.name.clear();
    const QByteArray xml = itemResponseXml(QStringLiteral("/dav/p/"), folder);
    EXPECT_TRUE(xml.contains("<D:displayname>/dav/p/</D:displayname>"));
    EXPECT_TRUE(xml.contains("<D:resourcetype><D:collection/></D:resourcetype>"));
    EXPECT_FALSE(xml.contains("getcontentlength"));
    EXPECT_FALSE(xml.contains("getcontenttype"));
}

TEST(DavXml, ContentTypesAndMissingBirthTime)
{
    TempDataDir data;
    const QString folder = storageRoot();
    QDir().mkpath(folder);
    QFile text(folder + QStringLiteral("/notes.txt"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("hello");
    // Closing writes out what QFile still buffers; the size and content checks further down read
    // the file from disk.
    text.close();
    QFile odd(folder + QStringLiteral("/blob"));
    ASSERT_TRUE(odd.open(QIODevice::WriteOnly));
    // The explicit length is needed because the first byte is NUL: without it the array would be
    // empty, and so would the file.
    odd.write(QByteArray("\x00\x01\x02\xff", 4));
    odd.close();
    EXPECT_EQ(davContentType(folder + QStringLiteral("/notes.txt")), QStringLiteral("text/plain"));
    EXPECT_EQ(davContentType(folder + QStringLiteral("/blob")), QStringLiteral("application/octet-stream"));
    // A suffix the database does not know leaves the content to decide, file by file.
    QFile png(folder + QStringLiteral("/picture.zzq"));
    ASSERT_TRUE(png.open(QIODevice::WriteOnly));
    png.write(QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    png.close();
    QFile other(folder + QStringLiteral("/other.zzq"));
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write(QByteArray("\x00\x01\x02\xff", 4));
    other.close();
    // Two files with the same unknown suffix are asked about in turn. If the answer were
    // remembered by suffix, the second would come back as "image/png" too.
    EXPECT_EQ(davContentType(folder + QStringLiteral("/picture.zzq")), QStringLiteral("image/png"));
    EXPECT_EQ(davContentType(folder + QStringLiteral("/other.zzq")), QStringLiteral("application/octet-stream"));
    // No such file was made, so the suffix alone has to decide, whatever its case.
    EXPECT_EQ(davContentType(folder + QStringLiteral("/second.TXT")), QStringLiteral("text/plain"));
    DavItemFacts facts;
    ASSERT_TRUE(readDavItemFacts(folder + QStringLiteral("/notes.txt"), &facts));
    EXPECT_EQ(facts.size, 5);
    // Checked just for being set: the time depends on when the test runs, and not every file
    // system keeps a birth time.
    EXPECT_GT(facts.created, 0);
    // An item that is gone is reported through the return value, so callers must check it before
    // they use the facts.
    EXPECT_FALSE(readDavItemFacts(folder + QStringLiteral("/missing"), &facts));
}

} // namespace
