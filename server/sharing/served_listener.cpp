#include "server/sharing/served_listener.h"

#include "common/logger.h"
#include "server/http/listen_backlog.h"

#include <QHostAddress>

bool listenServed(SslTcpServer& listener, const QString& bind, quint16 port, const QString& label, bool* running,
                  QString* message)
{
    const QHostAddress address = bind == QLatin1String("0.0.0.0") ? QHostAddress(QHostAddress::Any) : QHostAddress(bind);
    if (listener.listen(address, port)) {
        widenListenBacklog(listener);
        return true;
    }
    *running = false;
    *message = QStringLiteral("listen_failed: %1").arg(listener.errorString());
    logError(QStringLiteral("%1 listen failed: %2").arg(label, listener.errorString()));
    return false;
}

void stopServed(SslTcpServer& listener, SingleRequestConnections& connections, bool* running, QString* message)
{
    if (listener.isListening())
        listener.close();
    connections.dropBuffers();
    *running = false;
    if (*message != kServedDisabled)
        *message = QStringLiteral("stopped");
}
