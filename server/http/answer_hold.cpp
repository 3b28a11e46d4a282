#include "server/http/answer_hold.h"

#include "common/caller_key.h"

#include "server/http/address_limits.h"
#include "server/http/body_budget.h"
#include "server/http/private_network.h"
#include "server/http/socket_write.h"

#include <QHostAddress>
#include <QObject>
#include <QTcpSocket>

namespace {

// Lives with the socket; gives everything back when the answer has left, or when the socket goes.
class Held : public QObject {
public:
    explicit Held(QTcpSocket* socket) : QObject(socket), socket_(socket)
    {
        setObjectName(QStringLiteral("answerhold"));
        connectBytesLeft(socket, this, [this] { settle(); });
    }

    bool begin(BodyBudget& budget, const QStringList& holders, qint64 leastBytes)
    {
        claim_.release();
        bytes_ = 0;
        return budget.sharesHaveRoom(holders, leastBytes) && claim_.open(budget, holders);
    }

    bool grow(qint64 bytes)
    {
        if (!claim_.held())
            return true;
        if (!claim_.growTo(bytes_ + bytes))
            return false;
        bytes_ += bytes;
        return true;
    }

    void settle()
    {
        if (claim_.held() && queuedBytes(socket_) == 0) {
            claim_.release();
            bytes_ = 0;
        }
    }

private:
    QTcpSocket* socket_;
    BodyClaim claim_;
    qint64 bytes_ = 0;
};

Held* heldOn(QTcpSocket* socket)
{
    return socket->findChild<Held*>(QStringLiteral("answerhold"), Qt::FindDirectChildrenOnly);
}

// Answers from this size on hold bytes of the budget; smaller ones take only a place.
constexpr qint64 kLargeAnswer = 65536;
constexpr qint64 kMaxUnreadAnswers = 134217728; // 128 MiB
constexpr int kMaxAnswersPerHolder = 64;

BodyBudget& sharedBudget()
{
    static BodyBudget* const budget = [] {
        const qint64 hook = qEnvironmentVariable("KOVA_ANSWER_HOLD_BYTES").toLongLong();
        const qint64 ceiling = hook > 0 ? hook : kMaxUnreadAnswers;
        // Never freed: sockets holding claims may still go after the statics at exit. One
        // answer counts at most a share less a large answer's room against whom it is for: a
        // listing larger than a share (a WebDAV folder of a hundred thousand files) still goes
        // out whole while the ceiling has room, and its reader's other answers are still taken
        // up meanwhile.
        const qint64 share = ceiling / 4;
        return new BodyBudget(ceiling, share, kMaxAnswersPerHolder, share - kLargeAnswer);
    }();
    return *budget;
}

} // namespace

namespace answerhold {

QStringList holdersFor(const QString& account, const QHostAddress& peer)
{
    QStringList holders;
    if (!account.isEmpty())
        holders << QStringLiteral("account ") + account.toLower();
    const QHostAddress address = plainClientAddress(peer);
    if (!isOwnLoopback(address) || AddressLimits::limitsLoopback())
        holders << QStringLiteral("address ") + callerKey(address);
    return holders;
}

bool begin(QTcpSocket* socket, const QStringList& holders)
{
    Held* held = heldOn(socket);
    return (held ? held : new Held(socket))->begin(sharedBudget(), holders, kLargeAnswer);
}

bool hold(QTcpSocket* socket, const HttpResponse& response)
{
    if (!response.filePath.isEmpty() || response.body.size() < kLargeAnswer)
        return true;
    Held* held = heldOn(socket);
    return !held || held->grow(response.body.size());
}

void settle(QTcpSocket* socket)
{
    if (Held* held = heldOn(socket))
        held->settle();
}

} // namespace answerhold
