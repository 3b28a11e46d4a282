#pragma once
#include <QHash>
#include <QObject>
#include <QTimer>

#include <functional>

class QTcpSocket;

// The pace a request head must keep, the same on every listener: its first bytes within 20 s,
// one second more for every 500 bytes that arrive, 40 s at most. A head slower than that is
// closed, and a full listener makes room by closing the connection whose head has waited
// longest, so that a few hundred trickling heads cannot hold a port. The windows can be
// shortened for tests with KOVA_HEAD_PACE_MS="<first>,<most>" (milliseconds).
// Lives on the listener's thread.
class HeadWatch : public QObject {
    Q_OBJECT
public:
    // `close` ends a connection whose head came too slowly; it should `settle` the socket.
    using Close = std::function<void(QTcpSocket*)>;
    explicit HeadWatch(Close close, QObject* parent = nullptr);

    // A head is awaited from now on: a new connection, whose first bytes count against the pace.
    void await(QTcpSocket* socket);
    // `headBytes` of the awaited head are in; starts the wait when none runs (the first bytes of
    // the next request on a kept-alive connection).
    void progress(QTcpSocket* socket, qint64 headBytes);
    // The head is complete, or the connection is gone.
    void settle(QTcpSocket* socket) { waits_.remove(socket); }
    void clear() { waits_.clear(); }

    // The connection whose head has waited longest, among those that have sent part of it
    // before those that have sent nothing yet; null when no head is awaited.
    QTcpSocket* longestWaiting() const;
    // The connection to close so that a newcomer fits: the longest waiting, but one that has
    // sent nothing yet is first given `readNow` to take bytes already waiting for it (a request
    // that arrived just after its connection was taken, in a burst of newer ones). Null when
    // no head is awaited any more.
    QTcpSocket* chooseToClose(const std::function<void(QTcpSocket*)>& readNow);
    int waitingCount() const { return waits_.size(); }

private:
    struct Wait {
        qint64 sinceMs = 0;
        qint64 bytes = 0;
    };
    void closeOverdue();
    bool overdue(const Wait& wait, qint64 now) const;
    void arm();

    QHash<QTcpSocket*, Wait> waits_;
    Close close_;
    qint64 firstMs_;
    qint64 mostMs_;
    QTimer timer_;
};
