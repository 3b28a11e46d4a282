// TV pairing: a six-digit code, approved by a logged-in user, collected once by the TV.
#include "account_fixture.h"

#include <QRegularExpression>
#include <QSet>

#include <functional>

namespace {

// Plays both sides of TV pairing against a real account store: a TV starts a code and polls it, a
// user approves it, and one poll hands out the login. The store reads its time from the fixture's
// clock, so a code expires or a limit lifts only when a test moves that clock on from this start.
// The addresses passed to start and poll stand for devices and networks, and the later tests use
// them to reach the caps on live codes and on guesses at unknown ones. Codes and counts build up
// within a test, so the order of its calls matters; each test begins with a fresh fixture.
const QDateTime kStart(QDate(2024, 5, 1), QTime(20, 0), Qt::UTC);

// Remembers which address started each code, so that a later poll can come from the same TV.
class TvPairingTest : public ClockedStoreFixture {
protected:
    TvPairingTest() : ClockedStoreFixture(kStart) {}

    // Each TV from an address of its own, as a household's would be.
    QString startCode(const QString& name = QString())
    {
        // The counter is written in hex as the third address group, so each code comes from a
        // different IPv6 /48. That keeps tests that start many codes clear of both the per-device
        // and the per-network caps.
        const QString address = QStringLiteral("2001:db8:%1::1").arg(++tvs_, 0, 16);
        const QString code = store_.createPairingCode(name, address).value(QStringLiteral("code")).toString();
        // If an expired code is ever drawn again, the newer address replaces the older one.
        tvOf_.insert(code, address);
        return code;
    }

    // The status the TV that started `code` sees when it polls.
    QString statusSeenByTv(const QString& code)
    {
        return store_.pollPairing(code, tvOf_.value(code)).value(QStringLiteral("status")).toString();
    }

    // Never reset within a test, so no address repeats even after the clock has moved past earlier
    // codes.
    int tvs_ = 0;
    QHash<QString, QString> tvOf_;
};

// Follows one code through its states: pending until approved, ready for a single poll, then
// missing. Replies are mostly compared as whole objects, so an unexpected extra field fails too.
TEST_F(TvPairingTest, FromStartToOneTimeHandOut)
{
    const QJsonObject started = store_.createPairingCode(QStringLiteral("  Bedroom TV "));
    const QString code = started.value(QStringLiteral("code")).toString();
    EXPECT_EQ(started, (QJsonObject{{QStringLiteral("ok"), true},
                                    {QStringLiteral("code"), code},
                                    {QStringLiteral("expiresIn"), 300},
                                    {QStringLiteral("terminalName"), QStringLiteral("Bedroom TV")}}));
    EXPECT_EQ(store_.pollPairing(code),
              (QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("status"), QStringLiteral("pending")}}));

    // The name is typed in capitals on purpose. The TV's reply repeats it as typed, while the
    // session carries the stored account name "admin".
    EXPECT_EQ(store_.approvePairing(code, QStringLiteral("ADMIN")),
              (QJsonObject{{QStringLiteral("ok"), true},
                           {QStringLiteral("status"), QStringLiteral("ready")},
                           {QStringLiteral("terminalName"), QStringLiteral("Bedroom TV")}}));
    // The session exists from the approval on, before the TV has collected anything.
    EXPECT_EQ(sessionsInFile(), 1);
    EXPECT_EQ(store_.approvePairing(code, QStringLiteral("admin")),
              (QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("status"), QStringLiteral("ready")}}));
    EXPECT_EQ(sessionsInFile(), 1) << "a second approval makes no second session";

    // This poll uses the code up, so its reply is kept and all the checks read from it; polling
    // again for each field would get "missing".
    const QJsonObject ready = store_.pollPairing(code);
    EXPECT_EQ(ready.value(QStringLiteral("status")).toString(), QStringLiteral("ready"));
    EXPECT_EQ(ready.value(QStringLiteral("username")).toString(), QStringLiteral("ADMIN"));
    EXPECT_EQ(ready.value(QStringLiteral("group")).toString(), QStringLiteral("kova_administrators"));
    // Approval by an administrator logs the TV in but does not make its terminal trusted.
    EXPECT_EQ(ready.value(QStringLiteral("terminalTrust")).toString(), QStringLiteral("pending"));
    AuthSession session;
    ASSERT_TRUE(store_.authenticate(ready.value(QStringLiteral("token")).toString(), &session));
    EXPECT_EQ(session.terminalId, ready.value(QStringLiteral("terminalId")).toString());
    EXPECT_EQ(session.accountName, QStringLiteral("admin"));
    TerminalRecord terminal;
    ASSERT_TRUE(store_.findTerminal(session.terminalId, &terminal));
    EXPECT_EQ(terminal.platform, QStringLiteral("android-tv"));
    EXPECT_EQ(terminal.accessWay, QStringLiteral("App"));
    EXPECT_EQ(terminal.name, QStringLiteral("Bedroom TV"));

    const QJsonObject missing{{QStringLiteral("ok"), false},
                              {QStringLiteral("status"), QStringLiteral("missing")},
                              {QStringLiteral("error"), QStringLiteral("not_found")}};
    // A collected code gets the same answer as one that never existed.
    EXPECT_EQ(store_.pollPairing(code), missing);
}

// None of these refusals uses the code up, as the final poll shows.
TEST_F(TvPairingTest, RefusedApprovals)
{
    // Started without a name, so the TV goes by the default "Living-Room". The terminal registered
    // below has that same name, which is how the approval comes to meet the revoked one.
    const QString code = startCode();
    EXPECT_EQ(store_.approvePairing(code, QStringLiteral("  ")),
              (QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("unauthorized")}}));
    // Codes begin with 1 to 9, so "000000" can never be a live one.
    EXPECT_EQ(store_.approvePairing(QStringLiteral("000000"), QStringLiteral("admin")),
              (QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("not_found")}}));

    // The TV's terminal (its name and the approving user) was revoked earlier.
    const TerminalRecord tv = store_.registerTerminal(QStringLiteral("Living-Room"), QStringLiteral("admin"),
                                                      QStringLiteral("android-tv"), QStringLiteral("App"), true);
    store_.revokeTerminal(tv.id);
    EXPECT_EQ(store_.approvePairing(code, QStringLiteral("admin")),
              (QJsonObject{{QStringLiteral("ok"), false},
                           {QStringLiteral("error"), QStringLiteral("terminal_revoked")},
                           {QStringLiteral("terminalId"), tv.id},
                           {QStringLiteral("terminalTrust"), QStringLiteral("revoked")}}));
    // The refusal goes to the approving user only; the TV still sees a code that waits.
    EXPECT_EQ(statusSeenByTv(code), QStringLiteral("pending"));
}

// The limit is inclusive: at 300 seconds the code still answers, at 301 it is gone, whether or not
// it was approved.
TEST_F(TvPairingTest, CodesExpireAfterFiveMinutesButSessionsStay)
{
    const QString waiting = startCode();
    const QString approved = startCode();
    ASSERT_TRUE(store_.approvePairing(approved, QStringLiteral("admin")).value(QStringLiteral("ok")).toBool());
    clock_ = kStart.addSecs(300);
    // Only the waiting code is polled here. Polling the approved one would collect it, and its
    // "missing" a second later would prove nothing about expiry.
    EXPECT_EQ(statusSeenByTv(waiting), QStringLiteral("pending"));
    clock_ = kStart.addSecs(301);
    EXPECT_EQ(statusSeenByTv(waiting), QStringLiteral("missing"));
    EXPECT_EQ(statusSeenByTv(approved), QStringLiteral("missing"));
    EXPECT_EQ(store_.approvePairing(waiting, QStringLiteral("admin")).value(QStringLiteral("error")).toString(),
              QStringLiteral("not_found"));

    store_.waitForWrites();
    // The TV never collected its token, so the test takes it from the sessions file, after waiting
    // for pending writes. It still authenticates because the session does not end with the code.
    const QString token = readArray(QStringLiteral("sessions.json")).first().toObject().value(QStringLiteral("token")).toString();
    EXPECT_TRUE(store_.authenticate(token));
}

// Whatever ends the approval's session before the TV collects it leaves the TV a code that is
// gone, never a token that opens nothing.
TEST_F(TvPairingTest, AnApprovalWhoseSessionEndedBeforeThePollIsGone)
{
    // Each change is applied between approval and poll, on a user created anew for that round.
    // Only the last one needs the terminal id; the others reach the session through the user.
    const struct {
        const char* change;
        std::function<void(const QString& terminalId)> apply;
    } changes[] = {
        {"disabled", [this](const QString&) { store_.updateUser(QStringLiteral("bob"), {{QStringLiteral("enabled"), false}}); }},
        {"password", [this](const QString&) { store_.setPassword(QStringLiteral("bob"), QStringLiteral("new")); }},
        {"deleted", [this](const QString&) { store_.deleteUser(QStringLiteral("bob")); }},
        {"terminal revoked", [this](const QString& terminalId) { store_.revokeTerminal(terminalId); }},
    };
    for (const auto& c : changes) {
        ASSERT_TRUE(store_.createUser(QStringLiteral("bob"), QStringLiteral("pw"), QString(), -1)) << c.change;
        // A terminal name of its own for each round lets the search below pick this round's
        // terminal and not one left by an earlier round.
        const QString name = QStringLiteral("TV ") + QString::fromLatin1(c.change);
        const QString code = startCode(name);
        ASSERT_TRUE(store_.approvePairing(code, QStringLiteral("bob")).value(QStringLiteral("ok")).toBool()) << c.change;
        TerminalRecord tv;
        for (const TerminalRecord& terminal : store_.terminals())
            if (terminal.name == name)
                tv = terminal;
        c.apply(tv.id);
        const QJsonObject reply = store_.pollPairing(code, tvOf_.value(code));
        EXPECT_EQ(reply, (QJsonObject{{QStringLiteral("ok"), false},
                                      {QStringLiteral("status"), QStringLiteral("missing")},
                                      {QStringLiteral("error"), QStringLiteral("not_found")}}))
            << c.change;
        // A second poll checks that the first did not bring the code back or leave it half
        // collected.
        EXPECT_EQ(statusSeenByTv(code), QStringLiteral("missing")) << c.change;
        // Clears the name for the next round's createUser. After the "deleted" change there is no
        // such user left, and the result is deliberately not checked.
        store_.deleteUser(QStringLiteral("bob"));
    }
}

TEST_F(TvPairingTest, CodesAreSixDistinctDigits)
{
    // The first digit is never zero, so a code keeps its six digits even if it is handled as a
    // number.
    const QRegularExpression sixDigits(QStringLiteral("^[1-9][0-9]{5}$"));
    // Each round fills the table; the codes held at once are distinct.
    for (int round = 0; round < 4; ++round) {
        QSet<QString> codes;
        for (int i = 0; i < 64; ++i) {
            const QString code = startCode();
            EXPECT_TRUE(sixDigits.match(code).hasMatch()) << code.toStdString();
            codes.insert(code);
        }
        EXPECT_EQ(codes.size(), 64) << round;
        // One second past the lifetime, so the next round starts with none of these codes live.
        clock_ = clock_.addSecs(301);
    }
    EXPECT_EQ(store_.createPairingCode(QString()).value(QStringLiteral("terminalName")).toString(),
              QStringLiteral("Living-Room"));
    // Blanks are trimmed before the name is cut to 128 characters. Cutting first would keep the
    // space and 127 letters, and trimming would then leave only 127.
    EXPECT_EQ(store_.createPairingCode(QStringLiteral(" ") + QString(100000, QLatin1Char('n')))
                  .value(QStringLiteral("terminalName")).toString(),
              QString(128, QLatin1Char('n')));
}

// The same reply serves a refused start and a refused poll. It has no "status" field, so a refused
// poll cannot be confused with "missing" or "pending".
const QJsonObject kTooMany{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("too_many_requests")}};

// Takes the polling address explicitly, for tests where someone other than the TV that started the
// code asks. A refused poll comes back as an empty string.
QString pollStatus(AuthService& store, const QString& code, const QString& from)
{
    return store.pollPairing(code, from).value(QStringLiteral("status")).toString();
}

// Starting needs no login, so the codes held at once are capped. Hundreds of devices asking
// once each leave the household TV's code alone, and a full share refuses the newcomer rather
// than take back a code a TV shows; the household's own network keeps places of its own.
TEST_F(TvPairingTest, CodesGivenOutStayUntilTheyExpire)
{
    // Each device on a network of its own, outside the household.
    const auto device = [](int i) { return QStringLiteral("%1.%2.0.1").arg(20 + i / 250).arg(i % 250); };
    const QString household = QStringLiteral("192.168.1.50");
    const QJsonObject tv = store_.createPairingCode(QStringLiteral("TV"), household);
    ASSERT_TRUE(tv.value(QStringLiteral("ok")).toBool());
    const QString tvCode = tv.value(QStringLiteral("code")).toString();

    // Counts only codes held outside the household; the TV's own code above is not included.
    int started = 0;
    for (int d = 0; d < 300; ++d, ++started) {
        // Together the two loops move the clock by less than four seconds, so none of these codes
        // expires while the share fills.
        clock_ = clock_.addMSecs(10);
        ASSERT_TRUE(store_.createPairingCode(QStringLiteral("TV"), device(d)).value(QStringLiteral("ok")).toBool()) << d;
    }
    EXPECT_EQ(pollStatus(store_, tvCode, household), QStringLiteral("pending"));

    // Then devices asking four times each fill what callers outside the household may hold: the
    // newcomer past it is refused, the household's next TV is not.
    for (int i = 0; started < 896; ++i, ++started) {
        clock_ = clock_.addMSecs(1);
        // 596 starts are spread over 149 further devices, exactly four each, which is as many as
        // one device may hold. That brings the outside total to 896.
        ASSERT_TRUE(store_.createPairingCode(QStringLiteral("TV"), device(300 + i / 4)).value(QStringLiteral("ok")).toBool())
            << started;
    }
    // None of these addresses holds a code yet, so only the shared cap on outside callers can
    // refuse them.
    for (const QString& newcomer : {device(900), QStringLiteral("2001:db8:9::1"), QStringLiteral("192.0.2.50")})
        EXPECT_EQ(store_.createPairingCode(QStringLiteral("TV"), newcomer), kTooMany) << newcomer.toStdString();
    // A private IPv4, a unique local IPv6 and a link-local IPv6 address all count as household.
    for (const QString& householdTv : {QStringLiteral("192.168.1.51"), QStringLiteral("fd00:1::5"), QStringLiteral("fe80::7")})
        EXPECT_TRUE(store_.createPairingCode(QStringLiteral("TV"), householdTv).value(QStringLiteral("ok")).toBool())
            << householdTv.toStdString();
    EXPECT_EQ(pollStatus(store_, tvCode, household), QStringLiteral("pending"));
    ASSERT_TRUE(store_.approvePairing(tvCode, QStringLiteral("admin")).value(QStringLiteral("ok")).toBool());
    // Collecting the code frees its place, which leaves the household with the three codes started
    // just above.
    EXPECT_EQ(pollStatus(store_, tvCode, household), QStringLiteral("ready"));

    // The household fills the rest of the table (896 codes outside it, three of its own held);
    // expired ones free them all.
    for (int i = 0; i < 1024 - 896 - 3; ++i)
        ASSERT_TRUE(store_.createPairingCode(QStringLiteral("TV"), QStringLiteral("10.0.%1.%2").arg(i / 4 / 250).arg(1 + i / 4 % 250))
                        .value(QStringLiteral("ok"))
                        .toBool())
            << i;
    EXPECT_EQ(store_.createPairingCode(QStringLiteral("TV"), QStringLiteral("10.9.9.9")), kTooMany) << "the table is full";
    EXPECT_EQ(store_.createPairingCode(QStringLiteral("TV"), device(900)), kTooMany);
    clock_ = clock_.addSecs(301);
    EXPECT_TRUE(store_.createPairingCode(QStringLiteral("TV"), device(901)).value(QStringLiteral("ok")).toBool());
}

// A network outside the household (an IPv4 /16, an IPv6 /48) holds at most 64 codes, however
// many devices it asks from: 300 /64s of one /48 asking five times each leave the table to
// everyone else.
TEST_F(TvPairingTest, OneNetworkHoldsAtMostSixtyFourLiveCodes)
{
    struct Case {
        const char* label;
        std::function<QString(int)> device;
        QString neighbour; // a device of the next network
    };
    // Both generators stay inside one network for all 300 devices: the IPv6 one varies only the
    // fourth group, the IPv4 one only the last two numbers. The neighbour differs by one in the
    // network part.
    const Case cases[] = {
        {"/64s of one IPv6 /48", [](int i) { return QStringLiteral("2001:db8:77:%1::1").arg(i + 1, 0, 16); },
         QStringLiteral("2001:db8:78::1")},
        {"addresses of one IPv4 /16", [](int i) { return QStringLiteral("198.18.%1.%2").arg(i / 250).arg(1 + i % 250); },
         QStringLiteral("198.19.0.1")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        int given = 0;
        // Each device may hold four, so its fifth request is refused anyway. Sixteen devices with
        // four codes each reach 64, and from then on the whole network is refused, whichever
        // device asks.
        for (int d = 0; d < 300; ++d) {
            for (int i = 0; i < 5; ++i)
                given += store_.createPairingCode(QStringLiteral("TV"), c.device(d)).value(QStringLiteral("ok")).toBool() ? 1 : 0;
        }
        EXPECT_EQ(given, 64);
        // Other networks must still be served while this one is full, both the adjacent one and
        // the household.
        EXPECT_TRUE(store_.createPairingCode(QStringLiteral("TV"), c.neighbour).value(QStringLiteral("ok")).toBool());
        EXPECT_TRUE(store_.createPairingCode(QStringLiteral("TV"), QStringLiteral("192.168.0.%1").arg(given)).value(QStringLiteral("ok")).toBool())
            << "the household's TV";
    }
}

// One device is one IPv4 address, or one IPv6 /64 however many addresses it takes in it.
TEST_F(TvPairingTest, OneDeviceHoldsAtMostFourLiveCodes)
{
    struct Case {
        const char* label;
        QStringList addresses;
    };
    // The mapped form has to be reduced to its IPv4 address, or one device could hold four codes
    // under each spelling. The IPv6 addresses share their first four groups, 2001:db8:1:2, and
    // differ only after them.
    const Case cases[] = {
        {"IPv4 as mapped IPv6 too", {"198.51.100.9", "::ffff:198.51.100.9"}},
        {"addresses of one /64", {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2:ffff::3", "2001:db8:1:2:abcd:1:2:3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The addresses take turns: the two IPv4 spellings start two codes each, the four IPv6
        // addresses one each. No single address reaches four, so the refusals below show that the
        // counts are added up per device.
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(store_.createPairingCode(QStringLiteral("TV"), c.addresses.value(i % c.addresses.size()))
                            .value(QStringLiteral("ok"))
                            .toBool())
                << i;
        }
        for (const QString& address : c.addresses)
            EXPECT_EQ(store_.createPairingCode(QStringLiteral("TV"), address), kTooMany) << address.toStdString();
    }
    // This address is in the same /48 as the case above, so it also shows that the device cap
    // stops at the /64.
    EXPECT_TRUE(store_.createPairingCode(QStringLiteral("TV"), QStringLiteral("2001:db8:1:3::1")).value(QStringLiteral("ok")).toBool())
        << "the next /64 is another device";
}

TEST_F(TvPairingTest, OneAddressHoldsAtMostFourLiveCodes)
{
    const QString tv = QStringLiteral("198.51.100.7");
    QStringList codes;
    for (int i = 0; i < 4; ++i) {
        const QJsonObject started = store_.createPairingCode(QStringLiteral("TV"), tv);
        ASSERT_TRUE(started.value(QStringLiteral("ok")).toBool()) << i;
        codes << started.value(QStringLiteral("code")).toString();
    }
    EXPECT_EQ(store_.createPairingCode(QStringLiteral("TV"), tv), kTooMany);
    EXPECT_TRUE(store_.createPairingCode(QStringLiteral("TV"), QStringLiteral("198.51.100.8")).value(QStringLiteral("ok")).toBool())
        << "another address still has room";

    // A code collected, or expired, frees its place.
    ASSERT_TRUE(store_.approvePairing(codes.first(), QStringLiteral("admin")).value(QStringLiteral("ok")).toBool());
    // The first code is approved and then polled from its own address, and that poll is what
    // collects it.
    EXPECT_EQ(store_.pollPairing(codes.first(), tv).value(QStringLiteral("status")).toString(), QStringLiteral("ready"));
    EXPECT_TRUE(store_.createPairingCode(QStringLiteral("TV"), tv).value(QStringLiteral("ok")).toBool());
    // Collecting one code freed one place, and the start above has already taken it.
    EXPECT_EQ(store_.createPairingCode(QStringLiteral("TV"), tv), kTooMany);
    // All four codes were started at kStart, so a single step past the lifetime frees every place
    // at once.
    clock_ = kStart.addSecs(301);
    EXPECT_TRUE(store_.createPairingCode(QStringLiteral("TV"), tv).value(QStringLiteral("ok")).toBool());
}

TEST_F(TvPairingTest, WalkingUnknownCodesIsStoppedForTheRestOfTheMinute)
{
    const QString tv = QStringLiteral("198.51.100.7");
    // An address apart from the TV's, so that the guesses are not counted against the TV.
    const QString walker = QStringLiteral("203.0.113.9");
    const QString code = store_.createPairingCode(QStringLiteral("TV"), tv).value(QStringLiteral("code")).toString();
    auto unknown = [&](int i) { return QString::number(100000 + i); };

    for (int i = 0; i < 30; ++i) {
        if (unknown(i) == code)
            continue;
        ASSERT_EQ(store_.pollPairing(unknown(i), walker).value(QStringLiteral("status")).toString(), QStringLiteral("missing")) << i;
    }
    // The 31st unknown code, and every code after it, even a live one, learns nothing.
    EXPECT_EQ(store_.pollPairing(unknown(31), walker), kTooMany);
    EXPECT_EQ(store_.pollPairing(code, walker), kTooMany);
    // The TV polling its own code is never slowed, and other addresses are not affected.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(store_.pollPairing(code, tv).value(QStringLiteral("status")).toString(), QStringLiteral("pending")) << i;
    // The TV's address has its own count of unknown codes. The hundred polls of its live code did
    // not use any of it up, so this guess is still answered.
    EXPECT_EQ(store_.pollPairing(unknown(32), tv).value(QStringLiteral("status")).toString(), QStringLiteral("missing"));

    // The guesses were all made at kStart. At 59 seconds they still count; at exactly 60 they have
    // dropped out and the walker is answered again.
    clock_ = kStart.addSecs(59);
    EXPECT_EQ(store_.pollPairing(unknown(33), walker), kTooMany);
    clock_ = kStart.addSecs(60);
    EXPECT_EQ(store_.pollPairing(unknown(33), walker).value(QStringLiteral("status")).toString(), QStringLiteral("missing"));
}

// Outside the household unknown codes are counted by network as well: 80 /64s of one /48 (or
// addresses of one IPv4 /16) asking once each are held back together past 60 a minute, while the
// next network, the household's devices, and a TV polling its own code from that network are not.
TEST_F(TvPairingTest, WalkingUnknownCodesFromOneNetworkIsStoppedTogether)
{
    struct Case {
        const char* label;
        std::function<QString(int)> device;
        QString neighbour;
    };
    const Case cases[] = {
        {"/64s of one IPv6 /48", [](int i) { return QStringLiteral("2001:db8:77:%1::1").arg(i + 1, 0, 16); },
         QStringLiteral("2001:db8:78::1")},
        {"addresses of one IPv4 /16", [](int i) { return QStringLiteral("198.18.%1.1").arg(i); }, QStringLiteral("198.19.0.1")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // On the walkers' network but not one of the 80 that guess, so its later poll shows that a
        // live code is answered even while its network is held back.
        const QString tv = c.device(200);
        const QString code = store_.createPairingCode(QStringLiteral("TV"), tv).value(QStringLiteral("code")).toString();
        int answered = 0;
        for (int d = 0; d < 80; ++d)
            answered += pollStatus(store_, QString::number(100000 + d), c.device(d)) == QLatin1String("missing") ? 1 : 0;
        // Each device guesses only once, far below the 30 a single address may make, so the 20
        // refusals come from the count for the network.
        EXPECT_EQ(answered, 60);
        EXPECT_EQ(store_.pollPairing(QStringLiteral("999999"), c.device(81)), kTooMany);
        EXPECT_EQ(pollStatus(store_, code, tv), QStringLiteral("pending"));
        EXPECT_EQ(pollStatus(store_, QStringLiteral("999999"), c.neighbour), QStringLiteral("missing"));
        // The clock stands still between the two cases, so by the second one the household has
        // made 80 guesses within the minute. That is past the 60 allowed to an outside network,
        // and they are still answered.
        for (int d = 0; d < 40; ++d)
            ASSERT_EQ(pollStatus(store_, QString::number(100000 + d), QStringLiteral("192.168.7.%1").arg(d)), QStringLiteral("missing")) << d;
    }
    clock_ = kStart.addSecs(60);
    // An address in the first case's /48 that has not guessed before; it is answered because the
    // network's count has run out, not because of its own.
    EXPECT_EQ(pollStatus(store_, QStringLiteral("999999"), QStringLiteral("2001:db8:77:99::1")), QStringLiteral("missing"));
}

} // namespace
