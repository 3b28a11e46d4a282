// Logins, sessions and terminals of the account store.
#include "account_fixture.h"

#include "server/accounts/account_json.h"

#include <QSet>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace {

// Drives an account store through sign-ins, trust changes, password changes and restarts, then
// checks its replies, its lookups and the JSON files it leaves behind. Time stands at this instant
// until a test moves clock_, so expiry can be checked to the second. A test usually takes the
// token from a login reply and hands it to findSession, which looks at the session and its
// account, or to authenticate, which also refuses a session whose terminal is revoked. Tests that
// start a second AuthService on the same files first wait for the writes of store_. The two
// threaded tests at the end drop the hand-moved clock and collect their results under a mutex.
const QDateTime kStart(QDate(2024, 5, 1), QTime(8, 0), Qt::UTC);

class AuthSessions : public ClockedStoreFixture {
protected:
    AuthSessions() : ClockedStoreFixture(kStart) {}

    // The base SetUp has to come first, since the account is created in the store it prepares.
    // Tests that log in as anyone but alice or the admin account must create that user themselves.
    void SetUp() override
    {
        ClockedStoreFixture::SetUp();
        ASSERT_TRUE(store_.createUser(QStringLiteral("alice"), QStringLiteral("pw"), QStringLiteral("family"), -1));
    }

    // Returns the whole reply, not just success, so refusals can be compared too. The default
    // password fits alice and the users the tests create with "pw"; admin needs its own passed in.
    // The trust flag is a request: a device that is already known keeps the trust it has.
    QJsonObject login(const QString& user, const QString& device = QStringLiteral("phone"), bool trust = true,
                      const QString& password = QStringLiteral("pw"))
    {
        return store_.login(user, password, device, QStringLiteral("android"), QStringLiteral("App"), trust);
    }

    // A refused login has no token, so this gives an empty string for it. Tests that depend on the
    // login must check the reply or the token themselves.
    QString tokenOf(const QJsonObject& reply) const { return reply.value(QStringLiteral("token")).toString(); }

    // Steps add up, because the clock moves on from where it stands and not from kStart. Tests
    // that need an absolute time assign clock_ directly.
    void advanceSeconds(qint64 seconds) { clock_ = clock_.addSecs(seconds); }
};

TEST_F(AuthSessions, LoginRepliesAndTrustStates)
{
    // Asking for trust does not grant it: a new device that asks becomes pending and waits for
    // approval, while one that does not ask is temporary.
    const struct {
        bool trustTerminal;
        const char* trust;
    } cases[] = {{true, "pending"}, {false, "temporary"}};
    for (const auto& c : cases) {
        // Each case needs a device name of its own. With a shared name the second login would find
        // the first one's terminal and report its pending trust instead of temporary.
        const QString device = QStringLiteral("device-") + QLatin1String(c.trust);
        const QJsonObject reply = login(QStringLiteral("ALICE"), device, c.trustTerminal);
        ASSERT_TRUE(reply.value(QStringLiteral("ok")).toBool()) << c.trust;
        EXPECT_EQ(reply.value(QStringLiteral("username")).toString(), QStringLiteral("ALICE"));
        EXPECT_EQ(reply.value(QStringLiteral("group")).toString(), QStringLiteral("kova_family"));
        EXPECT_EQ(reply.value(QStringLiteral("terminalTrust")).toString(), QLatin1String(c.trust));
        EXPECT_EQ(tokenOf(reply).size(), 72);

        AuthSession session;
        ASSERT_TRUE(store_.authenticate(tokenOf(reply), &session));
        // The session keeps both spellings: username as typed at login, accountName as the account
        // was created.
        EXPECT_EQ(session.username, QStringLiteral("ALICE"));
        EXPECT_EQ(session.accountName, QStringLiteral("alice"));
        EXPECT_EQ(session.terminalId, reply.value(QStringLiteral("terminalId")).toString());
        // 72 hours is the lifetime that applies when no sessionTtlHours is configured, so this
        // session would end after 2024-05-04 08:00 UTC.
        EXPECT_EQ(session.expiresAt, kStart.addSecs(72 * 3600));

        TerminalRecord terminal;
        ASSERT_TRUE(store_.findTerminal(session.terminalId, &terminal));
        EXPECT_EQ(terminal.name, device);
        EXPECT_EQ(terminal.platform, QStringLiteral("android"));
        EXPECT_EQ(terminal.accessWay, QStringLiteral("App"));
        EXPECT_EQ(terminal.lastSeen, kStart);
        // A terminal has no trust period until someone approves it.
        EXPECT_FALSE(terminal.trustedUntil.isValid());
    }
    EXPECT_EQ(sessionsInFile(), 2);
    // The pending device logged in first and so is the first record. Its unset trustedUntil reads
    // back as an empty string, not as a date.
    const QJsonObject first = readArray(QStringLiteral("terminals.json")).first().toObject();
    EXPECT_EQ(first.value(QStringLiteral("trust")).toString(), QStringLiteral("pending"));
    EXPECT_EQ(first.value(QStringLiteral("lastSeen")).toString(), QStringLiteral("2024-05-01T08:00:00Z"));
    EXPECT_EQ(first.value(QStringLiteral("trustedUntil")).toString(), QString());
}

TEST_F(AuthSessions, RepeatedWrongPasswordsPauseThatNameFromThatAddress)
{
    const QString phone = QStringLiteral("192.0.2.10");
    // Gives the error of one attempt, or an empty string when the login succeeded. Device,
    // platform and access way stay fixed, so name, password and address are all that vary.
    auto attempt = [&](const QString& user, const QString& password, const QString& from) {
        return store_.login(user, password, QStringLiteral("phone"), QStringLiteral("android"), QStringLiteral("App"), true, from)
            .value(QStringLiteral("error")).toString();
    };
    // Ten wrong guesses at the same instant. Both spellings feed one count, since neither reaches
    // ten on its own. The tenth guess is still answered as a wrong password; the pause shows from
    // the eleventh attempt on.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(attempt(i % 2 ? QStringLiteral("alice") : QStringLiteral("ALICE"), QStringLiteral("guess"), phone),
                  QStringLiteral("invalid_credentials")) << i;
    // Even the right password waits now, for this name from this address only.
    EXPECT_EQ(attempt(QStringLiteral("alice"), QStringLiteral("pw"), phone), QStringLiteral("too_many_requests"));
    EXPECT_EQ(attempt(QStringLiteral("alice"), QStringLiteral("pw"), QStringLiteral("192.0.2.11")), QString());
    EXPECT_EQ(attempt(QStringLiteral("admin"), QStringLiteral("maple735"), phone), QString());

    // The pause lasts 60 seconds from the guesses: at 59 the right password is still turned away,
    // at 60 it works. The attempt refused at 59 does not prolong the pause, and alice's successful
    // login from the other address did not lift it.
    advanceSeconds(59);
    EXPECT_EQ(attempt(QStringLiteral("alice"), QStringLiteral("pw"), phone), QStringLiteral("too_many_requests"));
    advanceSeconds(1);
    EXPECT_EQ(attempt(QStringLiteral("alice"), QStringLiteral("pw"), phone), QString()) << "the pause is over";

    // A success starts the count afresh; failures spread over more than a minute never pause.
    for (int i = 0; i < 20; ++i) {
        // At one guess every 7 seconds, a 60-second span holds at most nine (at 0, 7 and so on up
        // to 56), one short of the ten that start a pause.
        ASSERT_EQ(attempt(QStringLiteral("alice"), QStringLiteral("guess"), phone), QStringLiteral("invalid_credentials")) << i;
        advanceSeconds(7);
    }
}

TEST_F(AuthSessions, FilesWithTokensAreTheOwnersAlone)
{
    // An older service left them readable by everyone.
    writeDataFile(QStringLiteral("terminals.json"), QByteArrayLiteral("[]"));
    // In Qt's permission flags the hex digits stand for owner, user, group and other, so 0x6644
    // lets group and others read. The file must exist with these rights beforehand, to show that
    // saving over an old file narrows them.
    QFile::setPermissions(dataFile(QStringLiteral("terminals.json")), QFileDevice::Permissions(0x6644));
    // The reply does not matter here; the login is made so that the store writes its session and
    // terminal files.
    login(QStringLiteral("alice"));
    store_.waitForWrites();
    for (const char* name : {"users.json", "groups.json", "sessions.json", "terminals.json"}) {
        const QFileInfo file(dataFile(QLatin1String(name)));
        ASSERT_TRUE(file.exists()) << name;
        // The mask leaves out the owner digit and compares user, group and other: 0x0600 is read
        // and write for the user, nothing for the rest.
        EXPECT_EQ(file.permissions() & 0x0777, QFileDevice::Permissions(0x0600)) << name << std::hex << int(file.permissions());
    }
}

TEST_F(AuthSessions, WrongCredentialsAreRefused)
{
    ASSERT_TRUE(store_.createUser(QStringLiteral("off"), QStringLiteral("pw"), QString(), -1));
    ASSERT_TRUE(store_.updateUser(QStringLiteral("off"), {{QStringLiteral("enabled"), false}}));
    // Compared as a whole object, so a refusal may hold nothing beyond these two fields. A wrong
    // password, an unknown name and a disabled account therefore look the same to the client.
    const QJsonObject refused{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("invalid_credentials")}};
    // Passwords are case-sensitive, unlike user names.
    EXPECT_EQ(login(QStringLiteral("alice"), QStringLiteral("pc"), true, QStringLiteral("PW")), refused);
    EXPECT_EQ(login(QStringLiteral("nobody")), refused);
    EXPECT_EQ(login(QStringLiteral("off")), refused);
    // Refused logins must not leave device records behind, or anyone could fill the terminal list
    // without knowing a password.
    EXPECT_TRUE(store_.terminals().isEmpty());
}

TEST_F(AuthSessions, TerminalIsTheDeviceNameAndUserPair)
{
    const QString a = login(QStringLiteral("alice"), QStringLiteral("Phone"), false).value(QStringLiteral("terminalId")).toString();
    advanceSeconds(60);
    // Both names differ in case from the first login, yet the same terminal is found. It keeps its
    // first spelling and its temporary trust although this login asks for more; lastSeen is what
    // moves on.
    const QJsonObject again = login(QStringLiteral("ALICE"), QStringLiteral("PHONE"), true);
    EXPECT_EQ(again.value(QStringLiteral("terminalId")).toString(), a);
    EXPECT_EQ(again.value(QStringLiteral("terminalTrust")).toString(), QStringLiteral("temporary"));
    TerminalRecord terminal;
    ASSERT_TRUE(store_.findTerminal(a, &terminal));
    EXPECT_EQ(terminal.name, QStringLiteral("Phone"));
    EXPECT_EQ(terminal.lastSeen, kStart.addSecs(60));

    const QString other = login(QStringLiteral("admin"), QStringLiteral("Phone"), true, QStringLiteral("maple735"))
                              .value(QStringLiteral("terminalId"))
                              .toString();
    EXPECT_NE(other, a);
    // A nameless device is stored as "unknown-device" and found again.
    const QString unnamed = login(QStringLiteral("alice"), QString()).value(QStringLiteral("terminalId")).toString();
    EXPECT_EQ(login(QStringLiteral("alice"), QString()).value(QStringLiteral("terminalId")).toString(), unnamed);
    ASSERT_TRUE(store_.findTerminal(unnamed, &terminal));
    EXPECT_EQ(terminal.name, QStringLiteral("unknown-device"));
    // Five logins, three records: Phone for alice, Phone for admin, and alice's unnamed device.
    EXPECT_EQ(store_.terminals().size(), 3);
    EXPECT_EQ(terminalsToJson(store_.terminals()).size(), 3);
}

TEST_F(AuthSessions, ApproveAndRevokeTerminals)
{
    const QJsonObject reply = login(QStringLiteral("alice"));
    const QString id = reply.value(QStringLiteral("terminalId")).toString();
    const QString token = tokenOf(reply);

    // The period is at least one day, so 0 and -5 both count as 1. It runs from the current time
    // and replaces the earlier one; if periods were added up, the last case would end later than
    // 30 days after kStart.
    const struct {
        int days;
        qint64 expectDays;
    } approvals[] = {{0, 1}, {-5, 1}, {30, 30}};
    for (const auto& c : approvals) {
        ASSERT_TRUE(store_.setTerminalTrust(id, TrustTrusted, c.days));
        TerminalRecord terminal;
        store_.findTerminal(id, &terminal);
        EXPECT_EQ(terminal.trust, int(TrustTrusted));
        EXPECT_EQ(terminal.trustedUntil, kStart.addDays(c.expectDays)) << c.days;
    }
    store_.waitForWrites();
    EXPECT_EQ(readArray(QStringLiteral("terminals.json")).first().toObject().value(QStringLiteral("trustedUntil")).toString(),
              QStringLiteral("2024-05-31T08:00:00Z"));

    // Marked revoked: the session stays in the table but no longer authenticates.
    ASSERT_TRUE(store_.setTerminalTrust(id, TrustRevoked, 0));
    // findSession does not look at the terminal's trust; authenticate does. That is why the two
    // disagree here, and why approving the device again brings the same token back to life.
    EXPECT_TRUE(store_.findSession(token));
    EXPECT_FALSE(store_.authenticate(token));
    ASSERT_TRUE(store_.setTerminalTrust(id, TrustTrusted, 1));
    EXPECT_TRUE(store_.authenticate(token));

    // Revoked: its sessions end, and the right password no longer logs in from it.
    ASSERT_TRUE(store_.revokeTerminal(id));
    EXPECT_FALSE(store_.findSession(token));
    EXPECT_EQ(sessionsInFile(), 0);
    // Moves the clock so that the refused login leaves a mark: lastSeen is updated to 90 seconds
    // after kStart even though no session is made.
    advanceSeconds(90);
    const QJsonObject refused = login(QStringLiteral("alice"));
    // Unlike a wrong password, this refusal names the terminal and its state. The parentheses
    // around the object keep the preprocessor from splitting the macro argument at the commas
    // between its braces.
    EXPECT_EQ(refused, (QJsonObject{{QStringLiteral("ok"), false},
                                    {QStringLiteral("error"), QStringLiteral("terminal_revoked")},
                                    {QStringLiteral("terminalId"), id},
                                    {QStringLiteral("terminalTrust"), QStringLiteral("revoked")}}));
    TerminalRecord terminal;
    store_.findTerminal(id, &terminal);
    EXPECT_EQ(terminal.lastSeen, kStart.addSecs(90));
    EXPECT_FALSE(terminal.trustedUntil.isValid());
    EXPECT_EQ(sessionsInFile(), 0);

    EXPECT_FALSE(store_.revokeTerminal(QStringLiteral("no-such-id")));
    EXPECT_FALSE(store_.setTerminalTrust(QStringLiteral("no-such-id"), TrustTrusted, 3));
    EXPECT_EQ(store_.removeSessionsOfTerminal(QString()), 0);
}

TEST_F(AuthSessions, LoginReportsEachTrustState)
{
    const QJsonObject first = login(QStringLiteral("alice"));
    const QString id = first.value(QStringLiteral("terminalId")).toString();
    const QString token = tokenOf(first);
    // Trusted comes again after revoked to show that a revoked device can be brought back. The
    // value 7 is accepted by setTerminalTrust and reported as pending.
    const struct {
        int trust;
        const char* reported; // empty: the login is refused
    } cases[] = {{TrustTrusted, "trusted"}, {TrustPending, "pending"},   {TrustTemporary, "temporary"},
                 {TrustRevoked, ""},        {TrustTrusted, "trusted"},   {7, "pending"}};
    for (const auto& c : cases) {
        ASSERT_TRUE(store_.setTerminalTrust(id, c.trust, 1));
        // What the client asks for does not change the trust of a known device.
        for (const bool askTrust : {true, false}) {
            const QJsonObject reply = login(QStringLiteral("alice"), QStringLiteral("phone"), askTrust);
            // An empty string marks the refused case; a refusal must not carry a token, whatever
            // trust was asked for.
            if (*c.reported == '\0') {
                EXPECT_EQ(reply.value(QStringLiteral("error")).toString(), QStringLiteral("terminal_revoked"));
                EXPECT_FALSE(reply.contains(QStringLiteral("token")));
                continue;
            }
            EXPECT_TRUE(reply.value(QStringLiteral("ok")).toBool()) << c.trust;
            EXPECT_EQ(reply.value(QStringLiteral("terminalId")).toString(), id);
            EXPECT_EQ(reply.value(QStringLiteral("terminalTrust")).toString(), QLatin1String(c.reported)) << c.trust;
            EXPECT_TRUE(store_.authenticate(tokenOf(reply)));
        }
    }
    // Thirteen login attempts with one user and device name, and still one record.
    EXPECT_EQ(store_.terminals().size(), 1);
    EXPECT_TRUE(store_.authenticate(token)) << "setting the trust leaves the sessions alone";
}

TEST_F(AuthSessions, TrustPeriodIsReportedNotEnforced)
{
    const QJsonObject first = login(QStringLiteral("alice"));
    const QString id = first.value(QStringLiteral("terminalId")).toString();
    ASSERT_TRUE(store_.setTerminalTrust(id, TrustTrusted, 1));
    // Two days lie between the two limits: past the one-day trust period, but inside the 72-hour
    // life of the session. A failure to authenticate here could not be blamed on session expiry.
    advanceSeconds(2 * 24 * 3600);
    EXPECT_TRUE(store_.authenticate(tokenOf(first)));
    const QJsonObject later = login(QStringLiteral("alice"));
    EXPECT_EQ(later.value(QStringLiteral("terminalTrust")).toString(), QStringLiteral("trusted"));
    TerminalRecord terminal;
    ASSERT_TRUE(store_.findTerminal(id, &terminal));
    EXPECT_EQ(terminal.trustedUntil, kStart.addDays(1));

    // Setting pending or temporary keeps the period; revoking clears it.
    ASSERT_TRUE(store_.setTerminalTrust(id, TrustPending, 9));
    store_.findTerminal(id, &terminal);
    EXPECT_EQ(terminal.trustedUntil, kStart.addDays(1));
    ASSERT_TRUE(store_.setTerminalTrust(id, TrustRevoked, 9));
    store_.findTerminal(id, &terminal);
    EXPECT_FALSE(terminal.trustedUntil.isValid());
}

TEST_F(AuthSessions, SessionsExpire)
{
    // The setting is in hours, with a floor of one: 0 and -4 give 3600 seconds, 2 gives 7200. The
    // null value stands for a missing setting, which gives 72 hours.
    const struct {
        QJsonValue ttl;
        qint64 lifetimeSeconds;
    } cases[] = {{QJsonValue(0), 3600}, {QJsonValue(-4), 3600}, {QJsonValue(2), 7200}, {QJsonValue(), 72 * 3600}};
    for (const auto& c : cases) {
        QJsonObject security;
        // A null ttl is left out rather than inserted, so that case tests an absent key and not a
        // null one.
        if (!c.ttl.isUndefined() && !c.ttl.isNull())
            security.insert(QStringLiteral("sessionTtlHours"), c.ttl);
        // Replaces the whole security object, so the value of the case before cannot linger. The
        // store is not restarted, so the lifetime has to be picked up at login.
        Config::root().insert(QStringLiteral("security"), security);
        // Every case starts from the same instant; otherwise the time spent by the earlier ones
        // would add up.
        clock_ = kStart;
        const QString token = tokenOf(login(QStringLiteral("alice")));
        advanceSeconds(c.lifetimeSeconds);
        // The moment of expiry still belongs to the session. With a lifetime of 3600 seconds it
        // works at 3600 and is gone at 3601, for findSession as well as for authenticate.
        EXPECT_TRUE(store_.authenticate(token)) << c.lifetimeSeconds;
        advanceSeconds(1);
        EXPECT_FALSE(store_.authenticate(token));
        EXPECT_FALSE(store_.findSession(token));
    }
    // Expired sessions stay until the next start-up.
    EXPECT_EQ(sessionsInFile(), 4);
}

TEST_F(AuthSessions, LoadingDropsExpiredSessionsAndKeepsTimelessOnes)
{
    // Five records, three of which survive loading at kStart. "old" ended one second earlier and
    // the last has an empty token, so both are dropped. An empty expiry, and one that cannot be
    // read as a date, load as no expiry at all.
    const QJsonArray sessions{
        QJsonObject{{QStringLiteral("token"), QStringLiteral("old")}, {QStringLiteral("username"), QStringLiteral("alice")},
                    {QStringLiteral("expiresAt"), QStringLiteral("2024-05-01T07:59:59Z")}},
        QJsonObject{{QStringLiteral("token"), QStringLiteral("live")}, {QStringLiteral("username"), QStringLiteral("Alice")},
                    {QStringLiteral("expiresAt"), QStringLiteral("2024-05-01T09:00:00Z")}},
        QJsonObject{{QStringLiteral("token"), QStringLiteral("forever")}, {QStringLiteral("username"), QStringLiteral("alice")},
                    {QStringLiteral("expiresAt"), QString()}},
        QJsonObject{{QStringLiteral("token"), QStringLiteral("garbled")}, {QStringLiteral("username"), QStringLiteral("alice")},
                    {QStringLiteral("expiresAt"), QStringLiteral("soon")}},
        QJsonObject{{QStringLiteral("token"), QString()}, {QStringLiteral("username"), QStringLiteral("alice")}},
    };
    writeDataFile(QStringLiteral("sessions.json"), QJsonDocument(sessions).toJson());
    ASSERT_TRUE(store_.loadSessions());
    EXPECT_FALSE(store_.findSession(QStringLiteral("old")));
    AuthSession live;
    ASSERT_TRUE(store_.findSession(QStringLiteral("live"), &live));
    // The file spells the name "Alice"; the lookup ties it to the account alice regardless of
    // case.
    EXPECT_EQ(live.accountName, QStringLiteral("alice"));
    // A year on, the sessions without an expiry still work and "live" does not. It is counted in
    // the file below all the same, since running out while the store is up does not remove a
    // session.
    advanceSeconds(365LL * 24 * 3600);
    EXPECT_TRUE(store_.authenticate(QStringLiteral("forever")));
    EXPECT_TRUE(store_.authenticate(QStringLiteral("garbled")));
    EXPECT_FALSE(store_.authenticate(QStringLiteral("live")));
    EXPECT_EQ(sessionsInFile(), 3) << "the file is rewritten without the expired session";
}

TEST_F(AuthSessions, LogoutEndsOneSession)
{
    const QString a = tokenOf(login(QStringLiteral("alice"), QStringLiteral("a")));
    const QString b = tokenOf(login(QStringLiteral("alice"), QStringLiteral("b")));
    EXPECT_TRUE(store_.logout(a));
    EXPECT_FALSE(store_.authenticate(a));
    EXPECT_TRUE(store_.authenticate(b));
    // Logging out succeeds for an unknown or empty token too, so true does not mean that a session
    // was ended.
    EXPECT_TRUE(store_.logout(QStringLiteral("unknown")));
    EXPECT_TRUE(store_.logout(QString()));
    EXPECT_EQ(sessionsInFile(), 1);
}

TEST_F(AuthSessions, APasswordChangeCanKeepTheSessionThatMadeIt)
{
    ASSERT_TRUE(store_.createUser(QStringLiteral("bob"), QStringLiteral("pw"), QString(), -1));
    const QString phone = tokenOf(login(QStringLiteral("bob"), QStringLiteral("phone")));
    const QString laptop = tokenOf(login(QStringLiteral("Bob"), QStringLiteral("laptop")));
    // The last argument is the token to spare; bob's other sessions end. The spared one was opened
    // as "Bob", so the spelling used at login makes no difference.
    ASSERT_TRUE(store_.setPassword(QStringLiteral("bob"), QStringLiteral("pw2"), nullptr, laptop));
    EXPECT_TRUE(store_.authenticate(laptop));
    EXPECT_FALSE(store_.findSession(phone));

    // The first change is in force by now, so this login needs the new password. The same rule is
    // then checked for a password changed through updateUser.
    const QString tablet = tokenOf(login(QStringLiteral("bob"), QStringLiteral("tablet"), true, QStringLiteral("pw2")));
    ASSERT_TRUE(store_.updateUser(QStringLiteral("bob"), {{QStringLiteral("password"), QStringLiteral("pw3")}}, nullptr, tablet));
    EXPECT_TRUE(store_.authenticate(tablet));
    EXPECT_FALSE(store_.findSession(laptop));
    EXPECT_EQ(sessionsInFile(), 1) << "the kept session is still on disk";
}

TEST_F(AuthSessions, UserChangesEndTheirSessions)
{
    ASSERT_TRUE(store_.createUser(QStringLiteral("bob"), QStringLiteral("pw"), QString(), -1));
    // Logs in as BOB while the changes below name bob, so sessions have to be matched by account
    // and not by the spelling typed. The default password must keep working between cases, which
    // is why the changes set "pw" again; setting the same password ends the sessions all the same.
    const auto bobToken = [this] { return tokenOf(login(QStringLiteral("BOB"), QStringLiteral("laptop"))); };
    const QString aliceToken = tokenOf(login(QStringLiteral("alice")));

    const struct {
        const char* change;
        std::function<bool()> apply;
    } changes[] = {
        {"password", [this] { return store_.setPassword(QStringLiteral("bob"), QStringLiteral("pw")); }},
        {"updated password",
         [this] { return store_.updateUser(QStringLiteral("bob"), {{QStringLiteral("password"), QStringLiteral("pw")}}); }},
        {"disabled",
         [this] {
             // Enabling bob again lets the next case log in. It also makes the check stricter:
             // with the account active, the token can fail only because the session itself was
             // removed, not because its user is disabled.
             const bool ok = store_.updateUser(QStringLiteral("bob"), {{QStringLiteral("enabled"), false}});
             store_.updateUser(QStringLiteral("bob"), {{QStringLiteral("enabled"), true}});
             return ok;
         }},
        {"deleted", [this] { return store_.deleteUser(QStringLiteral("bob")); }},
    };
    for (const auto& c : changes) {
        const QString token = bobToken();
        ASSERT_TRUE(store_.authenticate(token)) << c.change;
        ASSERT_TRUE(c.apply()) << c.change;
        EXPECT_FALSE(store_.findSession(token)) << c.change;
        EXPECT_TRUE(store_.authenticate(aliceToken)) << c.change;
    }
    EXPECT_EQ(sessionsInFile(), 1);

    // A quota or group change leaves the sessions alone.
    ASSERT_TRUE(store_.updateUser(QStringLiteral("alice"), {{QStringLiteral("quotaBytes"), 10}}));
    EXPECT_TRUE(store_.authenticate(aliceToken));
}

TEST_F(AuthSessions, LookupFailsForMissingOrDisabledUser)
{
    // createSession hands out a token without asking whether the account exists; it is the lookup
    // that refuses it.
    const QString ghost = store_.createSession(QStringLiteral("ghost"), QString(), 1);
    EXPECT_FALSE(store_.findSession(ghost));
    EXPECT_FALSE(store_.authenticate(ghost));

    // A disabled user found in a session file written elsewhere is refused too.
    const QString token = store_.createSession(QStringLiteral("alice"), QString(), 1);
    // Goes through the file and loadUsers because updateUser would end the session itself. This
    // way the session is still there, and authenticate has to notice that its user is disabled.
    writeDataFile(QStringLiteral("users.json"),
                  QJsonDocument(QJsonArray{QJsonObject{{QStringLiteral("username"), QStringLiteral("alice")},
                                                       {QStringLiteral("salt"), QStringLiteral("s")},
                                                       {QStringLiteral("passwordHash"), QStringLiteral("h")},
                                                       {QStringLiteral("enabled"), false}}})
                      .toJson());
    ASSERT_TRUE(store_.loadUsers());
    EXPECT_FALSE(store_.authenticate(token));
}

TEST_F(AuthSessions, ActiveTerminalsSeenWithinTheLastHour)
{
    login(QStringLiteral("alice"), QStringLiteral("old"), false);
    advanceSeconds(120);
    login(QStringLiteral("alice"), QStringLiteral("recent"), true);
    const QString revoked = login(QStringLiteral("alice"), QStringLiteral("gone")).value(QStringLiteral("terminalId")).toString();
    store_.revokeTerminal(revoked);
    // At 61 minutes "old" was last seen 3660 seconds ago and drops out, while "recent", seen at
    // 120 seconds, is 3540 seconds old and counts. At 59 minutes both are within the hour. The
    // revoked device is as fresh as "recent" but is not counted either time.
    clock_ = kStart.addSecs(61 * 60);
    EXPECT_EQ(store_.activeTerminalCount(), 1);
    clock_ = kStart.addSecs(59 * 60);
    EXPECT_EQ(store_.activeTerminalCount(), 2);
}

TEST_F(AuthSessions, FilesRoundTripAcrossARestart)
{
    const QJsonObject reply = login(QStringLiteral("alice"));
    store_.setTerminalTrust(reply.value(QStringLiteral("terminalId")).toString(), TrustTrusted, 30);
    // The second service reads the files as it starts, so what store_ still has to write must be
    // on disk first.
    store_.waitForWrites();
    AuthService restarted;
    // Set before initialize, because loading compares each expiry with the service's clock.
    // Against the real date, a session from kStart would be dropped as expired.
    restarted.setClock([this] { return clock_; });
    restarted.initialize();
    AuthSession session;
    ASSERT_TRUE(restarted.authenticate(tokenOf(reply), &session));
    EXPECT_EQ(session.createdAt, kStart);
    TerminalRecord terminal;
    ASSERT_TRUE(restarted.findTerminal(session.terminalId, &terminal));
    EXPECT_EQ(terminal.trust, int(TrustTrusted));
    EXPECT_EQ(terminal.trustedUntil, kStart.addDays(30));
}

// One account signing in again and again keeps its newest 100 sessions; others keep theirs.
TEST_F(AuthSessions, AnAccountKeepsItsNewestSessions)
{
    ASSERT_TRUE(store_.createUser(QStringLiteral("bob"), QStringLiteral("pw"), QString(), -1));
    // The oldest session of all, and it must outlive alice's 250 logins: the bound is counted per
    // account, not over the whole table.
    const QString bobs = tokenOf(login(QStringLiteral("bob")));
    QStringList tokens;
    for (int i = 0; i < 250; ++i) {
        // One second between logins gives every session a creation time of its own, so which ones
        // are newest is never a tie.
        advanceSeconds(1);
        // Two spellings and five devices share one bound. Counted per spelling or per device, more
        // than 100 of these sessions would survive.
        tokens << tokenOf(login(i % 2 ? QStringLiteral("alice") : QStringLiteral("ALICE"), QStringLiteral("dev-%1").arg(i % 5)));
    }
    // Of 250 tokens the last 100 remain, so the first index that still works is 250 - 100 = 150.
    for (int i = 0; i < tokens.size(); ++i)
        EXPECT_EQ(store_.authenticate(tokens.at(i)), i >= 150) << i;
    EXPECT_TRUE(store_.authenticate(bobs));
    // Alice's 100 and bob's one.
    EXPECT_EQ(sessionsInFile(), 101);
}

// A file written before the bound, holding thousands of one account's sessions: the newest stay.
TEST_F(AuthSessions, LoadingEndsTheOldestSessionsBeyondTheBound)
{
    QJsonArray sessions;
    for (int i = 0; i < 3000; ++i) {
        AuthSession session;
        session.token = QStringLiteral("token-%1").arg(i, 4, 10, QLatin1Char('0'));
        session.username = QStringLiteral("alice");
        session.createdAt = kStart.addSecs(i);
        // Far enough ahead that none is dropped as expired, which leaves the bound as the one
        // reason for a session to go. With 3000 sessions, the first to stay is 3000 - 100 = 2900.
        session.expiresAt = kStart.addDays(30);
        sessions.append(sessionToJson(session));
    }
    writeDataFile(QStringLiteral("sessions.json"), QJsonDocument(sessions).toJson());
    // Must be in place before initialize, which is when the warning is logged.
    LogCapture log;
    AuthService restarted;
    restarted.setClock([this] { return clock_; });
    ASSERT_TRUE(restarted.initialize());
    EXPECT_FALSE(restarted.authenticate(QStringLiteral("token-2899")));
    EXPECT_TRUE(restarted.authenticate(QStringLiteral("token-2900")));
    EXPECT_TRUE(restarted.authenticate(QStringLiteral("token-2999")));
    EXPECT_TRUE(log.text().contains(QStringLiteral("[WARN] Ended 2900 of the oldest sessions: an account keeps at most 100")))
        << log.text().toStdString();
    restarted.waitForWrites();
    EXPECT_EQ(readArray(QStringLiteral("sessions.json")).size(), 100);
}

// What a client says of its device is kept short, and one account keeps a bounded number of
// device records: the least recently seen give way, those never trusted first, and a session
// whose device record went ends with it.
TEST_F(AuthSessions, DeviceRecordsAreBounded)
{
    // Far longer than the 128 characters the store keeps of a device's name, platform and access
    // way.
    const QString huge(20000, QLatin1Char('x'));
    const QJsonObject first = store_.login(QStringLiteral("alice"), QStringLiteral("pw"), huge, huge, huge, true);
    ASSERT_TRUE(first.value(QStringLiteral("ok")).toBool());
    const QString firstId = first.value(QStringLiteral("terminalId")).toString();
    TerminalRecord stored;
    ASSERT_TRUE(store_.findTerminal(firstId, &stored));
    EXPECT_EQ(stored.name, huge.left(128));
    EXPECT_EQ(stored.platform, huge.left(128));
    EXPECT_EQ(stored.accessWay, huge.left(128));
    EXPECT_EQ(store_.login(QStringLiteral("alice"), QStringLiteral("pw"), huge, huge, huge, true).value(QStringLiteral("terminalId")),
              firstId)
        << "the same device is found again under its shortened name";

    advanceSeconds(1);
    // These two devices are seen before the 150 below, so by age alone they would be among the
    // first to go. Their trust is what keeps them.
    const QString trusted = login(QStringLiteral("alice"), QStringLiteral("old-tablet")).value(QStringLiteral("terminalId")).toString();
    ASSERT_TRUE(store_.setTerminalTrust(trusted, TrustTrusted, 30));
    advanceSeconds(1);
    const QString lost = login(QStringLiteral("alice"), QStringLiteral("lost-phone")).value(QStringLiteral("terminalId")).toString();
    ASSERT_TRUE(store_.revokeTerminal(lost));
    ASSERT_TRUE(store_.createUser(QStringLiteral("bob"), QStringLiteral("pw"), QString(), -1));
    const QString bobs = login(QStringLiteral("bob"), QStringLiteral("bob-pc")).value(QStringLiteral("terminalId")).toString();

    // 150 new devices: 153 records for alice, 53 too many.
    QMap<int, QString> tokens;
    for (int i = 0; i < 150; ++i) {
        // Gives each device its own lastSeen, so the order in which records give way is fixed.
        advanceSeconds(1);
        tokens[i] = tokenOf(login(QStringLiteral("alice"), QStringLiteral("d%1").arg(i)));
        ASSERT_FALSE(tokens[i].isEmpty()) << i;
    }
    QSet<QString> names;
    for (const TerminalRecord& terminal : store_.terminals()) {
        if (terminal.username == QLatin1String("alice"))
            names.insert(terminal.name);
    }
    EXPECT_EQ(names.size(), 100);
    EXPECT_TRUE(names.contains(QStringLiteral("old-tablet"))) << "trusted records stay while untrusted ones can go";
    EXPECT_TRUE(names.contains(QStringLiteral("lost-phone"))) << "a revoked device's record is the last to go";
    // The 53 records that go are this one, the oldest without trust, and d0 to d51. What stays is
    // d52 to d149, 98 records, plus the trusted tablet and the revoked phone: 100.
    EXPECT_FALSE(names.contains(huge.left(128)));
    EXPECT_FALSE(names.contains(QStringLiteral("d51")));
    EXPECT_TRUE(names.contains(QStringLiteral("d52")));
    EXPECT_TRUE(names.contains(QStringLiteral("d149")));
    EXPECT_TRUE(store_.findTerminal(bobs)) << "another account's records are its own";
    // The bound of 100 sessions would have spared this token: alice's 100 newest sessions are
    // those of d50 to d149. It ends because its record went.
    EXPECT_FALSE(store_.authenticate(tokens[51])) << "the session of a device record that went ends with it";
    EXPECT_TRUE(store_.authenticate(tokens[52]));
    store_.waitForWrites();
    EXPECT_EQ(readArray(QStringLiteral("terminals.json")).size(), 101);

    // A file from before the bound is cut down as it loads.
    QJsonArray many;
    for (int i = 0; i < 150; ++i) {
        // The number comes before the long filler, so the names still differ after being cut to
        // 128 characters. Later entries were seen later, which makes id-0 to id-49 the ones to go.
        many.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("id-%1").arg(i)},
                                {QStringLiteral("name"), QStringLiteral("old-%1-").arg(i) + huge},
                                {QStringLiteral("username"), QStringLiteral("bob")},
                                {QStringLiteral("platform"), huge},
                                {QStringLiteral("accessWay"), QStringLiteral("Web")},
                                {QStringLiteral("trust"), QStringLiteral("pending")},
                                {QStringLiteral("lastSeen"), kStart.addSecs(i).toString(Qt::ISODate)}});
    }
    // A record of an account deleted before the last stop goes with it, revoked or not.
    many.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("gone")}, {QStringLiteral("name"), QStringLiteral("Web")},
                            {QStringLiteral("username"), QStringLiteral("carol")}, {QStringLiteral("trust"), QStringLiteral("revoked")}});
    // Takes the place of the file store_ wrote. Its writes were waited for above, so none can land
    // on top of this one.
    writeDataFile(QStringLiteral("terminals.json"), QJsonDocument(many).toJson());
    LogCapture log;
    AuthService again;
    ASSERT_TRUE(again.initialize());
    const QVector<TerminalRecord> loaded = again.terminals();
    // 151 records are read: carol's goes because she has no account, then bob's 50 oldest go to
    // the bound. The warning counts carol's record alone. A mismatch must stop the test here,
    // since first() may not be called on an empty vector.
    ASSERT_EQ(loaded.size(), 100);
    EXPECT_FALSE(again.findTerminal(QStringLiteral("gone")));
    EXPECT_TRUE(log.text().contains(QStringLiteral("[WARN] Dropped 1 device record(s) of accounts that are gone")));
    EXPECT_EQ(loaded.first().id, QStringLiteral("id-50"));
    EXPECT_EQ(loaded.first().platform.size(), 128);
}

TEST_F(AuthSessions, ConcurrentLoginsFromManyThreads)
{
    // Drops the clock that tests move by hand. The service started at the end gets no clock
    // either, so both judge expiry by the same time.
    store_.setClock({});
    constexpr int kThreads = 8;
    // 8 threads with 10 logins each make 80 sessions for alice. Keep the product at 100 or below,
    // or the bound per account would end some of them and the checks below would fail.
    constexpr int kLoginsEach = 10;
    std::mutex mutex;
    QSet<QString> tokens;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference and outlives them, as they are joined before the test ends.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLoginsEach; ++i) {
                // Half the threads share one device, so they race on the same terminal.
                const QString device = t % 2 ? QStringLiteral("shared") : QStringLiteral("dev-%1").arg(t);
                // Threads 0, 3 and 6 log in as ALICE. Thread 3 is also on the shared device, so
                // the race includes two spellings of the same account.
                const QJsonObject reply = login(t % 3 ? QStringLiteral("alice") : QStringLiteral("ALICE"), device);
                const QString token = tokenOf(reply);
                if (!reply.value(QStringLiteral("ok")).toBool() || !store_.authenticate(token))
                    ++failures;
                // Taken only after the store calls, so that the logins themselves still overlap.
                // It guards the set, which may not be changed by two threads at once.
                std::lock_guard<std::mutex> lock(mutex);
                tokens.insert(token);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    // 80 different tokens show that no two logins were given the same one.
    EXPECT_EQ(tokens.size(), kThreads * kLoginsEach);
    // The even threads 0, 2, 4 and 6 have a device each and the odd ones share one: 8 / 2 + 1 = 5
    // records. Any more would mean that two logins had both created the shared terminal.
    EXPECT_EQ(store_.terminals().size(), kThreads / 2 + 1);
    EXPECT_EQ(sessionsInFile(), kThreads * kLoginsEach);
    EXPECT_EQ(readArray(QStringLiteral("terminals.json")).size(), kThreads / 2 + 1);

    AuthService restarted;
    restarted.initialize();
    for (const QString& token : tokens)
        EXPECT_TRUE(restarted.authenticate(token));
}

TEST_F(AuthSessions, MixedOperationsFromManyThreads)
{
    // Logins, pairings and password changes take the store's locks in different
    // combinations; run together they must neither deadlock nor lose a session.
    store_.setClock({});
    ASSERT_TRUE(store_.createUser(QStringLiteral("bob"), QStringLiteral("pw"), QString(), -1));
    // Two threads open a session for alice in every round, 50 in all. More than 50 rounds would
    // pass the bound of 100 per account, and the check that all her tokens still work would fail.
    constexpr int kRounds = 25;
    std::mutex mutex;
    QStringList aliceTokens;
    std::atomic<int> failures{0};
    // Called from the login thread and the pairing thread, hence the lock. The list is read
    // without it once all threads are joined.
    const auto keep = [&](const QString& token) {
        std::lock_guard<std::mutex> lock(mutex);
        aliceTokens << token;
    };
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            const QString token = tokenOf(login(QStringLiteral("alice"), QStringLiteral("dev-%1").arg(i % 3)));
            if (!store_.authenticate(token))
                ++failures;
            keep(token);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            // Pairing in its required order: a code is made for the device, approved for alice,
            // then polled. The ready reply holds its token under the same key as a login reply, so
            // tokenOf works on it.
            const QString code = store_.createPairingCode(QStringLiteral("TV")).value(QStringLiteral("code")).toString();
            if (!store_.approvePairing(code, QStringLiteral("alice")).value(QStringLiteral("ok")).toBool())
                ++failures;
            const QJsonObject ready = store_.pollPairing(code);
            if (ready.value(QStringLiteral("status")).toString() != QLatin1String("ready"))
                ++failures;
            keep(tokenOf(ready));
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            // Results are ignored because some of these logins are meant to fail: odd rounds leave
            // bob disabled, so the login of the next round is refused. The last round, 24, is even
            // and leaves him enabled.
            login(QStringLiteral("bob"), QStringLiteral("laptop"));
            store_.setPassword(QStringLiteral("bob"), QStringLiteral("pw"));
            store_.updateUser(QStringLiteral("bob"), {{QStringLiteral("enabled"), i % 2 == 0}});
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            // Reads whose results do not matter; they are here to take the store's locks while the
            // other threads change it.
            store_.users();
            store_.terminals();
            store_.activeTerminalCount();
            store_.findSession(QStringLiteral("no-such-token"));
        }
    });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);

    // Ends whatever bob still has open, so the session file can be compared with alice's tokens
    // alone: 25 from logins and 25 from pairings.
    ASSERT_TRUE(store_.setPassword(QStringLiteral("bob"), QStringLiteral("pw")));
    for (const QString& token : aliceTokens)
        EXPECT_TRUE(store_.authenticate(token));
    EXPECT_EQ(sessionsInFile(), aliceTokens.size()) << "bob's sessions ended with his last password change";
}

} // namespace
