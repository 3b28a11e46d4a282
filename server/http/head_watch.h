#pragma once
#include <QHash>
#include <QObject>
#include <QTimer>

#include <functional>

class QTcpSocket;

// Bytes the client sent that the server has not read yet: the server is behind, not the client.
bool unreadBytesWait(QTcpSocket* socket);

// The pace a request must keep, the same on every listener. Its head: the first bytes within
// 20 s, one second more for every 500 bytes that arrive, 40 s at most. Its body, once the head
// is in: after a grace of 20 s, at least 256 bytes a second averaged over each window of 10 s
// (a phone on a poor link still manages that). A request slower than that is closed (not one
// whose bytes wait unread while the server is busy with others), and a full
// listener makes room by closing the connection whose head has waited longest, or whose body
// has fallen behind that pace, so that a few hundred trickling requests cannot hold a port.
// The windows can be shortened for tests with KOVA_HEAD_PACE_MS="<first>,<most>" and
// KOVA_BODY_PACE_MS="<grace>,<window>" (milliseconds). Lives on the listener's thread.
class HeadWatch : public QObject {
    Q_OBJECT
public:
    // `close` ends a connection whose request came too slowly; it should `settle` the socket.
    using Close = std::function<void(QTcpSocket*)>;
    explicit HeadWatch(Close close, QObject* parent = nullptr);
    // A body fallen behind its pace is handed here instead of to `close`, to be answered before
    // its connection ends: its client is still sending and can read why it stops.
    void setLateBody(Close lateBody) { lateBody_ = std::move(lateBody); }

    // A head is awaited from now on: a new connection, whose first bytes count against the pace.
    void await(QTcpSocket* socket);
    // `headBytes` of the awaited head are in; starts the wait when none runs (the first bytes of
    // the next request on a kept-alive connection).
    void progress(QTcpSocket* socket, qint64 headBytes);
    // The head is complete: its wait ends, a body's wait goes on.
    void headDone(QTcpSocket* socket);
    // `bodyBytes` of the request's body are in; the first call starts the body's wait.
    void bodyProgress(QTcpSocket* socket, qint64 bodyBytes);
    // The request is complete, or the connection is gone.
    void settle(QTcpSocket* socket) { waits_.remove(socket); }
    void clear() { waits_.clear(); }

    // Which connections may be closed to make room; all when unset.
    using Eligible = std::function<bool(QTcpSocket*)>;
    // The connection whose head has waited longest, among those that have sent part of it (or
    // whose body has fallen behind) before those that have sent nothing yet; null when none.
    QTcpSocket* longestWaiting(const Eligible& eligible = Eligible()) const;
    // The same among those that have sent part of their head, or whose body fell behind.
    QTcpSocket* longestStarted(const Eligible& eligible = Eligible()) const;
    // Whether a request is awaited or under way on the connection.
    bool isWaiting(QTcpSocket* socket) const { return waits_.contains(socket); }
    // The connection to close so that a newcomer fits: the longest waiting, but one that has
    // sent nothing yet is first given `readNow` to take bytes already waiting for it (a request
    // that arrived just after its connection was taken, in a burst of newer ones). Null when
    // no such connection is left.
    QTcpSocket* chooseToClose(const std::function<void(QTcpSocket*)>& readNow, const Eligible& eligible = Eligible());
    int waitingCount() const { return waits_.size(); }

private:
    struct Wait {
        qint64 sinceMs = 0;
        qint64 bytes = 0;
        bool body = false;
        qint64 windowSinceMs = 0; // a body's current window
        qint64 windowBytes = 0;   // its bytes when that window began
    };
    void closeOverdue();
    bool overdue(Wait& wait, qint64 now) const;
    bool behind(const Wait& wait, qint64 now) const;
    bool started(const Wait& wait, qint64 now) const;
    void arm();

    QHash<QTcpSocket*, Wait> waits_;
    Close close_;
    Close lateBody_;
    qint64 firstMs_;
    qint64 mostMs_;
    qint64 graceMs_;
    qint64 windowMs_;
    QTimer timer_;
};
