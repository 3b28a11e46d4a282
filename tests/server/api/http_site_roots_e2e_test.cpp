// A custom site serves its folder to anyone without a login: through the real kova-service its
// root follows the rules of share folders, and never holds users' homes, backups or trash.
#include "http_sites_e2e_support.h"

#include <QDir>

namespace {

using namespace sitestest;

// Checks roots by two ways into the service. First put() sends a one-site list for each root while
// the service runs, and the status and error code are compared. Then the same kind of list is
// written into the settings of the stopped service, so a root that put() refuses reaches it at
// startup. Both ways end in a plain fetch that must not return the file planted under homes.
QByteArray sites(const QString& root, quint16 port)
{
    const QJsonObject site{{QStringLiteral("id"), QStringLiteral("blog")},
                           {QStringLiteral("port"), int(port)},
                           {QStringLiteral("root"), root}};
    return QJsonDocument(QJsonArray{site}).toJson(QJsonDocument::Compact);
}

using HttpSiteRoots = SitesService;

TEST_F(HttpSiteRoots, ARootThatWouldServeHomesBackupsTrashOrTheDataDirectoryIsRefused)
{
    const QString root = storageRoot();
    QDir().mkpath(root + QStringLiteral("/homes/alice"));
    QFile secret(root + QStringLiteral("/homes/alice/secret.txt"));
    // Opening and writing are both asserted, because the later searches for "private" mean
    // something only if the file really holds it.
    ASSERT_TRUE(secret.open(QIODevice::WriteOnly) && secret.write("private\n") > 0);
    secret.close();
    QDir().mkpath(root + QStringLiteral("/.trash"));
    QDir().mkpath(root + QStringLiteral("/www/blog"));

    struct Case {
        QString root;
        const char* error; // nullptr: accepted
    };
    // The accepted root comes last, so the port shared by all cases belongs to www/blog when the
    // fetches after the loop run. "homes" stands here both relative and absolute, so neither
    // spelling gets past the rule.
    const Case cases[] = {
        {QStringLiteral("homes"), "unsafe_root"},
        {root + QStringLiteral("/homes"), "unsafe_root"},
        {QStringLiteral("homes/alice"), "unsafe_root"},
        {QStringLiteral("backup"), "unsafe_root"},
        {QStringLiteral(".trash"), "unsafe_root"},
        {QStringLiteral(".trash/alice"), "unsafe_root"},
        {service.dataDir(), "root_outside_storage"},
        {QStringLiteral("www/blog"), nullptr},
    };
    const quint16 port = freeTcpPort();
    for (const Case& c : cases) {
        const Reply reply = put(sites(c.root, port));
        if (c.error) {
            EXPECT_EQ(reply.status, 400) << c.root.toStdString() << " " << reply.body.toStdString();
            EXPECT_EQ(reply.text("error"), QLatin1String(c.error)) << c.root.toStdString();
        } else {
            EXPECT_EQ(reply.status, 200) << c.root.toStdString() << " " << reply.body.toStdString();
        }
    }
    EXPECT_FALSE(fetchSite(port, "/").contains("secret.txt"));
    EXPECT_FALSE(fetchSite(port, "/alice/secret.txt").contains("private"));

    // A root a previous version stored is not served either.
    service.stop();
    QFile config(service.dataDir() + QStringLiteral("/lumo.json"));
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    QJsonObject settings = QJsonDocument::fromJson(config.readAll()).object();
    config.close();
    // A new port keeps this site apart from the blog site, which was accepted on the earlier one.
    const quint16 stored = freeTcpPort();
    settings.insert(QStringLiteral("httpSites"), QJsonDocument::fromJson(sites(QStringLiteral("homes"), stored)).array());
    ASSERT_TRUE(service.start(settings)) << service.output().toStdString();
    EXPECT_FALSE(fetchSite(stored, "/alice/secret.txt").contains("private"));
}

} // namespace
