#pragma once
#include <QObject>
#include <QTimer>

class QTcpSocket;

// Aborts a connection whose peer has stopped taking the bytes we send. Without it a client that
// requests a large file and never reads would hold its socket (and the file) for ever: the idle
// sweep must spare connections with an answer going out, and closing connections are no longer
// tracked at all. Lives as a child of the socket.
class WriteStallGuard : public QObject {
    Q_OBJECT
public:
    static void attach(QTcpSocket* socket, int checkIntervalMs, qint64 stallLimitMs);
    // Bytes reached the kernel by a road other than the socket's own queue (sendfile).
    static void noteProgress(QTcpSocket* socket);

private:
    WriteStallGuard(QTcpSocket* socket, int checkIntervalMs, qint64 stallLimitMs);
    void check();

    QTcpSocket* socket_;
    QTimer timer_;
    qint64 stallLimitMs_;
    qint64 stalledSinceMs_ = 0; // 0: bytes moved since the last check, or none wait
};
