#pragma once
#include "server/http/chunked_body.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>

class QTcpSocket;

// The folder listings WebDAV makes on a pool of its own. A group of callers (an account, a
// household guest's client address or /64, or every stranger together) has one listing in the
// making at a time; its others wait their turn, and the groups take turns, so one asking for many
// large listings delays nobody else by more than the listings already under way, and a crowd
// of strangers from any number of addresses holds one thread at most. A listing's turn ends once
// its folder is read; its chunks are made on the same pool as its reader takes them. Within a group its
// callers take turns. A listing whose connection is gone is abandoned: one still
// waiting never starts, one under way stops at its next step. Lives on the Qt thread.
class DavListingQueue : public QObject {
    Q_OBJECT
public:
    // Runs on a pool thread; stops early, its result unused, once `abandoned` turns true.
    using Work = std::function<void(const std::atomic<bool>& abandoned)>;

    explicit DavListingQueue(int threads, QObject* parent = nullptr);
    // Abandons every listing and waits for those under way, which stop at their next step.
    ~DavListingQueue() override;

    // Queues the listing for `socket`'s request, made for `caller` of `group`.
    void submit(QTcpSocket* socket, const QString& group, const QString& caller, Work work);
    // `socket` is gone: its listing is not wanted any more.
    void abandon(QTcpSocket* socket);
    // Every listing, waiting or under way (a stop).
    void abandonAll();
    // Listings under way on the pool.
    int underWay() const { return running_; }
    // One chunk of a listing already under way as its reader takes it: `make` runs on the pool,
    // behind what waits there, outside the turns (a chunk is short); `ready` on the Qt thread.
    void makeChunk(std::function<QByteArray()> make, ChunkedBody::Ready ready);

private:
    struct Job {
        QTcpSocket* socket;
        Work work;
        std::shared_ptr<std::atomic<bool>> abandoned;
    };
    // A group's waiting listings, per caller, and its callers in turn.
    struct Waiting {
        QHash<QString, std::deque<Job>> perCaller;
        std::deque<QString> callers;
        bool empty() const { return callers.empty(); }
        Job takeNext();
        void remove(QTcpSocket* socket);
    };
    // Puts `group` at the back of the turns, unless it has a turn coming already.
    void takeTurn(const QString& group);
    void startNext();
    void finished(const QString& group, QTcpSocket* socket);

    QThreadPool pool_;
    int threads_;
    int running_ = 0;
    QHash<QString, Waiting> waiting_; // per group
    std::deque<QString> turns_;       // groups with a listing waiting and none under way
    QSet<QString> inTurns_;           // the groups in `turns_`
    QHash<QTcpSocket*, std::shared_ptr<std::atomic<bool>>> underWay_;
    QHash<QString, int> callersUnderWay_; // per group
};
