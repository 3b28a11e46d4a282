#include "server/http/write_stall_guard.h"

#include "server/app/logger.h"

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
    connect(socket, &QIODevice::bytesWritten, this, [this] { stalledSinceMs_ = 0; });
    connect(&timer_, &QTimer::timeout, this, &WriteStallGuard::check);
    timer_.start(checkIntervalMs);
}

void WriteStallGuard::check()
{
    if (socket_->bytesToWrite() == 0) {
        stalledSinceMs_ = 0;
        return;
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (stalledSinceMs_ == 0) {
        stalledSinceMs_ = now;
        return;
    }
    if (now - stalledSinceMs_ < stallLimitMs_)
        return;
    timer_.stop();
    logWarn(QStringLiteral("Stalled HTTP connection closed"));
    socket_->abort(); // the server's disconnect handling frees its state
}
