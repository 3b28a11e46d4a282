/*
 * Watches one socket's outgoing bytes and aborts the connection when some are waiting but no
 * progress is seen for the stall limit. A timer runs check(), which marks when waiting bytes were
 * first seen; the bytes-left callback and noteProgress() clear that mark. The guard is owned by
 * its socket and goes with it.
 */
#include "server/http/write_stall_guard.h"

#include "common/logger.h"
#include "server/http/file_send_session.h"
#include "server/http/socket_write.h"

#include <QDateTime>
#include <QTcpSocket>

void WriteStallGuard::attach(QTcpSocket* socket, int checkIntervalMs, qint64 stallLimitMs)
{
    if (socket)
        new WriteStallGuard(socket, checkIntervalMs, stallLimitMs);
}

WriteStallGuard::WriteStallGuard(QTcpSocket* socket, int checkIntervalMs, qint64 stallLimitMs)
    : QObject(socket), socket_(socket), stallLimitMs_(stallLimitMs)
{
    // Progress is bytes reaching the kernel; over TLS that is the encrypted bytes going out.
    connectBytesLeft(socket, this, [this] { stalledSinceMs_ = 0; });
    connect(&timer_, &QTimer::timeout, this, &WriteStallGuard::check);
    timer_.start(checkIntervalMs);
}

void WriteStallGuard::noteProgress(QTcpSocket* socket)
{
    if (auto* guard = socket->findChild<WriteStallGuard*>(QString(), Qt::FindDirectChildrenOnly))
        guard->stalledSinceMs_ = 0;
}

void WriteStallGuard::check()
{
    if (queuedBytes(socket_) + FileSendSession::directBytesWaiting(socket_) == 0) {
        stalledSinceMs_ = 0;
        return;
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (stalledSinceMs_ == 0) {
        stalledSinceMs_ = now;
        return;
    }
    // With a 1000 ms interval and a 5000 ms limit, a mark set at 2000 is let pass at 6000 and ends
    // in an abort at about 7000.
    if (now - stalledSinceMs_ < stallLimitMs_)
        return;
    timer_.stop();
    logWarn(QStringLiteral("Stalled HTTP connection closed"));
    socket_->abort(); // the server's disconnect handling frees its state
}
