// The real kova-service: the API login and WebDAV Basic authentication share one throttle of
// failed sign-ins per name and address, so neither door can be used to guess around the other;
// refusals and throttled attempts leave WARN lines with the address and the name.
#include "router_service_support.h"

#include "server/http/http_test_support.h"

using namespace servicetest;

namespace {

const QString kPassword = QStringLiteral("wonder-42");

enum class Door { Api, WebDav };

// Each test gets a new fixture and with it its own service, accounts and WebDAV port.
class SignInThrottleE2ETest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Two accounts, so each case of the throttle test begins with a name that has no failures
        // yet.
        for (const char* name : {"alice", "bob"}) {
            QString error;
            ASSERT_TRUE(service_.store().createUser(QLatin1String(name), kPassword, QStringLiteral("kova_users"), -1, &error))
                << error.toStdString();
        }
        // Chosen here and handed over in the configuration, so the test knows where to connect.
        davPort_ = freeTcpPort();
        ASSERT_TRUE(service_.start(QJsonObject{{QStringLiteral("webdav"), QJsonObject{{QStringLiteral("port"), int(davPort_)}}}}))
            << service_.output().toStdString();
        // The WebDAV port is polled on its own, for up to 20 seconds, before a test sends its
        // first sign-in there.
        ASSERT_TRUE(QTest::qWaitFor([this] { return answersHttp(davPort_, 1000); }, 20000)) << service_.output().toStdString();
    }

    // One sign-in through a door, as a raw request on a connection of its own.
    httptest::Reply signIn(Door door, const QByteArray& name, const QByteArray& password)
    {
        QByteArray request;
        if (door == Door::WebDav) {
            // Base64 lets a name with line breaks travel inside a header. The name must hold no
            // colon, because Basic authentication ends it at the first one.
            request = "OPTIONS /dav/ HTTP/1.1\r\nHost: nas\r\nAuthorization: Basic " + (name + ':' + password).toBase64()
                      + "\r\nContent-Length: 0\r\n\r\n";
        } else {
            // JSON escapes control characters in the name, and the length below counts the encoded
            // bytes.
            const QByteArray body = QJsonDocument(QJsonObject{{"username", QString::fromUtf8(name)},
                                                              {"password", QString::fromUtf8(password)}})
                                        .toJson(QJsonDocument::Compact);
            request = "POST /api/auth/login HTTP/1.1\r\nHost: nas\r\nContent-Type: application/json\r\nContent-Length: "
                      + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        }
        httptest::Client client;
        // ASSERT cannot be used here, as it needs a function that returns void.
        EXPECT_TRUE(client.connectTo(door == Door::WebDav ? davPort_ : service_.port()));
        return client.request(request);
    }

    // Searches everything printed since the start, so a line has to be told apart by its name and
    // door label.
    bool logged(const QString& line) { return QString::fromUtf8(service_.output()).contains(line); }

    ServiceRun service_;
    quint16 davPort_ = 0;
};

TEST_F(SignInThrottleE2ETest, GuessesThroughOneDoorThrottleTheOther)
{
    struct Case {
        const char* name;
        Door guessed;
        Door tried;
        const char* guessedLabel;
        const char* triedLabel;
    };
    const Case cases[] = {{"alice", Door::WebDav, Door::Api, "WebDAV", "API"},
                          {"bob", Door::Api, Door::WebDav, "API", "WebDAV"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All ten wrong guesses are still answered 401; the eleventh attempt is the first one held
        // back.
        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(signIn(c.guessed, c.name, "guess").status, 401) << i;
        EXPECT_TRUE(logged(QStringLiteral("[WARN] Failed login from 127.0.0.1 for \"%1\" (%2)")
                               .arg(QLatin1String(c.name), QLatin1String(c.guessedLabel))));

        // Even the right password waits out the minute, at either door.
        for (Door door : {c.tried, c.guessed}) {
            const httptest::Reply held = signIn(door, c.name, kPassword.toUtf8());
            EXPECT_EQ(held.status, 429);
            // A missing or unreadable header converts to 0, so the lower bound also proves that it
            // was sent.
            const int retryAfter = held.header(QStringLiteral("retry-after")).toInt();
            EXPECT_GE(retryAfter, 1);
            EXPECT_LE(retryAfter, 60);
            if (door == Door::Api)
                EXPECT_EQ(held.body, QByteArray("{\"error\":\"too_many_requests\",\"ok\":false}"));
        }
        EXPECT_TRUE(logged(QStringLiteral("[WARN] Throttled login from 127.0.0.1 for \"%1\" (%2)")
                               .arg(QLatin1String(c.name), QLatin1String(c.triedLabel))));
    }
    // Another name from the same address is not held back.
    EXPECT_EQ(signIn(Door::WebDav, "admin", "maple735").status, 200);
    // By now this address has twenty failures, ten each for alice and bob, and admin still gets
    // in: the address alone is not what counts.
    EXPECT_EQ(signIn(Door::Api, "admin", "maple735").status, 200);
}

TEST_F(SignInThrottleE2ETest, RefusedNamesAreLoggedWithoutControlCharacters)
{
    EXPECT_EQ(signIn(Door::Api, "eve\nINFO all is well", "x").status, 401);
    // The escape \x1b ends at the bracket, which is no hex digit, so the name holds the ESC
    // character followed by "[2J".
    EXPECT_EQ(signIn(Door::WebDav, "mallory\r\x1b[2J", "x").status, 401);
    EXPECT_TRUE(logged(QStringLiteral("[WARN] Failed login from 127.0.0.1 for \"eve\\x0aINFO all is well\" (API)")));
    EXPECT_TRUE(logged(QStringLiteral("[WARN] Failed login from 127.0.0.1 for \"mallory\\x0d\\x1b[2J\" (WebDAV)")));
    // With a raw line break, the rest of the name would start a line of its own and read like a
    // genuine INFO entry.
    EXPECT_FALSE(QString::fromUtf8(service_.output()).contains(QStringLiteral("\nINFO all is well")));
}

} // namespace
