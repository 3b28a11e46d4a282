#include "server/http/answer_hold.h"

#include "common/caller_key.h"
#include "common/logger.h"

#include "server/http/address_limits.h"
#include "server/http/body_budget.h"
#include "server/http/chunked_body.h"
#include "server/http/coarse_clock.h"
#include "server/http/chunk_send_session.h"
#include "server/http/private_network.h"
#include "server/http/response_factories.h"
#include "server/http/socket_write.h"

#include <QHostAddress>
#include <QObject>
#include <QTcpSocket>
#include <QTimer>

#include <malloc.h>

namespace {

// An answer this large, and the entries it was made of, leave their memory with the allocator,
// which keeps it unless asked to give it back.
constexpr qint64 kTrimAfterAnswerBytes = 4194304;

// Once a second at most, however many large answers end.
void trimSoon()
{
    static bool due = false;
    if (due)
        return;
    due = true;
    QTimer::singleShot(1000, [] {
        due = false;
        malloc_trim(0);
    });
}

// Lives with the socket; gives everything back when the answer has left, or when the socket goes.
class Held : public QObject {
public:
    explicit Held(QTcpSocket* socket) : QObject(socket), socket_(socket)
    {
        setObjectName(QStringLiteral("answerhold"));
        connectBytesLeft(socket, this, [this] { settle(); });
    }

    // False with the refusal that names what is taken: the holders' room, or their answers.
    bool begin(BodyBudget& budget, const QStringList& holders, qint64 leastBytes, HttpResponse* refusal)
    {
        claim_.release();
        bytes_ = 0;
        if (!budget.sharesHaveRoom(holders, leastBytes)) {
            *refusal = answerhold::roomRefusal();
            return false;
        }
        if (!claim_.open(budget, holders)) {
            *refusal = retryLaterResponse(QStringLiteral("too_many_connections"));
            return false;
        }
        return true;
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
        // A body made in chunks holds what it read ahead until its last chunk is out.
        if (claim_.held() && queuedBytes(socket_) == 0 && !ChunkSendSession::sending(socket_)) {
            const qint64 released = bytes_;
            claim_.release();
            bytes_ = 0;
            if (released >= kTrimAfterAnswerBytes)
                trimSoon();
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
// What a body made in chunks holds besides what it read ahead: the chunks its socket has not
// taken yet, and the one in the making.
constexpr qint64 kChunksInFlight = 524288;
constexpr qint64 kRefusalLogGapMs = 10000;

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

bool begin(QTcpSocket* socket, const QStringList& holders, HttpResponse* refusal)
{
    Held* held = heldOn(socket);
    return (held ? held : new Held(socket))->begin(sharedBudget(), holders, kLargeAnswer, refusal);
}

bool hold(QTcpSocket* socket, const HttpResponse& response)
{
    if (response.chunks) {
        Held* held = heldOn(socket);
        return !held || held->grow(response.chunks->heldBytes() + kChunksInFlight);
    }
    if (!response.filePath.isEmpty() || response.body.size() < kLargeAnswer)
        return true;
    Held* held = heldOn(socket);
    return !held || held->grow(response.body.size());
}

HttpResponse roomRefusal()
{
    // Once in a while: a crowd of slow readers would fill the log.
    static qint64 lastLoggedMs = -kRefusalLogGapMs;
    const qint64 now = coarseNowMs();
    if (now - lastLoggedMs >= kRefusalLogGapMs) {
        lastLoggedMs = now;
        logWarn(QStringLiteral("Answers refused: the memory answers still unread may hold is taken"));
    }
    return retryLaterResponse(QStringLiteral("server_busy"));
}

void settle(QTcpSocket* socket)
{
    if (Held* held = heldOn(socket))
        held->settle();
}

} // namespace answerhold
