// The custom sites API against the real kova-service: listing, replacing, switching, the
// answers that keep the list, and a saved site served again after a restart.
#include "http_sites_e2e_support.h"

#include <QDir>
#include <QProcess>
#include <QTcpServer>

namespace {

using namespace sitestest;

// Drives the list of sites through PUT, which replaces it whole, and POST, which switches sites
// without replacing it, then reads the outcome from the items of each answer. Each test has a
// service of its own from the fixture, but the steps inside a test build on each other: later
// checks rely on the list, its order and the switches left by earlier ones. Ports are picked at
// run time and kept in variables, as the expected URLs and messages are built from them.
QJsonObject site(const QString& id, int port, const QString& root = QStringLiteral("www/blog"))
{
    return QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("port"), port}, {QStringLiteral("root"), root}};
}

// Arrays and objects are turned into bytes separately, as a QJsonDocument holds one or the other.
// Any other value would come out as {}, which the API takes for the empty list, so the malformed
// bodies below are written as raw bytes instead.
QByteArray json(const QJsonValue& value)
{
    return value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                           : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
}

// Keeps the order of the answer, so comparing with {"blog", "docs"} checks the order too. An
// answer without items also gives an empty list, which is why the status is checked beside it when
// no sites are expected.
QStringList ids(const Reply& reply)
{
    QStringList list;
    for (const QJsonValue& item : reply.json().value(QStringLiteral("items")).toArray())
        list << item.toObject().value(QStringLiteral("id")).toString();
    return list;
}

class HttpSitesApi : public SitesService {
protected:
    // Uses the path of put() with another method. The body names an action, with an id for one
    // site and without one for stop_all and start_all.
    Reply control(const QJsonObject& body) { return service.post(QStringLiteral("/api/http-sites"), body, admin); }
};

TEST_F(HttpSitesApi, ListReplaceAndSwitch)
{
    Reply reply = service.get(QStringLiteral("/api/http-sites"), user);
    EXPECT_EQ(reply.status, 200);
    // QJsonObject returns its keys sorted, so the expected names are in alphabetical order; an
    // added or missing key fails the comparison.
    EXPECT_EQ(reply.json().keys(), QStringList({"items", "masterEnabled", "ok", "wwwRoot"}));
    EXPECT_TRUE(reply.json().value(QStringLiteral("masterEnabled")).toBool()); // autostart is on by default
    EXPECT_TRUE(reply.json().value(QStringLiteral("wwwRoot")).toString().endsWith(QStringLiteral("/www")));

    const quint16 a = freeTcpPort();
    const quint16 b = freeTcpPort();
    // A bare array is the list.
    reply = put(json(QJsonArray{site(QStringLiteral("blog"), a), site(QStringLiteral("docs"), b, QStringLiteral("www/docs"))}));
    // Stops the test here on failure, since the next lines take the first item of the array.
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(ids(reply), QStringList({"blog", "docs"}));
    const QJsonObject first = reply.json().value(QStringLiteral("items")).toArray().at(0).toObject();
    EXPECT_TRUE(first.value(QStringLiteral("running")).toBool());
    EXPECT_EQ(first.value(QStringLiteral("url")).toString(), QStringLiteral("http://127.0.0.1:%1/").arg(a));

    // Two sites on one port: refused, the old list stays and still runs.
    reply = put(json(QJsonObject{{QStringLiteral("items"), QJsonArray{site(QStringLiteral("x"), 8080), site(QStringLiteral("y"), 8080)}}}));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.text("error"), QStringLiteral("port_in_use"));
    // A refused PUT still answers with the list in force, so the ids are those of the earlier call
    // and not x and y.
    EXPECT_EQ(ids(reply), QStringList({"blog", "docs"}));
    // A body that is no list, or whose items are no array, leaves the list alone.
    // One site's record sent where the list belongs must not read as the empty list.
    for (const QByteArray& body : {QByteArray("not json"), QByteArray("\"text\""), QByteArray("{\"items\":5}"),
                                   QByteArray("{\"id\":\"blog\"}"), QByteArray("{\"items\":{\"id\":\"blog\"}}")}) {
        reply = put(body);
        EXPECT_EQ(reply.status, 400) << body.toStdString();
        EXPECT_EQ(reply.text("error"), QStringLiteral("invalid_json")) << body.toStdString();
        EXPECT_EQ(ids(reply), QStringList({"blog", "docs"})) << body.toStdString();
    }
    // Asks once more with a separate GET, so the kept list is proved by the service's state and
    // not just by the error answers.
    EXPECT_EQ(ids(service.get(QStringLiteral("/api/http-sites"), user)), QStringList({"blog", "docs"}));

    // One site by its padded id; an unknown one.
    reply = control({{QStringLiteral("action"), QStringLiteral("stop")}, {QStringLiteral("id"), QStringLiteral("  docs ")}});
    EXPECT_EQ(reply.status, 200);
    // Index 1 is docs, because the list was sent as blog, then docs.
    EXPECT_FALSE(reply.json().value(QStringLiteral("items")).toArray().at(1).toObject().value(QStringLiteral("running")).toBool());
    reply = control({{QStringLiteral("action"), QStringLiteral("start")}, {QStringLiteral("id"), QStringLiteral(" docs")}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.json().value(QStringLiteral("items")).toArray().at(1).toObject().value(QStringLiteral("running")).toBool());
    reply = control({{QStringLiteral("action"), QStringLiteral("start")}, {QStringLiteral("id"), QStringLiteral("nope")}});
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.text("error"), QStringLiteral("unknown_site"));
    EXPECT_EQ(reply.json().value(QStringLiteral("items")).toArray().size(), 2);

    reply = control({{QStringLiteral("action"), QStringLiteral("stop_all")}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_FALSE(reply.json().value(QStringLiteral("masterEnabled")).toBool());
    reply = control({{QStringLiteral("action"), QStringLiteral("start")}, {QStringLiteral("id"), QStringLiteral("blog")}});
    // blog is a known id, so the refusal comes from the master switch alone. It has to be turned
    // on again with start_all before the checks that follow.
    EXPECT_EQ(reply.text("error"), QStringLiteral("service_stopped"));
    reply = control({{QStringLiteral("action"), QStringLiteral("start_all")}});
    EXPECT_TRUE(reply.json().value(QStringLiteral("masterEnabled")).toBool());

    // The services list shows the sites' entry.
    const QJsonArray services = service.get(QStringLiteral("/api/services"), user).json().value(QStringLiteral("items")).toArray();
    const QJsonObject sites = services.at(3).toObject();
    // The entry is taken by its position in the list; checking the id first shows that the message
    // below belongs to the sites.
    EXPECT_EQ(sites.value(QStringLiteral("id")).toString(), QStringLiteral("httpsites"));
    // Names both ports in list order: with 40001 and 40002 the message ends in "40001, 40002".
    // Both sites must therefore be running again by now.
    EXPECT_EQ(sites.value(QStringLiteral("message")).toString(), QStringLiteral("2 个站点监听 %1, %2").arg(a).arg(b));

    // {} is the empty list: every site stops.
    reply = put("{}");
    // Only the object without any keys counts as empty here; {"id":"blog"} was refused above as
    // invalid_json.
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(ids(reply).isEmpty());
    // No bytes come back because fetchSite cannot connect once the port is closed.
    EXPECT_TRUE(fetchSite(a).isEmpty());

    EXPECT_EQ(service.request("DELETE", QStringLiteral("/api/http-sites"), QByteArray(), admin).status, 405);
    // The same request gives 405 to the admin and 403 to a user, so the role decides before the
    // method does.
    EXPECT_EQ(service.request("DELETE", QStringLiteral("/api/http-sites"), QByteArray(), user).status, 403);
}

TEST_F(HttpSitesApi, APortHeldByAnotherProgramFailsThatSiteAlone)
{
    const quint16 held = freeTcpPort();
    const quint16 free = freeTcpPort();
    QProcess nc;
    nc.start(QStringLiteral("nc"), {QStringLiteral("-l"), QString::number(held)});
    ASSERT_TRUE(nc.waitForStarted());
    // A started process need not be listening yet. The probe tries to take the port itself: while
    // that works, nc is not there, and the probe's destructor frees the port again before the next
    // try. The first failed listen shows that the port is held.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            QTcpServer probe;
            return !probe.listen(QHostAddress::Any, held);
        },
        10000));
    const Reply reply = put(json(QJsonArray{site(QStringLiteral("held"), held), site(QStringLiteral("free"), free)}));
    // A port taken by another program does not fail the whole request, unlike two sites of one
    // list sharing a port. The failure stands in that site's own item.
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    const QJsonArray items = reply.json().value(QStringLiteral("items")).toArray();
    ASSERT_EQ(items.size(), 2);
    EXPECT_FALSE(items.at(0).toObject().value(QStringLiteral("running")).toBool());
    EXPECT_TRUE(items.at(0).toObject().value(QStringLiteral("message")).toString().startsWith(QStringLiteral("listen_failed: ")));
    EXPECT_TRUE(items.at(1).toObject().value(QStringLiteral("running")).toBool());
    const Reply again = control({{QStringLiteral("action"), QStringLiteral("start")}, {QStringLiteral("id"), QStringLiteral("held")}});
    // Starting just the held site turns the same listen failure into the answer's error, with
    // status 400.
    EXPECT_EQ(again.status, 400);
    EXPECT_TRUE(again.text("error").startsWith(QStringLiteral("listen_failed: "))) << again.body.toStdString();
    nc.kill();
    nc.waitForFinished();
}

TEST_F(HttpSitesApi, SavedSitesComeBackAfterARestart)
{
    // The folder comes from the service's own answer, so the page lands where the root "www/blog"
    // points.
    const QString www = service.get(QStringLiteral("/api/http-sites"), user).json().value(QStringLiteral("wwwRoot")).toString();
    QDir().mkpath(www + QStringLiteral("/blog"));
    QFile page(www + QStringLiteral("/blog/index.html"));
    ASSERT_TRUE(page.open(QIODevice::WriteOnly));
    page.write("<p>blog</p>");
    // Closing flushes the buffered text, so the service reads the whole page.
    page.close();
    const quint16 port = freeTcpPort();
    QJsonObject bound = site(QStringLiteral("blog"), port);
    bound.insert(QStringLiteral("bindAddress"), QStringLiteral("127.0.0.1"));
    Reply reply = put(json(QJsonArray{bound}));
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(reply.json().value(QStringLiteral("items")).toArray().at(0).toObject().value(QStringLiteral("url")).toString(),
              QStringLiteral("http://127.0.0.1:%1/").arg(port));
    // The fetched bytes include the response head, so only their end is compared with the page.
    EXPECT_TRUE(fetchSite(port).endsWith("<p>blog</p>"));

    // lumo.json keeps the site with its bind address; the next start serves it and opens its port.
    service.stop();
    QFile config(service.dataDir() + QStringLiteral("/lumo.json"));
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    const QJsonObject stored = QJsonDocument::fromJson(config.readAll()).object();
    config.close();
    const QJsonArray sites = stored.value(QStringLiteral("httpSites")).toArray();
    ASSERT_EQ(sites.size(), 1);
    EXPECT_EQ(sites.at(0).toObject().value(QStringLiteral("bindAddress")).toString(), QStringLiteral("127.0.0.1"));
    // The root is stored as it was sent, relative, and not as a full path.
    EXPECT_EQ(sites.at(0).toObject().value(QStringLiteral("root")).toString(), QStringLiteral("www/blog"));
    // Passes on the sites read from the file, not the record built above, so what is served next
    // depends on what was saved.
    ASSERT_TRUE(service.start(QJsonObject{{QStringLiteral("httpSites"), sites}})) << service.output().toStdString();
    // Each try opens a new connection; a refused one yields no bytes and the wait goes on, for up
    // to ten seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return fetchSite(port).endsWith("<p>blog</p>"); }, 10000));
    EXPECT_TRUE(service.output().contains(QStringLiteral("Firewall check: port %1").arg(port).toUtf8()));
}

} // namespace
