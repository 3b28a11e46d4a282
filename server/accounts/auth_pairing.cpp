#include "server/accounts/auth_service.h"

#include "common/caller_key.h"
#include "server/accounts/account_json.h"
#include "server/http/private_network.h"

#include <QHostAddress>
#include <QRandomGenerator>

#include <algorithm>

namespace {
const char kDefaultTvName[] = "Living-Room";
const char kTvPlatform[] = "android-tv";
const char kTvAccessWay[] = "App";
constexpr int kPairingSeconds = 300;
// Anyone may start a pairing without logging in, so the codes held at once, and the
// names they carry, are capped; a code is a few hundred bytes, so the cap leaves room for
// hundreds of devices asking at once beside the household's TV.
constexpr int kMaxPairings = 1024;
constexpr int kMaxPairingsPerDevice = 4;
// One network outside the household (an IPv4 /16, an IPv6 /48) holds at most this many: a
// caller with a whole prefix takes its devices' places from there, not the table's.
constexpr int kMaxPairingsPerNetwork = 64;
// Places callers outside the household never take: its own TVs, on its own network, always
// find one.
constexpr int kPairingsKeptForHousehold = 128;
constexpr int kMaxTerminalNameLength = 128;
constexpr int kCodeDraws = 12;
constexpr quint32 kCodeSpan = 900000;
constexpr quint32 kLowestCode = 100000;

QJsonObject failure(const char* error)
{
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QLatin1String(error)}};
}

// The device behind an address: an IPv4 address, or the /64 an IPv6 host picks its addresses in.
// One device asking from several addresses of its /64 counts once, as at every limit per caller.
QString deviceOf(const QString& clientAddress)
{
    const QString key = callerKey(QHostAddress(clientAddress));
    return key.isEmpty() ? clientAddress : key;
}

bool fromHousehold(const QString& clientAddress) { return isPrivateNetworkAddress(QHostAddress(clientAddress)); }

QJsonObject readyReply()
{
    return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("status"), QStringLiteral("ready")}};
}
} // namespace

void AuthService::purgeExpiredPairings()
{
    const QDateTime current = now();
    for (auto it = pairings_.begin(); it != pairings_.end();) {
        if (it->expiresAt < current)
            it = pairings_.erase(it);
        else
            ++it;
    }
}

QJsonObject AuthService::createPairingCode(const QString& terminalName, const QString& clientAddress)
{
    QMutexLocker lock(&pairingMutex_);
    purgeExpiredPairings();
    const QString device = deviceOf(clientAddress);
    const bool household = fromHousehold(clientAddress);
    const QString network = household ? QString() : callerNetwork(QHostAddress(clientAddress));
    int fromThisDevice = 0;
    int fromThisNetwork = 0;
    int fromOutside = 0;
    for (const TvPairing& pairing : qAsConst(pairings_)) {
        fromThisDevice += deviceOf(pairing.clientAddress) == device ? 1 : 0;
        if (!fromHousehold(pairing.clientAddress)) {
            ++fromOutside;
            fromThisNetwork += !household && callerNetwork(QHostAddress(pairing.clientAddress)) == network ? 1 : 0;
        }
    }
    // A full share refuses the newcomer: a code given out is one a TV shows and a member may be
    // typing, never taken back before its time.
    const bool full = household ? pairings_.size() >= kMaxPairings
                                : fromThisNetwork >= kMaxPairingsPerNetwork
                                      || fromOutside >= kMaxPairings - kPairingsKeptForHousehold;
    if (fromThisDevice >= kMaxPairingsPerDevice || full)
        return failure("too_many_requests");
    QString code;
    for (int draw = 0; draw < kCodeDraws; ++draw) {
        code = QStringLiteral("%1").arg(QRandomGenerator::global()->bounded(kCodeSpan) + kLowestCode, 6, 10,
                                        QLatin1Char('0'));
        if (!pairings_.contains(code))
            break;
    }
    TvPairing pairing;
    pairing.code = code;
    const QString name = terminalName.trimmed().left(kMaxTerminalNameLength);
    pairing.terminalName = name.isEmpty() ? QLatin1String(kDefaultTvName) : name;
    pairing.expiresAt = now().addSecs(kPairingSeconds);
    pairing.clientAddress = clientAddress;
    pairings_.insert(code, pairing);
    return QJsonObject{{QStringLiteral("ok"), true},
                       {QStringLiteral("code"), code},
                       {QStringLiteral("expiresIn"), kPairingSeconds},
                       {QStringLiteral("terminalName"), pairing.terminalName}};
}

QJsonObject AuthService::approvePairing(const QString& code, const QString& username)
{
    QMutexLocker lock(&pairingMutex_);
    purgeExpiredPairings();
    if (username.trimmed().isEmpty())
        return failure("unauthorized");
    const auto it = pairings_.find(code);
    if (it == pairings_.end())
        return failure("not_found");
    if (it->approved)
        return readyReply();
    const TerminalRecord terminal
        = registerTerminal(it->terminalName, username, QLatin1String(kTvPlatform), QLatin1String(kTvAccessWay), true);
    if (terminal.trust == TrustRevoked) {
        QJsonObject reply = failure("terminal_revoked");
        reply.insert(QStringLiteral("terminalId"), terminal.id);
        reply.insert(QStringLiteral("terminalTrust"), terminalTrustName(TrustRevoked));
        return reply;
    }
    it->token = createSession(username, terminal.id, sessionTtlHours());
    it->username = username;
    it->group = findUser(username).group;
    it->terminalId = terminal.id;
    it->terminalTrust = terminalTrustName(terminal.trust);
    it->approved = true;
    QJsonObject reply = readyReply();
    reply.insert(QStringLiteral("terminalName"), it->terminalName);
    return reply;
}

bool AuthService::mayPollUnknownCode(const QString& clientAddress)
{
    // Counted per device, and outside the household per network too: one walking the codes
    // from many addresses of its /64, or from many /64s of its /48, is one caller.
    const QString device = deviceOf(clientAddress);
    const QString network = fromHousehold(clientAddress) ? QString() : callerNetwork(QHostAddress(clientAddress));
    const QDateTime at = now();
    QMutexLocker attempts(&attemptMutex_);
    if (unknownCodePolls_.blocked(device, at) || (!network.isEmpty() && unknownCodePollsByNetwork_.blocked(network, at)))
        return false;
    unknownCodePolls_.record(device, at);
    if (!network.isEmpty())
        unknownCodePollsByNetwork_.record(network, at);
    return true;
}

QJsonObject AuthService::pollPairing(const QString& code, const QString& clientAddress)
{
    QMutexLocker lock(&pairingMutex_);
    purgeExpiredPairings();
    auto it = pairings_.find(code);
    // A code is its TV's alone: polled from any other device it is one nobody started, answered
    // and counted as such, so that its session goes to no one else and nothing tells it is live.
    if (it != pairings_.end() && deviceOf(it->clientAddress) != deviceOf(clientAddress))
        it = pairings_.end();
    if (it == pairings_.end()) {
        if (!mayPollUnknownCode(clientAddress))
            return failure("too_many_requests");
        QJsonObject reply = failure("not_found");
        reply.insert(QStringLiteral("status"), QStringLiteral("missing"));
        return reply;
    }
    // The TV polling the code it started is never slowed.
    if (!it->approved)
        return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("status"), QStringLiteral("pending")}};
    const TvPairing pairing = *it;
    pairings_.erase(it);
    // The approval's session ends with its approver's account (disabled, deleted, a new
    // password) or the TV's terminal revoked: the TV is told its code is gone and starts again,
    // never handed a token that opens nothing.
    if (!authenticate(pairing.token)) {
        QJsonObject reply = failure("not_found");
        reply.insert(QStringLiteral("status"), QStringLiteral("missing"));
        return reply;
    }
    QJsonObject reply = readyReply();
    reply.insert(QStringLiteral("token"), pairing.token);
    reply.insert(QStringLiteral("username"), pairing.username);
    reply.insert(QStringLiteral("group"), pairing.group);
    reply.insert(QStringLiteral("terminalId"), pairing.terminalId);
    reply.insert(QStringLiteral("terminalTrust"), pairing.terminalTrust);
    return reply;
}
