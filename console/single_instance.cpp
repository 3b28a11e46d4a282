/*
 * Lets one process per key act as the primary and gives the others a way to wake it.
 * tryBecomePrimary decides by creating a shared-memory segment, whose content is unused, and the
 * winner then listens on a local server named key_. A connection made by notifyPrimary reaches
 * onNewConnection in the primary and comes out as anotherInstanceMessage.
 */
#include "console/single_instance.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QSharedMemory>
#include <QThread>

#include <unistd.h>

namespace {

constexpr int kNotifyAttempts = 8;
constexpr int kConnectWaitMs = 250;
constexpr int kRetrySleepMs = 80;
constexpr int kWriteWaitMs = 500;

} // namespace

QString perUserInstanceKey(const QString& base) { return base + QStringLiteral("-%1").arg(::getuid()); }

SingleInstance::SingleInstance(const QString& key, QObject* parent)
    : QObject(parent)
    , key_(key)
{
}

SingleInstance::~SingleInstance()
{
    if (server_) {
        server_->close();
        QLocalServer::removeServer(key_);
    }
}

bool SingleInstance::tryBecomePrimary()
{
    sharedMemory_ = new QSharedMemory(key_ + QStringLiteral("-shm"), this);
    if (!sharedMemory_->create(1, QSharedMemory::ReadWrite)) {
        if (sharedMemory_->error() == QSharedMemory::AlreadyExists) {
            // A segment that only a killed console held: attaching finds nobody else
            // attached, and detaching the last attachment removes it.
            if (!sharedMemory_->attach())
                return false;
            sharedMemory_->detach();
            if (!sharedMemory_->create(1, QSharedMemory::ReadWrite))
                return false;
        } else {
            sharedMemory_->attach();
            sharedMemory_->detach();
            if (!sharedMemory_->create(1, QSharedMemory::ReadWrite))
                return false;
        }
    }
    return startServer();
}

bool SingleInstance::startServer()
{
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::WorldAccessOption);
    // A socket file left by a killed process makes listen fail. Removing it is right only because
    // tryBecomePrimary has won the segment first, so no live primary should own that name.
    if (!server_->listen(key_)) {
        QLocalServer::removeServer(key_);
        server_->listen(key_);
    }
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
    return true;
}

void SingleInstance::onNewConnection()
{
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        emit anotherInstanceMessage(QStringLiteral("activate"));
        // Connected before disconnectFromServer, which may emit disconnected at once; the socket
        // would otherwise stay until the server is destroyed.
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        socket->disconnectFromServer();
    }
}

void SingleInstance::notifyPrimary()
{
    // The retries cover a primary that holds the segment but does not listen yet: at most 8 times
    // 250 + 80 ms, about 2.6 seconds.
    for (int attempt = 0; attempt < kNotifyAttempts; ++attempt) {
        QLocalSocket socket;
        socket.connectToServer(key_, QIODevice::ReadWrite);
        if (!socket.waitForConnected(kConnectWaitMs)) {
            QThread::msleep(kRetrySleepMs);
            continue;
        }
        socket.write("activate", 8);
        socket.waitForBytesWritten(kWriteWaitMs);
        socket.waitForDisconnected(kWriteWaitMs);
        return;
    }
}
