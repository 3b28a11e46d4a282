#include "server/http/refusal_linger.h"

#include "server/http/read_hold.h"
#include "server/http/socket_write.h"
#include "server/http/tls_socket.h"

#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <memory>
#include <sys/socket.h>

namespace {
constexpr int kLingerMs = 2000;
constexpr qint64 kSinkBytes = 65536;
// Each lingering connection keeps its descriptor; past this many, a flood of refused requests
// is closed at once instead.
constexpr int kMostLingering = 256;

thread_local int tLingering = 0;

// Counts a lingering connection for as long as its socket lives.
class Lingering : public QObject {
public:
    explicit Lingering(QTcpSocket* socket) : QObject(socket) { ++tLingering; }
    ~Lingering() override { --tLingering; }
};
} // namespace

bool answerAndLinger(QTcpSocket* socket, const QByteArray& answer, qint64 bodyStillToCome)
{
    int descriptor = int(socket->socketDescriptor());
    if (auto* tls = qobject_cast<TlsSocket*>(socket))
        descriptor = tls->descriptor();
    if (descriptor < 0 || tLingering >= kMostLingering || qobject_cast<QSslSocket*>(socket))
        return false;
    // A client's end of file before the answer is in the kernel would make Qt drop it.
    ReadHold::hold(socket);
    if (!writeToSocket(socket, answer))
        return false;
    new Lingering(socket);
    socket->flush();
    auto toCome = std::make_shared<qint64>(bodyStillToCome);
    const auto closeSending = [socket, descriptor, toCome] {
        if (*toCome <= 0 && queuedBytes(socket) == 0)
            ::shutdown(descriptor, SHUT_WR);
    };
    // A chunk at a time, so that a body read away never gathers in memory.
    const auto readAway = [socket, toCome, closeSending] {
        char sink[kSinkBytes];
        for (qint64 n; (n = socket->read(sink, sizeof sink)) > 0;)
            *toCome -= n;
        closeSending();
    };
    // From now on the only reader: what it reads is what the count is kept of.
    QObject::disconnect(socket, &QIODevice::readyRead, nullptr, nullptr);
    QObject::connect(socket, &QIODevice::readyRead, socket, readAway);
    connectBytesLeft(socket, socket, closeSending);
    readAway(); // bytes Qt holds already signal nothing more
    ReadHold::releaseWhenFlushed(socket);
    QTimer::singleShot(kLingerMs, socket, [socket] { socket->abort(); });
    return true;
}
