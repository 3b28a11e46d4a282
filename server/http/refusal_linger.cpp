#include "server/http/refusal_linger.h"

#include "server/http/socket_write.h"
#include "server/http/tls_socket.h"

#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>

namespace {
constexpr int kLingerMs = 2000;
// Each lingering connection keeps its descriptor; past this many, a flood of refused
// requests is closed at once instead.
constexpr int kMostLingering = 256;

thread_local int tLingering = 0;

// Counts a lingering connection for as long as its socket lives.
class Lingering : public QObject {
public:
    explicit Lingering(QTcpSocket* socket) : QObject(socket) { ++tLingering; }
    ~Lingering() override { --tLingering; }
};
} // namespace

bool lingerAfterRefusal(QTcpSocket* socket, const QByteArray& answer)
{
    int descriptor = int(socket->socketDescriptor());
    if (auto* tls = qobject_cast<TlsSocket*>(socket))
        descriptor = tls->descriptor();
    if (descriptor < 0 || tLingering >= kMostLingering || qobject_cast<QSslSocket*>(socket)
        || !writeToSocket(socket, answer))
        return false;
    new Lingering(socket);
    const auto readAway = [socket] {
        char sink[65536];
        while (socket->read(sink, sizeof sink) > 0) {
        }
    };
    readAway();
    QObject::connect(socket, &QIODevice::readyRead, socket, readAway);
    socket->flush();
    const auto closeSending = [socket, descriptor] {
        if (queuedBytes(socket) == 0)
            ::shutdown(descriptor, SHUT_WR);
    };
    closeSending();
    connectBytesLeft(socket, socket, closeSending);
    QTimer::singleShot(kLingerMs, socket, [socket] { socket->abort(); });
    return true;
}
