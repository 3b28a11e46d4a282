// TV pairing: a six-digit code, approved by a logged-in user, collected once by the TV.
#include "account_fixture.h"

#include <QRegularExpression>
#include <QSet>

namespace {

const QDateTime kStart(QDate(2024, 5, 1), QTime(20, 0), Qt::UTC);

class TvPairingTest : public ClockedStoreFixture {
protected:
    TvPairingTest() : ClockedStoreFixture(kStart) {}

    // Each TV from an address of its own, as a household's would be.
    QString startCode(const QString& name = QString())
    {
        const QString address = QStringLiteral("2001:db8::%1").arg(++tvs_, 0, 16);
        return store_.createPairingCode(name, address).value(QStringLiteral("code")).toString();
    }

    int tvs_ = 0;
};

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

    EXPECT_EQ(store_.approvePairing(code, QStringLiteral("ADMIN")),
              (QJsonObject{{QStringLiteral("ok"), true},
                           {QStringLiteral("status"), QStringLiteral("ready")},
                           {QStringLiteral("terminalName"), QStringLiteral("Bedroom TV")}}));
    EXPECT_EQ(sessionsInFile(), 1);
    EXPECT_EQ(store_.approvePairing(code, QStringLiteral("admin")),
              (QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("status"), QStringLiteral("ready")}}));
    EXPECT_EQ(sessionsInFile(), 1) << "a second approval makes no second session";

    const QJsonObject ready = store_.pollPairing(code);
    EXPECT_EQ(ready.value(QStringLiteral("status")).toString(), QStringLiteral("ready"));
    EXPECT_EQ(ready.value(QStringLiteral("username")).toString(), QStringLiteral("ADMIN"));
    EXPECT_EQ(ready.value(QStringLiteral("group")).toString(), QStringLiteral("kova_administrators"));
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
    EXPECT_EQ(store_.pollPairing(code), missing);
}

TEST_F(TvPairingTest, RefusedApprovals)
{
    const QString code = startCode();
    EXPECT_EQ(store_.approvePairing(code, QStringLiteral("  ")),
              (QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("unauthorized")}}));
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
    EXPECT_EQ(store_.pollPairing(code).value(QStringLiteral("status")).toString(), QStringLiteral("pending"));
}

TEST_F(TvPairingTest, CodesExpireAfterFiveMinutesButSessionsStay)
{
    const QString waiting = startCode();
    const QString approved = startCode();
    ASSERT_TRUE(store_.approvePairing(approved, QStringLiteral("admin")).value(QStringLiteral("ok")).toBool());
    clock_ = kStart.addSecs(300);
    EXPECT_EQ(store_.pollPairing(waiting).value(QStringLiteral("status")).toString(), QStringLiteral("pending"));
    clock_ = kStart.addSecs(301);
    EXPECT_EQ(store_.pollPairing(waiting).value(QStringLiteral("status")).toString(), QStringLiteral("missing"));
    EXPECT_EQ(store_.pollPairing(approved).value(QStringLiteral("status")).toString(), QStringLiteral("missing"));
    EXPECT_EQ(store_.approvePairing(waiting, QStringLiteral("admin")).value(QStringLiteral("error")).toString(),
              QStringLiteral("not_found"));

    store_.waitForWrites();
    const QString token = readArray(QStringLiteral("sessions.json")).first().toObject().value(QStringLiteral("token")).toString();
    EXPECT_TRUE(store_.authenticate(token));
}

TEST_F(TvPairingTest, CodesAreSixDistinctDigits)
{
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
        clock_ = clock_.addSecs(301);
    }
    EXPECT_EQ(store_.createPairingCode(QString()).value(QStringLiteral("terminalName")).toString(),
              QStringLiteral("Living-Room"));
    EXPECT_EQ(store_.createPairingCode(QStringLiteral(" ") + QString(100000, QLatin1Char('n')))
                  .value(QStringLiteral("terminalName")).toString(),
              QString(128, QLatin1Char('n')));
}

TEST_F(TvPairingTest, PendingPairingsAreCapped)
{
    // Starting needs no login, so nobody may fill memory with codes.
    QStringList held;
    for (int i = 0; i < 64; ++i)
        held << startCode();
    const QJsonObject full{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("too_many_pairings")}};
    EXPECT_EQ(store_.createPairingCode(QStringLiteral("TV")), full);

    // The codes already held still work, and one handed out makes room.
    ASSERT_TRUE(store_.approvePairing(held.first(), QStringLiteral("admin")).value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(store_.pollPairing(held.first()).value(QStringLiteral("status")).toString(), QStringLiteral("ready"));
    EXPECT_TRUE(store_.createPairingCode(QStringLiteral("TV")).value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(store_.createPairingCode(QStringLiteral("TV")), full);

    // Expired codes are dropped before the count is taken.
    clock_ = kStart.addSecs(300);
    EXPECT_EQ(store_.createPairingCode(QStringLiteral("TV")), full);
    clock_ = kStart.addSecs(301);
    EXPECT_TRUE(store_.createPairingCode(QStringLiteral("TV")).value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(store_.pollPairing(held.last()).value(QStringLiteral("status")).toString(), QStringLiteral("missing"));
}

const QJsonObject kTooMany{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("too_many_requests")}};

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
    EXPECT_EQ(store_.pollPairing(codes.first(), tv).value(QStringLiteral("status")).toString(), QStringLiteral("ready"));
    EXPECT_TRUE(store_.createPairingCode(QStringLiteral("TV"), tv).value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(store_.createPairingCode(QStringLiteral("TV"), tv), kTooMany);
    clock_ = kStart.addSecs(301);
    EXPECT_TRUE(store_.createPairingCode(QStringLiteral("TV"), tv).value(QStringLiteral("ok")).toBool());
}

TEST_F(TvPairingTest, WalkingUnknownCodesIsStoppedForTheRestOfTheMinute)
{
    const QString tv = QStringLiteral("198.51.100.7");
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
    EXPECT_EQ(store_.pollPairing(unknown(32), tv).value(QStringLiteral("status")).toString(), QStringLiteral("missing"));

    clock_ = kStart.addSecs(59);
    EXPECT_EQ(store_.pollPairing(unknown(33), walker), kTooMany);
    clock_ = kStart.addSecs(60);
    EXPECT_EQ(store_.pollPairing(unknown(33), walker).value(QStringLiteral("status")).toString(), QStringLiteral("missing"));
}

} // namespace
