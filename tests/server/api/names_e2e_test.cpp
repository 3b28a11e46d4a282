// Names against the real kova-service: an old file name holding a control character comes back
// from the trash byte for byte, and share, member, group and album names refuse what file names
// refuse, so the WebDAV root stays readable for everyone.
#include "stream_e2e_support.h"

#include <QJsonArray>
#include <QXmlStreamReader>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/file_bytes.h"

using namespace streamtest;
using servicetest::Reply;

namespace {

// Drives a running kova-service through its JSON API and its WebDAV port, then compares the
// replies with the bytes that really lie on disk. The tests on the fixture share one service, one
// administrator token and one member account, so what one of them leaves behind is seen by the
// next. Raw file helpers go around the service to plant and look up names by their exact bytes.
// The last test runs a service of its own, because it compares the stored files and restarts the
// process.
const QString kMember = QStringLiteral("mara");
const QString kMemberPassword = QStringLiteral("pw-mara-1");

// The credentials are joined as UTF-8 before Base64, and the line brings its own CRLF, so further
// header lines can be appended directly. A user name holding a colon would not work, since Basic
// splits at the first one.
QByteArray basicAuth(const QString& user, const QString& password)
{
    return "Authorization: Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64() + "\r\n";
}

// Puts a name into a trace readably: "l\nf.txt" becomes "6c 0a 66 2e 74 78 74" instead of breaking
// the line.
QByteArray hexOf(const QByteArray& bytes) { return bytes.toHex(' '); }

// Uses lstat, so a symbolic link counts as present even when its target is gone. Any failure reads
// as absent, a folder that cannot be searched included.
bool present(const QByteArray& path)
{
    struct stat info;
    return ::lstat(path.constData(), &info) == 0;
}

// Takes the name as bytes, so no text conversion can change it. O_EXCL makes a name that already
// exists a failure, so a file left by an earlier round is reported and never overwritten.
bool writeRaw(const QByteArray& path, const QByteArray& content)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0)
        return false;
    // A short write counts as failure just as an error (-1) does; the descriptor is closed in both
    // cases, but the file stays.
    const bool written = ::write(fd, content.constData(), size_t(content.size())) == content.size();
    ::close(fd);
    return written;
}

class NamesE2ETest : public AdminServiceSuite {
protected:
    static void SetUpTestSuite()
    {
        // Has to come first: the request below needs the inherited service_ and token_.
        AdminServiceSuite::SetUpTestSuite();
        const Reply made = service_->post(QStringLiteral("/api/users"),
                                          {{"username", kMember}, {"password", kMemberPassword}}, token_);
        ASSERT_EQ(made.status, 200) << made.body.toStdString();
    }

    // Sends one request without a body on a connection of its own. `target` must already be
    // percent-encoded, and `headers` must be whole lines each ending in CRLF, because
    // Content-Length follows them directly. A failed connect is recorded with EXPECT, as ASSERT
    // cannot be used in a function that returns a value, and the send is still tried.
    static httptest::Reply dav(const QByteArray& method, const QByteArray& target, const QByteArray& headers)
    {
        httptest::Client client;
        EXPECT_TRUE(client.connectTo(service_->webdavPort()));
        client.send(method + ' ' + target + " HTTP/1.1\r\nHost: nas\r\n" + headers + "Content-Length: 0\r\n\r\n");
        return readReply(client);
    }

    // The WebDAV root as `user` sees it answers 207 with XML that parses to its end.
    static void expectDavRootParses(const QString& user, const QString& password)
    {
        // Depth 1 asks for the root and its direct children, which is where share names appear.
        const httptest::Reply reply = dav("PROPFIND", "/dav/", basicAuth(user, password) + "Depth: 1\r\n");
        // ASSERT leaves this helper only; the calling test carries on with its next step.
        ASSERT_EQ(reply.status, 207) << user.toStdString();
        QXmlStreamReader xml(reply.body);
        int responses = 0;
        // atEnd() also turns true after a parse error, so the loop ends on broken XML too and
        // hasError() below has to tell the two apart. A raw U+0001, which XML 1.0 forbids, would
        // end it that way. name() is the local name, so the prefix given to "response" does not
        // matter.
        while (!xml.atEnd()) {
            if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("response"))
                ++responses;
        }
        EXPECT_FALSE(xml.hasError()) << user.toStdString() << ": " << xml.errorString().toStdString() << "\n"
                                     << reply.body.toStdString();
        // The root itself accounts for one response, so more than one means that at least one
        // child is listed; an empty but well-formed listing fails here.
        EXPECT_GT(responses, 1) << user.toStdString();
    }

    // The trash id of the entry naming `logicalPath`; empty when none does.
    static QString trashIdOf(const QString& logicalPath)
    {
        // Fetches the listing anew on each call and returns the first match by exact path. Two
        // entries with the same path could not be told apart, so callers must leave none behind. A
        // reply without "items" gives an empty array and thus an empty id.
        const Reply listed = service_->get(QStringLiteral("/api/trash"), token_);
        for (const QJsonValue& item : listed.json().value(QStringLiteral("items")).toArray()) {
            if (item.toObject().value(QStringLiteral("path")).toString() == logicalPath)
                return item.toObject().value(QStringLiteral("id")).toString();
        }
        return QString();
    }
};

// Names made in the shell before new names were refused: deleted through the API or WebDAV, each
// comes back by restore under the exact bytes it had, and leaves nothing in the trash.
TEST_F(NamesE2ETest, OldNamesWithControlCharactersComeBackFromTheTrash)
{
    struct Case {
        QByteArray name;
        bool overDav;
    };
    // Each name runs once over the API and once over WebDAV. A \x escape swallows every hex digit
    // that follows it, so \x01 has to stand before a character such as the dot, and \x7f at the
    // end of the literal.
    const Case cases[] = {
        {"ctl\x01.txt", false}, {"l\nf.txt", false}, {"del\x7f", false}, {"tab\tend.txt", false},
        {"ctl\x01.txt", true},  {"l\nf.txt", true},  {"del\x7f", true},  {"tab\tend.txt", true},
    };
    // The qualified call is needed: inside its own initializer the new variable `home` already
    // hides the inherited function.
    const QByteArray home = QFile::encodeName(NamesE2ETest::home());
    // Ends in a slash, so a trash id can be appended to it directly.
    const QByteArray trash = QFile::encodeName(storageRootOf(*service_) + QStringLiteral("/.trash/admin/"));
    for (const Case& c : cases) {
        SCOPED_TRACE(hexOf(c.name).toStdString() + (c.overDav ? " over WebDAV" : " over the API"));
        const QByteArray path = home + '/' + c.name;
        // The name is part of the content, so a restore that mixed up two different names would
        // show in the bytes.
        const QByteArray content = "bytes of " + c.name;
        ASSERT_TRUE(writeRaw(path, content));
        const QString logical = QStringLiteral("/home/") + QString::fromUtf8(c.name);
        if (c.overDav) {
            // The API's "/home/" is reached as "/dav/homes/" here. Percent-encoding turns
            // "l\nf.txt" into "l%0Af.txt"; a raw newline would break the request line.
            const httptest::Reply deleted = dav("DELETE", "/dav/homes/" + c.name.toPercentEncoding(),
                                                basicAuth(QStringLiteral("admin"), QStringLiteral("maple735")));
            ASSERT_TRUE(deleted.status == 200 || deleted.status == 204) << deleted.status << ' ' << deleted.body.toStdString();
        } else {
            const Reply deleted = service_->post(QStringLiteral("/api/files/delete"), {{"path", logical}}, token_);
            ASSERT_EQ(deleted.status, 200) << deleted.body.toStdString();
        }
        // Without this check a file that was never moved would pass the content comparison after
        // the restore.
        ASSERT_FALSE(present(path));
        const QString id = trashIdOf(logical);
        ASSERT_FALSE(id.isEmpty());

        const Reply restored = service_->post(QStringLiteral("/api/trash/restore"), {{"ids", QJsonArray{id}}}, token_);
        ASSERT_EQ(restored.status, 200) << restored.body.toStdString();
        // The reply carries separate lists of restored and failed ids, so both are checked besides
        // the status: this id, and nothing else, has to be in the first.
        EXPECT_EQ(restored.json().value(QStringLiteral("restored")).toArray(), QJsonArray{id}) << restored.body.toStdString();
        EXPECT_TRUE(restored.json().value(QStringLiteral("failed")).toArray().isEmpty()) << restored.body.toStdString();
        EXPECT_EQ(readFileOrMissing(QFile::decodeName(path)), content);
        EXPECT_FALSE(present(trash + id.toUtf8()));
        EXPECT_TRUE(trashIdOf(logical).isEmpty());
        // Removed directly on disk, so no new trash entry arises. The WebDAV round uses the same
        // names again, and writeRaw would fail on a file still lying there.
        ASSERT_EQ(::unlink(path.constData()), 0);
    }
}

// Every character a new file name may not hold (C0 controls, DEL, noncharacters) and the C1
// controls, at the end of the name or inside it, is refused in a new share, member, group or
// album name with the file rule's code; nothing is made, and the WebDAV root parses for the
// administrator and the member after every attempt.
TEST_F(NamesE2ETest, NamesRefuseWhatFileNamesRefuse)
{
    // The larger values are the ends of the range U+FDD0 to U+FDEF and the last two code points of
    // planes 0, 1 and 16. With the 31 controls added below this makes 43 codes; U+0000 is not
    // among them.
    QVector<char32_t> codes = {0x7F, 0x80, 0x85, 0x9F, 0xFDD0, 0xFDEF, 0xFFFE, 0xFFFF, 0x1FFFE, 0x1FFFF, 0x10FFFE, 0x10FFFF};
    for (char32_t code = 0x01; code < 0x20; ++code)
        codes.append(code);
    // The shares and the site below point at this folder, so it exists before the first attempt.
    QDir().mkpath(storageRootOf(*service_) + QStringLiteral("/wide"));
    const quint16 sitePort = freeTcpPort();
    // The snapshots must be taken before the first attempt and after the suite has made its
    // member, since they are compared byte for byte once the loops are done.
    const QByteArray lumoBefore = readFileBytes(service_->dataDir() + QStringLiteral("/lumo.json"));
    const QByteArray sharesBefore = readFileBytes(service_->dataDir() + QStringLiteral("/shares.json"));
    const QByteArray usersBefore = readFileBytes(service_->dataDir() + QStringLiteral("/users.json"));
    for (const char32_t code : codes) {
        for (const bool atEnd : {true, false}) {
            // fromUcs4 gives a surrogate pair for codes above U+FFFF: U+1FFFE becomes D83F DFFE. A
            // check that looks at single UTF-16 units would see only two ordinary halves.
            const QString character = QString::fromUcs4(&code, 1);
            // For stem "s" and U+0009 this gives "s\t" at the end and "s\tx" inside. The end
            // matters because Qt counts characters such as U+0009 and U+0085 as white space, so a
            // trim ahead of the check would drop them and let the name through.
            const auto named = [&](const char* stem) {
                return atEnd ? QLatin1String(stem) + character : QLatin1String(stem) + character + QStringLiteral("x");
            };
            // `method` defaults to POST, so only the site row names another. The "share list" row
            // leaves its body empty because the loop builds that request itself.
            struct Attempt {
                const char* what;
                QString path;
                QJsonObject body;
                QByteArray method = "POST";
            };
            const QJsonObject site{{"id", "blog"}, {"port", int(sitePort)}, {"root", "wide"}, {"name", named("w")}};
            // In each row with a body, the value from named() is the part meant to be refused; the
            // sign-in, for one, carries the right password. A new kind of name joins the test by
            // one more row.
            const Attempt attempts[] = {
                {"share", QStringLiteral("/api/shares"), {{"name", named("s")}, {"storagePath", "wide"}, {"protocols", "webdav"}}},
                {"share list", QStringLiteral("/api/shares"), {}},
                {"member", QStringLiteral("/api/users"), {{"username", named("z")}, {"password", "pw"}}},
                {"group", QStringLiteral("/api/groups"), {{"id", named("g")}}},
                {"album", QStringLiteral("/api/photos/collections"), {{"id", "trip"}, {"rev", 0}, {"name", named("a")}}},
                {"device", QStringLiteral("/api/auth/login"),
                 {{"username", "admin"}, {"password", "maple735"}, {"terminalName", named("d")}}},
                {"site", QStringLiteral("/api/http-sites"), {{"items", QJsonArray{site}}}, "PUT"},
            };
            for (const Attempt& attempt : attempts) {
                // The code is padded to at least four hex digits, so the trace says U+0001 or
                // U+10fffe.
                SCOPED_TRACE(QStringLiteral("%1 with U+%2%3")
                                 .arg(QLatin1String(attempt.what))
                                 .arg(uint(code), 4, 16, QLatin1Char('0'))
                                 .arg(atEnd ? QStringLiteral(" at the end") : QString())
                                 .toStdString());
                Reply reply;
                if (QLatin1String(attempt.what) == QLatin1String("share list")) {
                    // The whole list sent again with one new share.
                    QJsonArray items = service_->get(QStringLiteral("/api/shares"), token_).json().value(QStringLiteral("items")).toArray();
                    // The list is fetched afresh and only extended, so the existing shares stay in
                    // the request and the added name is its one new element.
                    items.append(QJsonObject{{"name", named("t")}, {"storagePath", "wide"}, {"protocols", "webdav"}});
                    reply = service_->request("PUT", attempt.path,
                                              QJsonDocument(QJsonObject{{"items", items}}).toJson(QJsonDocument::Compact), token_);
                } else {
                    reply = service_->request(attempt.method, attempt.path,
                                              QJsonDocument(attempt.body).toJson(QJsonDocument::Compact), token_);
                }
                // EXPECT lets the remaining codes run after a failure, with the trace naming the
                // kind, the character and its place.
                EXPECT_EQ(reply.status, 400) << reply.body.toStdString();
                EXPECT_EQ(reply.text("error"), QStringLiteral("unsafe_path")) << reply.body.toStdString();
                // Checked after each attempt rather than once at the end, so a listing that breaks
                // is tied to the name that broke it.
                expectDavRootParses(QStringLiteral("admin"), QStringLiteral("maple735"));
                expectDavRootParses(kMember, kMemberPassword);
            }
        }
    }
    // Comparing whole files means that no attempt may even rewrite them with different formatting,
    // let alone add an entry.
    EXPECT_EQ(readFileBytes(service_->dataDir() + QStringLiteral("/shares.json")), sharesBefore);
    EXPECT_EQ(readFileBytes(service_->dataDir() + QStringLiteral("/users.json")), usersBefore);
    EXPECT_EQ(readFileBytes(service_->dataDir() + QStringLiteral("/lumo.json")), lumoBefore);
    // The shared service must hold no album at this point, so a test that stores one, like the
    // "long" album below, belongs after this one.
    EXPECT_TRUE(service_->get(QStringLiteral("/api/photos/collections"), token_).json().value(QStringLiteral("items")).toArray().isEmpty());
    // The same names without the character are taken.
    const Reply plain = service_->post(QStringLiteral("/api/shares"),
                                       {{"name", "s"}, {"storagePath", "wide"}, {"protocols", "webdav"}}, token_);
    EXPECT_EQ(plain.status, 200) << plain.body.toStdString();
    // Same id and rev as the refused attempts, now with a name that has a plain space inside,
    // which is taken.
    const Reply album = service_->post(QStringLiteral("/api/photos/collections"), {{"id", "trip"}, {"rev", 0}, {"name", "a b"}}, token_);
    EXPECT_EQ(album.status, 200) << album.body.toStdString();
    expectDavRootParses(kMember, kMemberPassword);
}

// An album name of 33 characters is too long, and says so; 32 are taken.
TEST_F(NamesE2ETest, AnAlbumNameOverItsBoundIsTooLong)
{
    // All three requests use the id "long", and only the last one, with 32 characters, is expected
    // to be stored.
    const QString path = QStringLiteral("/api/photos/collections");
    const Reply longer = service_->post(path, {{"id", "long"}, {"rev", 0}, {"name", QString(33, QLatin1Char('n'))}}, token_);
    EXPECT_EQ(longer.status, 400);
    EXPECT_EQ(longer.text("error"), QStringLiteral("name_too_long"));
    // A name of one space falls under a different code than a name that is too long; only the code
    // is checked here, not the status.
    const Reply empty = service_->post(path, {{"id", "long"}, {"rev", 0}, {"name", " "}}, token_);
    EXPECT_EQ(empty.text("error"), QStringLiteral("invalid_name"));
    const Reply fits = service_->post(path, {{"id", "long"}, {"rev", 0}, {"name", QString(32, QLatin1Char('n'))}}, token_);
    EXPECT_EQ(fits.status, 200) << fits.body.toStdString();
}

// A member is one account under every spelling that signs him in: a device he signed in from
// under the other composition of his accents (NFC or NFD), once revoked, goes when he is deleted,
// and the member made again under his name signs in from the page at once. Both ways round.
TEST_F(NamesE2ETest, AMemberMadeAgainSignsInWhateverSpellingHisDeviceHad)
{
    // The accented letter is U+00E9 here, and below it is "e" followed by U+0301, so the two names
    // take 4 and 5 bytes in UTF-8 and differ in any plain comparison.
    const QString composed = QString::fromUtf8("Zo\xc3\xa9");   // NFC
    const QString decomposed = QString::fromUtf8("Zoe\xcc\x81"); // NFD
    // Guards the constants: if they were not two spellings of one name, the rest would prove
    // nothing.
    ASSERT_EQ(composed.normalized(QString::NormalizationForm_D), decomposed);
    // `stored` is the spelling the account is made and deleted under, `typed` the one used at
    // sign-in.
    struct Case {
        QString stored;
        QString typed;
    };
    const Case cases[] = {{composed, decomposed}, {decomposed, composed}};
    const QString password = QStringLiteral("pw-zoe-1");
    for (const Case& c : cases) {
        SCOPED_TRACE(hexOf(c.stored.toUtf8()).toStdString() + " typed as " + hexOf(c.typed.toUtf8()).toStdString());
        // ASSERT inside the lambda returns from the lambda only, so a failed creation does not
        // stop the round; the sign-in that follows each call then fails as well.
        const auto create = [&] {
            const Reply made = service_->post(QStringLiteral("/api/users"), {{"username", c.stored}, {"password", password}}, token_);
            ASSERT_EQ(made.status, 200) << made.body.toStdString();
        };
        // Sent without a token and with the same device name each time, so a later sign-in meets
        // the device made by the first.
        const auto signIn = [&] {
            return service_->post(QStringLiteral("/api/auth/login"),
                                  {{"username", c.typed}, {"password", password}, {"terminalName", "zoe-laptop"}});
        };
        create();
        const Reply first = signIn();
        ASSERT_EQ(first.status, 200) << first.body.toStdString();
        const QString device = QStringLiteral("/api/terminals/") + first.text("terminalId");
        ASSERT_EQ(service_->request("POST", device, "{\"action\":\"revoke\"}", token_).status, 200);
        // The revoked device must really block the sign-in; otherwise the success after the
        // account is made again would say nothing.
        ASSERT_EQ(signIn().text("error"), QStringLiteral("terminal_revoked"));

        // Deletes by the stored spelling, while the device came from a sign-in under the other.
        // The same body serves again at the end of the round.
        const QByteArray gone = QJsonDocument(QJsonObject{{"username", c.stored}}).toJson(QJsonDocument::Compact);
        ASSERT_EQ(service_->request("DELETE", QStringLiteral("/api/users"), gone, token_).status, 200);
        // The old device id must be gone from the list before the account is made again.
        for (const QJsonValue& item : service_->get(QStringLiteral("/api/terminals"), token_).json().value(QStringLiteral("items")).toArray())
            EXPECT_NE(item.toObject().value(QStringLiteral("id")).toString(), first.text("terminalId"));
        create();
        const Reply again = signIn();
        EXPECT_EQ(again.status, 200) << again.body.toStdString();
        // A new id shows that the sign-in got a fresh device and not the revoked one brought back.
        EXPECT_NE(again.text("terminalId"), first.text("terminalId"));
        // Clears the account, because the second round makes the same member under the other
        // spelling.
        ASSERT_EQ(service_->request("DELETE", QStringLiteral("/api/users"), gone, token_).status, 200);
    }
}

// Texts a caller gives in JSON must be Unicode: a lone surrogate in any member, or as a member's
// name, of a settings change, a member's record or a share is refused with 400 before anything
// is read, nothing is saved, and the service starts again as before. A path may carry the kept
// byte of a name that is not UTF-8 (U+DC80..U+DCFF), the way listings give such names, but no
// other lone surrogate.
TEST(CallerTextsE2ETest, TextsThatAreNotUnicodeAreRefusedWhereverTheyStand)
{
    servicetest::ServiceRun service;
    ASSERT_TRUE(service.start()) << service.output().toStdString();
    const QString admin = service.login(QStringLiteral("admin"), QStringLiteral("maple735"));
    ASSERT_FALSE(admin.isEmpty());
    QDir().mkpath(storageRootOf(service) + QStringLiteral("/wide"));
    const QStringList files = {QStringLiteral("/lumo.json"), QStringLiteral("/users.json"), QStringLiteral("/shares.json"),
                               QStringLiteral("/groups.json")};
    // Joins the four files in a fixed order, so one comparison notices a changed byte in any of
    // them. The first snapshot comes after the administrator's sign-in, which keeps that sign-in
    // out of the difference.
    const auto stored = [&] {
        QByteArray all;
        for (const QString& file : files)
            all += readFileOrMissing(service.dataDir() + file);
        return all;
    };
    const QByteArray before = stored();
    struct Case {
        const char* method;
        const char* path;
        QByteArray body;
    };
    const Case cases[] = {
        {"PATCH", "/api/settings", R"({"serverName":"caf\udce9 nas"})"},
        {"PATCH", "/api/settings", R"({"serverName":"nas \ud83d"})"},
        {"PATCH", "/api/settings", R"({"serverName":"\ude00 nas"})"},
        {"PATCH", "/api/settings", R"({"smb":{"workgroup":"WORK\udce9"}})"},
        {"PATCH", "/api/settings", R"({"tls":{"commonName":"nas\udce9.lan"}})"},
        {"PATCH", "/api/settings", R"({"duckdns":{"token":"t\udce9"}})"},
        {"PATCH", "/api/settings", R"({"updates":{"channel":"st\udce9ble"}})"},
        {"PATCH", "/api/settings", R"({"processPriority":"normal\udce9"})"},
        {"PATCH", "/api/settings", R"({"storageRoot":"/srv/nas\ud800"})"},
        {"PATCH", "/api/settings", R"({"serverName":"nas","caf\udce9":1})"},
        {"PUT", "/api/settings", R"({"serverName":"caf\udce9 nas"})"},
        {"POST", "/api/users", R"({"username":"caf\udce9","password":"pw"})"},
        {"POST", "/api/users", R"({"username":"cafe","password":"p\udce9w"})"},
        {"POST", "/api/users", R"({"username":"cafe","password":"pw","group":"kova_users\udce9"})"},
        {"PATCH", "/api/users", R"({"username":"admin","password":"new\udce9"})"},
        {"PATCH", "/api/users", R"({"username":"adm\udce9in","enabled":false})"},
        {"POST", "/api/groups", R"({"id":"kids","description":"k\udce9ds"})"},
        {"POST", "/api/shares", R"({"name":"caf\udce9","storagePath":"wide","protocols":"webdav"})"},
        {"POST", "/api/shares", R"({"name":"wide","storagePath":"wide","protocols":"webdav\udce9"})"},
        {"POST", "/api/shares", R"({"name":"wide","storagePath":"wi\ud800de","protocols":"webdav"})"},
        {"POST", "/api/shares", R"({"name":"wide","storagePath":"wide","acl":[{"principal":"kova_users\udce9","access":"rw"}]})"},
        {"POST", "/api/shares", R"({"name":"wide","storagePath":"wide","acl":[{"principal":"kova_users","access":"r\udce9"}]})"},
        {"PUT", "/api/shares", R"({"items":[{"name":"caf\udce9","storagePath":"wide"}]})"},
        {"PATCH", "/api/shares", R"({"name":"public","acl":[{"principal":"kova_us\udce9ers"}]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + ' ' + c.path + ' ' + c.body.toStdString());
        const Reply reply = service.request(c.method, QLatin1String(c.path), c.body, admin);
        EXPECT_EQ(reply.status, 400) << reply.body.toStdString();
        EXPECT_EQ(reply.text("error"), QStringLiteral("invalid_json")) << reply.body.toStdString();
    }
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(service.login(QStringLiteral("admin"), QStringLiteral("maple735")).isEmpty(), false);

    // A surrogate pair is one character, and a kept byte names a file that is not UTF-8.
    const Reply paired = service.request("PATCH", QStringLiteral("/api/settings"), R"({"serverName":"nas \ud83d\ude00"})", admin);
    EXPECT_EQ(paired.status, 200) << paired.body.toStdString();
    // The byte E9 followed by a dot is not valid UTF-8, so the file is planted by its raw name.
    ASSERT_TRUE(writeRaw(QFile::encodeName(homeOf(service, QStringLiteral("admin"))) + "/caf\xe9.txt", "old"));
    // A kept byte is written as U+DC00 plus its value: E9 becomes U+DCE9.
    const Reply kept = service.request("POST", QStringLiteral("/api/files/rename"),
                                       R"({"from":"/home/caf\udce9.txt","to":"/home/caf\udce9 2.txt"})", admin);
    EXPECT_EQ(kept.status, 200) << kept.body.toStdString();
    // The new name must hold the single byte E9 again, not the three bytes ED B3 A9 that encoding
    // U+DCE9 like an ordinary character would give.
    EXPECT_TRUE(present(QFile::encodeName(homeOf(service, QStringLiteral("admin"))) + "/caf\xe9 2.txt"));

    ASSERT_TRUE(service.restartAsIs()) << service.output().toStdString();
    EXPECT_EQ(service.get(QStringLiteral("/api/health")).status, 200);
    // A fresh sign-in after the restart shows that the administrator's account was loaded again.
    EXPECT_FALSE(service.login(QStringLiteral("admin"), QStringLiteral("maple735")).isEmpty());
}

} // namespace
