/*
 * Checks how the server's settings are read from lumo.json, saved, repaired after damage and
 * shared between threads. Tests that touch the disk first make a DataDirFixture, plant or omit
 * lumo.json in its directory, call load or save, and then look at the resulting object, the bytes
 * on disk and the log text. Tests of the accessors skip the disk and pass small JSON literals
 * straight in. The last Config tests work on the process-wide object behind Config::root(), so
 * they put an empty object back when done, for whatever test runs next in the same process.
 */
#include "common/config.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "support/app_test_support.h"

namespace {

// Bytes that do not parse, or whose top level is not an object, come back as an empty object
// instead of an error, so a comparison with a non-empty object also proves that the file was well
// formed.
QJsonObject jsonFile(const QString& path) { return QJsonDocument::fromJson(readFileBytes(path)).object(); }

// A typo in a literal gives an empty object and no failure here, which a test would then treat
// like "{}".
QJsonObject parse(const char* json) { return QJsonDocument::fromJson(QByteArray(json)).object(); }

QStringList keptAside(const DataDirFixture& data)
{
    // Folders have to be listed as well as files, because one test puts a directory where
    // lumo.json should be and expects to find it under the kept-aside name.
    return QDir(data.dir()).entryList({QStringLiteral("lumo.json.bad-*")}, QDir::AllEntries | QDir::System);
}

} // namespace

// Keeps three copies of the defaults equal: the ones in code, the one compiled in as a Qt
// resource, and the JSON in the source tree. A default changed in one place only fails here.
TEST(ConfigDefaults, BuiltInResourceAndFileAreIdenticalAndHaveNoAutostart)
{
    const QJsonObject builtin = Config::builtinDefaults();
    const QJsonObject resource = jsonFile(QStringLiteral(":/config/kova.default.json"));
    const QJsonObject file = jsonFile(QStringLiteral(KOVA_SOURCE_DIR "/server/config/kova.default.json"));
    // Without this, an empty built-in object and a missing resource would compare equal and the
    // test would pass on nothing.
    EXPECT_FALSE(resource.isEmpty());
    EXPECT_EQ(builtin, resource);
    EXPECT_EQ(builtin, file);
    EXPECT_EQ(Config::defaults(), builtin);
    // With no autostart section in the defaults, the services' own "enabled" members still decide
    // what starts, as the ConfigAutostart cases show.
    EXPECT_FALSE(builtin.contains(QStringLiteral("autostart")));
    EXPECT_EQ(builtin.value(QStringLiteral("updates")).toObject().value(QStringLiteral("manifestUrl")).toString(),
              Config::defaultManifestUrl());
}

TEST(ConfigLoad, MissingFileIsWrittenFromDefaults)
{
    DataDirFixture data;
    QJsonObject config;
    EXPECT_TRUE(Config::load(config));
    EXPECT_EQ(config, Config::defaults());
    const QByteArray written = readFileBytes(data.path(QStringLiteral("lumo.json")));
    EXPECT_EQ(QJsonDocument::fromJson(written).object(), config);
    // Matches a line break and four spaces before the key, so the file must be written indented,
    // one setting to a line, and not in compact form.
    EXPECT_TRUE(written.contains("\n    \"bindAddress\": \"0.0.0.0\"")) << written.toStdString();
    EXPECT_TRUE(data.log().contains(QStringLiteral("[INFO] Config loaded: ") + data.path(QStringLiteral("lumo.json"))));
}

TEST(ConfigLoad, FileSectionsReplaceDefaultSectionsWhole)
{
    DataDirFixture data;
    const QByteArray stored = "{\"smb\": {\"enabled\": true}, \"httpPort\": 8123, \"extra\": [1]}";
    ASSERT_TRUE(writeFileBytes(data.path(QStringLiteral("lumo.json")), stored));
    QJsonObject config;
    Config::load(config);
    // The stored section is taken as it stands, with no default members merged in: smb holds just
    // "enabled" after loading. Sections missing from the file, like webdav on the next line, come
    // from the defaults.
    EXPECT_EQ(config.value(QStringLiteral("smb")).toObject(), parse("{\"enabled\": true}"));
    EXPECT_EQ(config.value(QStringLiteral("webdav")), Config::defaults().value(QStringLiteral("webdav")));
    EXPECT_EQ(Config::httpPort(config), 8123);
    EXPECT_EQ(config.value(QStringLiteral("extra")).toArray().size(), 1);
    // The stored file has no autostart section, so the answer comes from smb.enabled, which the
    // file turned on.
    EXPECT_TRUE(Config::autostartEnabled(config, QStringLiteral("smb")));
    // A readable file is never rewritten by loading it.
    EXPECT_EQ(readFileBytes(data.path(QStringLiteral("lumo.json"))), stored);
}

TEST(ConfigLoad, UnparsableFileIsKeptAsideBeforeDefaultsAreSaved)
{
    // Four ways of not being one JSON object: cut off in the middle, a list, no bytes at all, and
    // a bare string. Each gets a data directory of its own, so exactly one kept-aside file is
    // expected per round.
    for (const QByteArray& bad : {QByteArray("{\"httpPort\": 8123,"), QByteArray("[1, 2]"), QByteArray(""),
                                  QByteArray("\"text\"")}) {
        DataDirFixture data;
        ASSERT_TRUE(writeFileBytes(data.path(QStringLiteral("lumo.json")), bad));
        QJsonObject config;
        EXPECT_TRUE(Config::load(config));
        EXPECT_EQ(config, Config::defaults());
        const QStringList aside = keptAside(data);
        // Has to be an ASSERT, since first() on an empty list is not allowed and the next line
        // calls it.
        ASSERT_EQ(aside.size(), 1) << bad.toStdString();
        // The damaged bytes must survive unchanged, so that the owner can still recover settings
        // from them by hand.
        EXPECT_EQ(readFileBytes(data.path(aside.first())), bad);
        EXPECT_EQ(jsonFile(data.path(QStringLiteral("lumo.json"))), Config::defaults());
        EXPECT_TRUE(data.log().contains(QStringLiteral("[ERROR] Cannot read ") + data.path(QStringLiteral("lumo.json"))))
            << data.log().toStdString();
    }
}

TEST(ConfigLoad, UnreadableFileIsKeptAside)
{
    DataDirFixture data;
    // A folder in the file's place cannot be read as a file.
    ASSERT_TRUE(QDir().mkpath(data.path(QStringLiteral("lumo.json/inner"))));
    QJsonObject config;
    Config::load(config);
    EXPECT_EQ(config, Config::defaults());
    const QStringList aside = keptAside(data);
    ASSERT_EQ(aside.size(), 1);
    // Finding the inner folder under the new name shows that the whole directory was moved with
    // its contents, which leaves the name free for a regular file.
    EXPECT_TRUE(QFileInfo(data.path(aside.first() + QStringLiteral("/inner"))).isDir());
    EXPECT_TRUE(QFileInfo(data.path(QStringLiteral("lumo.json"))).isFile());
}

// A household's edit with one value of another kind (a number in quotes, say) keeps the file as
// written and every other setting: only that one reads as its default, with a WARN naming it.
// Only a file that is not one JSON object is damage.
TEST(ConfigLoad, ASettingOfTheWrongKindReadsAsItsDefaultAndTheFileStays)
{
    // The values checked below differ from the defaults: port 8443 against 7000, for example, or
    // tls.enabled false against true. If loading fell back to the defaults as a whole, the
    // comparisons at the end of the loop would notice.
    const QJsonObject household = parse(R"({
        "serverName": "Our-NAS", "httpPort": 8443, "httpLanPort": 7101, "bindAddress": "192.168.1.20",
        "storageRoot": "/srv/kova", "defaultAdminPassword": "own-first",
        "tls": {"enabled": false, "validDays": 400},
        "smb": {"enabled": true, "workgroup": "HOME"},
        "duckdns": {"enabled": true, "domain": "ours", "updateIntervalMinutes": 10},
        "autostart": {"smb": true, "media": false},
        "httpSites": [{"id": "blog", "port": 8088}]})");
    // One setting to spoil, the value to spoil it with, the words the warning uses for the
    // expected kind, and a check that the matching accessor no longer returns the household's
    // value.
    struct Case {
        const char* key; // "section.key" for a section's member
        const char* wrong; // a JSON value of another kind
        const char* kind;
        std::function<bool(const QJsonObject&)> readsDefault;
    };
    const Case cases[] = {
        {"serverName", "5", "a text", [](const QJsonObject& c) { return Config::serverName(c) == QLatin1String("KOVA-Home"); }},
        {"httpPort", "\"8443\"", "a number", [](const QJsonObject& c) { return Config::httpPort(c) == 7000; }},
        {"httpLanPort", "\"7101\"", "a number", [](const QJsonObject& c) { return Config::httpLanPort(c) == 7001; }},
        {"bindAddress", "false", "a text", [](const QJsonObject& c) { return Config::bindAddress(c) == QLatin1String("0.0.0.0"); }},
        {"storageRoot", "[\"/srv/kova\"]", "a text", [](const QJsonObject& c) { return Config::storageRoot(c).isEmpty(); }},
        {"smb", "\"on\"", "an object", [](const QJsonObject& c) { return Config::smbSection(c).isEmpty(); }},
        {"httpSites", "{\"id\": \"blog\"}", "a list", [](const QJsonObject& c) { return Config::httpSites(c).isEmpty(); }},
        {"tls.enabled", "\"false\"", "true or false", [](const QJsonObject& c) { return Config::tlsEnabled(c); }},
        {"duckdns.updateIntervalMinutes", "\"10\"", "a number",
         [](const QJsonObject& c) { return Config::duckdnsSection(c).value(QStringLiteral("updateIntervalMinutes")).toInt(5) == 5; }},
        {"autostart.media", "\"no\"", "true or false",
         [](const QJsonObject& c) { return Config::autostartEnabled(c, QStringLiteral("media")) == false; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        DataDirFixture data;
        const QString file = data.path(QStringLiteral("lumo.json"));
        const QString key = QLatin1String(c.key);
        // Splits at the dot: "tls.enabled" gives section "tls" and member "enabled", while "smb"
        // gives section "smb" and an empty member, which marks a top-level setting.
        const QString section = key.section(QLatin1Char('.'), 0, 0);
        const QString member = key.section(QLatin1Char('.'), 1);
        // A JSON document is an object or a list, so a lone value such as 5 is parsed as [5] and
        // taken out again.
        const QJsonValue wrong = QJsonDocument::fromJson(QByteArray("[") + c.wrong + "]").array().first();
        QJsonObject stored = household;
        if (member.isEmpty()) {
            stored.insert(key, wrong);
        } else {
            // toObject() returns a copy, so the changed section must be inserted back or the
            // stored object would keep the right value.
            QJsonObject inner = stored.value(section).toObject();
            inner.insert(member, wrong);
            stored.insert(section, inner);
        }
        const QByteArray bytes = QJsonDocument(stored).toJson();
        ASSERT_TRUE(writeFileBytes(file, bytes));

        QJsonObject config;
        Config::load(config);
        EXPECT_TRUE(c.readsDefault(config));
        // The warning gives the full dotted key, so for a section's member it points at that
        // member and not just at the section.
        EXPECT_TRUE(data.log().contains(QStringLiteral("[WARN] %1: \"%2\" is not %3; it reads as its default")
                                            .arg(file, key, QLatin1String(c.kind))))
            << data.log().toStdString();
        EXPECT_FALSE(data.log().contains(QStringLiteral("[ERROR]"))) << data.log().toStdString();
        // The file is compared byte for byte: a rewrite would already show if it only changed the
        // layout.
        EXPECT_EQ(readFileBytes(file), bytes);
        EXPECT_TRUE(keptAside(data).isEmpty());
        // Every other setting is the household's.
        for (auto it = stored.begin(); it != stored.end(); ++it)
            EXPECT_EQ(config.value(it.key()), it.value()) << it.key().toStdString();
        // Each accessor below is checked in every round except the one that spoils its own key,
        // where the default is expected instead.
        if (key != QLatin1String("bindAddress"))
            EXPECT_EQ(Config::bindAddress(config), QStringLiteral("192.168.1.20"));
        if (key != QLatin1String("httpPort"))
            EXPECT_EQ(Config::httpPort(config), 8443);
        if (key != QLatin1String("tls.enabled"))
            EXPECT_FALSE(Config::tlsEnabled(config));
        if (key != QLatin1String("storageRoot"))
            EXPECT_EQ(Config::storageRoot(config), QStringLiteral("/srv/kova"));
        EXPECT_EQ(Config::defaultAdminPassword(config), QStringLiteral("own-first"));
    }
}

// Every save leaves lumo.json.prev equal to what it saved, as a file of its own; a configuration
// that is missing or damaged at the next load comes back from that copy as last saved (binding,
// custom sites and the last change included) rather than from the defaults, and the damaged one
// is kept aside.
TEST(ConfigLoad, AMissingOrDamagedFileComesBackFromThePreviousCopy)
{
    const QJsonObject custom{{QStringLiteral("bindAddress"), QStringLiteral("192.168.1.20")},
                             {QStringLiteral("httpSites"), QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("blog")}}}}};
    // The null QByteArray stands for a missing file; the other two are damage, one cut off and one
    // a list.
    for (const QByteArray& damage : {QByteArray(), QByteArray("{\"bindAddress\": "), QByteArray("[]")}) {
        const bool missing = damage.isNull();
        DataDirFixture data;
        const QString file = data.path(QStringLiteral("lumo.json"));
        QJsonObject config;
        Config::load(config);
        for (auto it = custom.begin(); it != custom.end(); ++it)
            config.insert(it.key(), it.value());
        // Two saves, with serverName changed in between: the previous copy has to match the second
        // one. A copy holding the state before the latest save would lose "Cellar" in the recovery
        // below.
        ASSERT_TRUE(Config::save(config));
        config.insert(QStringLiteral("serverName"), QStringLiteral("Cellar"));
        ASSERT_TRUE(Config::save(config));
        const QByteArray good = readFileBytes(file);
        EXPECT_EQ(readFileBytes(file + QStringLiteral(".prev")), good);
        struct stat saved {}, copy {};
        ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &saved), 0);
        ASSERT_EQ(::stat(QFile::encodeName(file + QStringLiteral(".prev")).constData(), &copy), 0);
        // Two hard links would share one inode, and damage written into the file in place would
        // then spoil the copy as well.
        EXPECT_NE(saved.st_ino, copy.st_ino) << "a copy, not a second name of the file";

        if (missing)
            ASSERT_TRUE(QFile::remove(file));
        else
            ASSERT_TRUE(writeFileBytes(file, damage));
        QJsonObject loaded;
        Config::load(loaded);
        // Both values come from the saved custom settings and differ from the defaults, so they
        // prove that the copy was used.
        EXPECT_EQ(Config::bindAddress(loaded), QStringLiteral("192.168.1.20")) << damage.toStdString();
        EXPECT_EQ(Config::httpSites(loaded), custom.value(QStringLiteral("httpSites")).toArray());
        EXPECT_EQ(Config::serverName(loaded), QStringLiteral("Cellar"));
        // Recovery also puts the good bytes back into lumo.json; it does not just load them into
        // memory.
        EXPECT_EQ(readFileBytes(file), good);
        // A missing file leaves nothing to keep aside, so only the damaged rounds expect an entry.
        EXPECT_EQ(keptAside(data).size(), missing ? 0 : 1);
        EXPECT_TRUE(data.log().contains(QStringLiteral("[ERROR] Using the previous good copy %1.prev in place of the %2 %1")
                                            .arg(file, missing ? QStringLiteral("missing") : QStringLiteral("damaged"))))
            << data.log().toStdString();
    }
}

// With no good copy either, the defaults are saved, but never over a previous copy: one that
// cannot be read is kept aside first.
TEST(ConfigLoad, DefaultsNeverReplaceAPreviousCopy)
{
    DataDirFixture data;
    const QString file = data.path(QStringLiteral("lumo.json"));
    // Only the previous copy exists, and it is cut off, so neither file can supply a
    // configuration.
    ASSERT_TRUE(writeFileBytes(file + QStringLiteral(".prev"), "{\"bindAddress\": "));
    QJsonObject config;
    Config::load(config);
    EXPECT_EQ(config, Config::defaults());
    // A save writes a new previous copy, as the test above shows, so this is where the unreadable
    // one could be overwritten.
    Config::save(config);
    // Needs its own pattern: keptAside() looks for "lumo.json.bad-", which does not match a name
    // with ".prev" in the middle.
    const QStringList aside = QDir(data.dir()).entryList({QStringLiteral("lumo.json.prev.bad-*")}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(readFileBytes(data.path(aside.first())), QByteArray("{\"bindAddress\": "));
}

// A configuration made by hand (as for the first password) is its owner's alone and has its
// previous copy from the first start on, as every saved one does; gone while the server's other
// state is there, it is an ERROR, not a silent return to the defaults.
TEST(ConfigLoad, AHandMadeFileIsPrivateWithItsCopyAndItsLossIsAnError)
{
    DataDirFixture data;
    const QString file = data.path(QStringLiteral("lumo.json"));
    const QString copy = file + QStringLiteral(".prev");
    const QByteArray handMade = "{\"bindAddress\": \"192.168.1.20\", \"defaultAdminPassword\": \"own-first\"}";
    ASSERT_TRUE(writeFileBytes(file, handMade));
    // Sets the mode explicitly, because the one a new file gets depends on the umask of whoever
    // runs the tests.
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0644), 0);
    // Keeps just the nine permission bits. A failed stat gives -1, which equals no mode, so a
    // missing file fails the comparison with 0600.
    const auto modeOf = [](const QString& path) {
        struct stat info {};
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
    };
    QJsonObject config;
    Config::load(config);
    EXPECT_EQ(Config::defaultAdminPassword(config), QStringLiteral("own-first"));
    EXPECT_EQ(modeOf(file), 0600);
    // The copy holds the owner's own text, not a reformatted version with defaults added.
    EXPECT_EQ(readFileBytes(copy), handMade);
    EXPECT_EQ(modeOf(copy), 0600);
    EXPECT_TRUE(data.log().contains(QStringLiteral("[WARN] %1 was readable by others; it is now its owner's alone").arg(file)))
        << data.log().toStdString();
    // Opens the file up again, so that the next check shows save itself setting 0600 and not just
    // leaving what load had set.
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0644), 0);
    ASSERT_TRUE(Config::save(config));
    EXPECT_EQ(modeOf(file), 0600) << "a save gives the file to its owner alone";
    EXPECT_EQ(modeOf(copy), 0600);

    ASSERT_TRUE(QFile::remove(file));
    ASSERT_TRUE(QFile::remove(copy));
    // users.json is the sign that this server has run before. With the copy gone too, load can
    // only start from the defaults, but it must say so as an error.
    ASSERT_TRUE(writeFileBytes(data.path(QStringLiteral("users.json")), "[]"));
    QJsonObject lost;
    Config::load(lost);
    EXPECT_EQ(lost, Config::defaults());
    EXPECT_TRUE(data.log().contains(
        QStringLiteral("[ERROR] %1 is missing and has no previous copy while users.json is there; the configuration starts "
                       "again from the defaults")
            .arg(file)))
        << data.log().toStdString();
}

TEST(ConfigSave, FailureIsLoggedAndReported)
{
    DataDirFixture data;
    // Puts a plain file where the directory was. Nothing can be created below a file, even by
    // root, whereas removing write permission would not stop a test run as root.
    QDir(data.dir()).removeRecursively();
    ASSERT_TRUE(writeFileBytes(data.dir(), "a file where the data directory should be"));
    // The log cannot live in the blocked data directory either.
    LogCapture capture;
    QJsonObject config = Config::defaults();
    QString error;
    EXPECT_FALSE(Config::save(config, &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("Cannot save lumo.json: "))) << error.toStdString();
    const QString log = capture.text();
    EXPECT_TRUE(log.contains(QStringLiteral("[ERROR] Cannot write config: %1 (").arg(data.path(QStringLiteral("lumo.json")))))
        << log.toStdString();
    // The result is false because the save fails, even though the setting itself is valid.
    EXPECT_FALSE(Config::setAutostart(config, QStringLiteral("sync"), false));
    // The change stays in memory.
    EXPECT_FALSE(Config::autostartEnabled(config, QStringLiteral("sync")));
}

// The two ports fall back differently. Out of range, httpPort becomes 7000 and httpLanPort becomes
// 0; a text or a fraction gives 7000 and 7001 with no httpPort warning.
TEST(ConfigAccessors, PortsFallBackAndWarnOutsideTheRange)
{
    DataDirFixture data;
    struct Case {
        const char* json;
        int http;
        int lan;
        bool warns;
    };
    // The limits are 1 and 65535: 65535 is kept and 65536 is refused. 8080.0 counts as a whole
    // number while 8080.5 does not, and 1e30 is far beyond an int, so it must be refused before
    // any conversion.
    const std::vector<Case> cases = {
        {"{}", 7000, 7001, false},
        {"{\"httpPort\": 8080, \"httpLanPort\": 8081}", 8080, 8081, false},
        {"{\"httpPort\": \"8080\", \"httpLanPort\": \"x\"}", 7000, 7001, false},
        {"{\"httpPort\": 8080.5, \"httpLanPort\": 7002.5}", 7000, 7001, false},
        {"{\"httpPort\": 0, \"httpLanPort\": 0}", 7000, 0, true},
        {"{\"httpPort\": -1, \"httpLanPort\": -1}", 7000, 0, true},
        {"{\"httpPort\": 70000, \"httpLanPort\": 70000}", 7000, 0, true},
        {"{\"httpPort\": 65536, \"httpLanPort\": 65535}", 7000, 65535, true},
        {"{\"httpPort\": 65535, \"httpLanPort\": 1}", 65535, 1, false},
        {"{\"httpPort\": 1e30, \"httpLanPort\": -1e30}", 7000, 0, true},
        {"{\"httpPort\": 8080.0, \"httpLanPort\": 8081.0}", 8080, 8081, false},
    };
    for (const Case& c : cases) {
        // One log collects the lines of all cases, so a warning is recognised by the count growing
        // during this case, not by its being there.
        const int before = data.log().count(QStringLiteral("[WARN] httpPort"));
        const QJsonObject config = parse(c.json);
        EXPECT_EQ(Config::httpPort(config), c.http) << c.json;
        EXPECT_EQ(Config::httpLanPort(config), c.lan) << c.json;
        EXPECT_EQ(data.log().count(QStringLiteral("[WARN] httpPort")) > before, c.warns) << c.json;
    }
}

TEST(ConfigAccessors, TextsAndSections)
{
    EXPECT_EQ(Config::serverName(parse("{}")), QStringLiteral("KOVA-Home"));
    EXPECT_EQ(Config::serverName(parse("{\"serverName\": 5}")), QStringLiteral("KOVA-Home"));
    EXPECT_EQ(Config::bindAddress(parse("{}")), QStringLiteral("0.0.0.0"));
    EXPECT_EQ(Config::bindAddress(parse("{\"bindAddress\": \"10.0.0.2\"}")), QStringLiteral("10.0.0.2"));
    // Spaces around the path are cut off.
    EXPECT_EQ(Config::storageRoot(parse("{\"storageRoot\": \"  /srv/nas  \"}")), QStringLiteral("/srv/nas"));
    EXPECT_TRUE(Config::storageRoot(parse("{}")).isEmpty());
    EXPECT_TRUE(Config::smbSection(parse("{}")).isEmpty());
    EXPECT_TRUE(Config::httpSites(parse("{}")).isEmpty());

    // An empty section is filled up with its defaults, so callers find all four members.
    EXPECT_EQ(Config::duckdnsSection(parse("{\"duckdns\": {}}")),
              parse("{\"enabled\": false, \"domain\": \"\", \"token\": \"\", \"updateIntervalMinutes\": 5}"));
    // With no tls section at all, one is made up and its commonName is taken from serverName. The
    // next check shows the contrast: a section that is present is returned as written, with
    // nothing added.
    EXPECT_EQ(Config::tlsSection(parse("{\"serverName\": \"Box\"}")),
              parse("{\"enabled\": true, \"autoGenerate\": true, \"commonName\": \"Box\", \"validDays\": 3650}"));
    EXPECT_EQ(Config::tlsSection(parse("{\"tls\": {\"provider\": \"letsencrypt\"}}")),
              parse("{\"provider\": \"letsencrypt\"}"));
    // A tls section without "enabled" counts as switched on; only an explicit false turns it off.
    EXPECT_TRUE(Config::tlsEnabled(parse("{\"tls\": {\"provider\": \"x\"}}")));
    EXPECT_FALSE(Config::tlsEnabled(parse("{\"tls\": {\"enabled\": false}}")));

    // Defaults are merged member by member here, so the stored "slow" stays and the other four
    // members are filled in.
    EXPECT_EQ(Config::mediaSection(parse("{\"media\": {\"preset\": \"slow\"}}")),
              parse("{\"autoScan\": true, \"autoProfiles\": [\"720p\"], \"preset\": \"slow\", \"segmentSeconds\": 6,"
                    " \"processPriority\": \"belowNormal\"}"));
    // Out-of-range values are corrected on reading: -5 hours becomes 0, and a manifestUrl of
    // nothing but spaces becomes the default address.
    const QJsonObject updates =
        Config::updatesSection(parse("{\"updates\": {\"checkIntervalHours\": -5, \"manifestUrl\": \"  \"}}"));
    EXPECT_EQ(updates.value(QStringLiteral("checkIntervalHours")).toInt(), 0);
    EXPECT_EQ(updates.value(QStringLiteral("manifestUrl")).toString(), Config::defaultManifestUrl());
    EXPECT_EQ(updates.value(QStringLiteral("channel")).toString(), QStringLiteral("stable"));
    EXPECT_TRUE(updates.value(QStringLiteral("enabled")).toBool());
    // The fallback of true makes a missing member fail too, so autoDownload must be there and be
    // false.
    EXPECT_FALSE(updates.value(QStringLiteral("autoDownload")).toBool(true));
    EXPECT_EQ(Config::updatesSection(parse("{\"updates\": {\"manifestUrl\": \"https://x/m.json\"}}"))
                  .value(QStringLiteral("manifestUrl")).toString(),
              QStringLiteral("https://x/m.json"));
}

// An entry under autostart decides first, then the service's own "enabled", then a default, which
// is off for smb and on for webdav, sync and photos. The api service stays on even with an entry
// of false. Ids are case-sensitive: an entry for "media" has no effect on "Media".
TEST(ConfigAutostart, FallsBackToTheServiceSections)
{
    struct Case {
        const char* json;
        const char* id;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"{}", "api", true},
        {"{\"autostart\": {\"api\": false}}", "api", true},
        {"{}", "smb", false},
        {"{\"smb\": {\"enabled\": true}}", "smb", true},
        {"{}", "webdav", true},
        {"{\"webdav\": {\"enabled\": false}}", "webdav", false},
        {"{\"webdav\": {\"enabled\": false}}", "sync", true},
        {"{}", "photos", true},
        {"{\"autostart\": {\"webdav\": true}, \"webdav\": {\"enabled\": false}}", "webdav", true},
        {"{\"autostart\": {\"media\": false}}", "media", false},
        {"{\"autostart\": {\"media\": \"yes\"}}", "media", false},
        {"{\"autostart\": {\"media\": false}}", "Media", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Config::autostartEnabled(parse(c.json), QLatin1String(c.id)), c.expected) << c.json << " " << c.id;
}

TEST(ConfigAutostart, SetAutostartChangesAndSaves)
{
    DataDirFixture data;
    const QString file = data.path(QStringLiteral("lumo.json"));
    QJsonObject config = Config::defaults();
    // Three calls that must save nothing: switching api off is refused, switching it on succeeds
    // with nothing to change, and "ftp" is an unknown id. The two checks after them show that
    // neither the disk nor the object was touched.
    EXPECT_FALSE(Config::setAutostart(config, QStringLiteral("api"), false));
    EXPECT_TRUE(Config::setAutostart(config, QStringLiteral("api"), true));
    EXPECT_FALSE(Config::setAutostart(config, QStringLiteral("ftp"), true));
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_FALSE(config.contains(QStringLiteral("autostart")));

    // For smb both places change together, the autostart entry and the section's own "enabled", so
    // the two cannot disagree. The port of 445 further down shows that the rest of the section is
    // kept.
    ASSERT_TRUE(Config::setAutostart(config, QStringLiteral("smb"), true));
    const QJsonObject saved = jsonFile(file);
    EXPECT_EQ(saved, config);
    EXPECT_TRUE(saved.value(QStringLiteral("autostart")).toObject().value(QStringLiteral("smb")).toBool());
    EXPECT_TRUE(saved.value(QStringLiteral("smb")).toObject().value(QStringLiteral("enabled")).toBool());
    EXPECT_EQ(saved.value(QStringLiteral("smb")).toObject().value(QStringLiteral("port")).toInt(), 445);

    ASSERT_TRUE(Config::setAutostart(config, QStringLiteral("photos"), false));
    EXPECT_FALSE(Config::autostartEnabled(jsonFile(file), QStringLiteral("photos")));
}

TEST(ConfigCurrent, OtherThreadsReadThePublishedState)
{
    // join() comes before the return, so the reader has finished writing "seen" by the time it is
    // copied out.
    const auto readOnAnotherThread = [] {
        QJsonObject seen;
        std::thread reader([&seen] { seen = Config::current(); });
        reader.join();
        return seen;
    };
    // A change through root() reaches the other threads once the Qt thread is back in its
    // event loop, or reads the object again; the Qt thread itself reads it at once.
    Config::root() = parse("{\"httpPort\": 8100}");
    // Plays the part of the Qt thread returning to its event loop, which is when the change above
    // gets published.
    QCoreApplication::processEvents();
    EXPECT_EQ(Config::httpPort(readOnAnotherThread()), 8100);
    Config::root().insert(QStringLiteral("httpPort"), 8200);
    // This read is part of the sequence: no events are processed after the insert, so it is
    // reading the object again on the Qt thread that lets the other thread see 8200 on the next
    // line.
    EXPECT_EQ(Config::httpPort(Config::current()), 8200);
    EXPECT_EQ(Config::httpPort(readOnAnotherThread()), 8200);

    // Loading and saving publish what they wrote.
    DataDirFixture data;
    ASSERT_TRUE(writeFileBytes(data.path(QStringLiteral("lumo.json")), "{\"httpPort\": 8300}"));
    Config::load(Config::root());
    // No events are processed between load and this read, so load must have published by itself.
    // The same goes for save further down.
    EXPECT_EQ(Config::httpPort(readOnAnotherThread()), 8300);
    QJsonObject& config = Config::root();
    config.insert(QStringLiteral("httpPort"), 8400);
    ASSERT_TRUE(Config::save(config));
    EXPECT_EQ(Config::httpPort(readOnAnotherThread()), 8400);
    Config::root() = QJsonObject();
}

// Four readers copy the settings over and over while this thread changes them. A reader may see an
// older state, but it must be a whole one.
TEST(ConfigCurrent, ReadersOnOtherThreadsWhileTheQtThreadChangesTheObject)
{
    Config::root() = Config::builtinDefaults();
    QCoreApplication::processEvents();
    std::atomic<bool> done{false};
    std::atomic<int> badReads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!done.load()) {
                const QJsonObject config = Config::current();
                const int size = Config::syncSection(config).value(QStringLiteral("rsyncBlockSize")).toInt();
                // The writer never stores less than 65536, and a missing or unreadable member
                // gives 0, so a smaller number or an empty server name means that a reader saw a
                // broken state.
                if (size < 65536 || Config::serverName(config).isEmpty())
                    ++badReads;
            }
        });
    }
    for (int i = 0; i < 3000; ++i) {
        // syncSection() returns the section by value, so the changed copy has to be put back under
        // "sync".
        QJsonObject sync = Config::syncSection(Config::root());
        sync.insert(QStringLiteral("rsyncBlockSize"), 65536 + i);
        Config::root().insert(QStringLiteral("sync"), sync);
        // Makes the object grow and move its storage while it is being read. Fifty keys are reused
        // with texts of 0 to 199 characters; "padding7", for example, gets lengths 7, 57, 107 and
        // 157 in turn.
        Config::root().insert(QStringLiteral("padding%1").arg(i % 50), QString(i % 200, QLatin1Char('x')));
    }
    // Must be set before the joins, because the readers loop until they see it.
    done = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(badReads.load(), 0);
    // The last round has i = 2999, so the final value is 68535; this read must return the newest
    // state, not an earlier published one.
    EXPECT_EQ(Config::syncSection(Config::current()).value(QStringLiteral("rsyncBlockSize")).toInt(), 65536 + 2999);
    Config::root() = QJsonObject();
}

TEST(JsonInsert, InsertsOrReplaces)
{
    QJsonObject object = parse("{\"a\": 1}");
    // An existing key gets its value replaced and a new one is added; the two calls also cover a
    // number and a text as the value.
    jsonInsert(object, QStringLiteral("a"), 2);
    jsonInsert(object, QStringLiteral("b"), QStringLiteral("x"));
    EXPECT_EQ(object, parse("{\"a\": 2, \"b\": \"x\"}"));
}
