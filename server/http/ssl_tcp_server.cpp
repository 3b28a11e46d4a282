#include "server/http/ssl_tcp_server.h"

#include "common/logger.h"
#include "server/http/coarse_clock.h"
#include "server/http/descriptor_budget.h"
#include "server/http/private_network.h"
#include "server/http/tls_context.h"
#include "server/http/tls_socket.h"

#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <unordered_map>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr int kAcceptsPerTurn = 64;
// Newcomers refused at the door cost a close each and count apart: a flood refused so must not
// keep the kernel's queue full, where a household device's connection is dropped and retried
// only a second or more later.
constexpr int kRefusalsPerTurn = 1024;
constexpr int kAcceptsAtClosing = 256;
constexpr int kOutOfDescriptorsPauseMs = 100;
constexpr qint64 kRefusalLogEveryMs = 10000;
// Handshakes under way at once on one listener, and at most half of its share of the
// descriptors, the rest staying for connections served: a household's devices finish theirs in
// milliseconds, so this many are only ever reached by callers that stall.
constexpr int kMaxHandshakes = 1024;
// A handshake under way for this long has stalled, whether its client fell silent or trickles
// its bytes in: a client finishes within a few round trips.
constexpr qint64 kStalledAfterMs = 1000;
// How long an address whose handshake stalled takes nobody's place at the cap.
constexpr qint64 kStallRememberedMs = 30000;
constexpr size_t kMostStallMarks = 16384;
// How far a connection reads ahead until its consumer sets its own figure: a client sending at
// full speed while its connection waits to be taken must not fill memory.
constexpr qint64 kReadAhead = 1048576;

int handshakeCap()
{
    return std::min(kMaxHandshakes, std::max(1, descriptorbudget::listenerCap(INT_MAX) / 2));
}

// Test hook: a shorter handshake limit for the listeners a test does not reach directly.
int defaultHandshakeTimeoutMs()
{
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("KOVA_TLS_HANDSHAKE_TIMEOUT_MS", &ok);
    return ok && ms > 0 ? ms : 15000;
}
} // namespace

SslTcpServer::SslTcpServer(QObject* parent) : QTcpServer(parent), handshakeTimeoutMs_(defaultHandshakeTimeoutMs()) {}

SslTcpServer::~SslTcpServer()
{
    // Sockets outlive the limits they give back to; they must not reach them any more.
    for (QObject* child : children())
        disconnect(child, &QObject::destroyed, this, nullptr);
}

bool SslTcpServer::listen(const QHostAddress& address, quint16 port)
{
    if (!QTcpServer::listen(address, port))
        return false;
    pauseAccepting(); // Qt's own loop would accept for as long as newcomers keep coming
    acceptable_ = new QSocketNotifier(socketDescriptor(), QSocketNotifier::Read, this);
    connect(acceptable_, &QSocketNotifier::activated, this, &SslTcpServer::acceptSome);
    return true;
}

void SslTcpServer::close()
{
    delete acceptable_;
    acceptable_ = nullptr;
    for (const QPointer<QTcpSocket>& socket : ready_) {
        if (socket) {
            socket->abort();
            socket->deleteLater();
        }
    }
    ready_.clear();
    QTcpServer::close();
}

void SslTcpServer::stopAccepting()
{
    if (!isListening())
        return;
    for (int taken = 0; taken < kAcceptsAtClosing; ++taken) {
        const int descriptor = ::accept4(int(socketDescriptor()), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (descriptor < 0)
            break;
        incomingConnection(descriptor);
    }
    delete acceptable_;
    acceptable_ = nullptr;
    QTcpServer::close();
}

void SslTcpServer::acceptSome()
{
    for (int taken = 0, refused = 0; taken < kAcceptsPerTurn && refused < kRefusalsPerTurn && acceptable_;) {
        if (ready_.size() >= maxPendingConnections()) {
            acceptable_->setEnabled(false); // taking one lets the rest in
            return;
        }
        const int descriptor = ::accept4(int(socketDescriptor()), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (descriptor < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: the waiting newcomer would wake us at once, again and again.
                // It is refused through the spare descriptor, and the rest wait a moment.
                const int cause = errno;
                if (cause == EMFILE || cause == ENFILE)
                    descriptorbudget::refuseWaitingWithSpare(int(socketDescriptor()));
                noteDescriptorRefusal(QString::fromLocal8Bit(std::strerror(cause)));
                acceptable_->setEnabled(false);
                QTimer::singleShot(kOutOfDescriptorsPauseMs, this, [this] {
                    if (acceptable_)
                        acceptable_->setEnabled(true);
                });
            }
            return;
        }
        if (takeIn(descriptor))
            ++taken;
        else
            ++refused;
    }
    // The rest waits for the next turn of the event loop: the notifier fires again.
}

bool SslTcpServer::hasPendingConnections() const
{
    for (const QPointer<QTcpSocket>& socket : ready_) {
        if (socket)
            return true;
    }
    return false;
}

QTcpSocket* SslTcpServer::nextPendingConnection()
{
    while (!ready_.isEmpty()) {
        QTcpSocket* socket = ready_.takeFirst();
        if (acceptable_ && !acceptable_->isEnabled() && ready_.size() < maxPendingConnections())
            acceptable_->setEnabled(true);
        if (socket)
            return socket;
    }
    return nullptr;
}

void SslTcpServer::handOut(QTcpSocket* socket)
{
    ready_.append(socket);
    emit newConnection();
}

void SslTcpServer::setTlsEnabled(bool enabled) { tlsEnabled_ = enabled; }

void SslTcpServer::setSslConfiguration(const QSslConfiguration& configuration)
{
    configuration_ = configuration;
    if (configuration.localCertificate().isNull()) {
        context_.reset();
        return;
    }
    QString error;
    // Connections under way keep the context they started with.
    context_ = TlsContext::forConfiguration(configuration, &error);
    if (!context_)
        logWarn(QStringLiteral("TLS configuration refused: %1").arg(error));
}

void SslTcpServer::noteRefusal(qintptr descriptor, const char* why)
{
    const qint64 now = coarseNowMs();
    if (now - lastRefusalLogMs_ >= kRefusalLogEveryMs) {
        lastRefusalLogMs_ = now;
        logWarn(QStringLiteral("Refused connections from %1 on port %2: %3")
                    .arg(plainClientAddress(peerAddressOf(descriptor)).toString())
                    .arg(serverPort())
                    .arg(QLatin1String(why)));
    }
    ::close(int(descriptor));
}

void SslTcpServer::noteDescriptorRefusal(const QString& cause)
{
    const qint64 now = coarseNowMs();
    if (now - lastDescriptorLogMs_ < kRefusalLogEveryMs)
        return;
    lastDescriptorLogMs_ = now;
    logWarn(QStringLiteral("Refused connections on port %1: no descriptors left for them (%2; %3 connections held)")
                .arg(serverPort())
                .arg(cause)
                .arg(descriptorbudget::held()));
}

int SslTcpServer::handshakeCount()
{
    handshakes_.erase(std::remove_if(handshakes_.begin(), handshakes_.end(),
                                     [](const Handshake& h) { return !h.socket || h.socket->isEncrypted(); }),
                      handshakes_.end());
    return int(handshakes_.size());
}

bool SslTcpServer::stalled(const Handshake& handshake, qint64 now)
{
    return handshake.socket && !handshake.socket->isEncrypted()
           && now - handshake.socket->handshakeStartedMs() >= kStalledAfterMs
           && !handshake.socket->handshakeInputWaiting();
}

void SslTcpServer::noteStall(const std::string& key, qint64 now)
{
    if (key.empty())
        return;
    if (stalls_.size() >= kMostStallMarks && now - lastStallPruneMs_ >= 1000) {
        lastStallPruneMs_ = now;
        for (auto it = stalls_.begin(); it != stalls_.end();)
            it = now - it->second >= kStallRememberedMs ? stalls_.erase(it) : std::next(it);
    }
    if (stalls_.size() < kMostStallMarks || stalls_.count(key))
        stalls_[key] = now;
}

bool SslTcpServer::stalledLately(const std::string& key, qint64 now) const
{
    const auto found = stalls_.find(key);
    return found != stalls_.end() && now - found->second < kStallRememberedMs;
}

// At the cap, what gives way is a handshake under way for a second or more: one of the address
// holding most such handshakes, the one under way longest. A handshake started within the last
// second, or whose client's bytes wait to be read, never gives way, and an address that holds a stalled
// handshake or had one end lately takes nobody's place: it waits for a free one, so callers
// that stall cannot churn each other out faster than the household's handshakes finish.
// Loopback spared by the limits (the relay client's) is never refused for its handshakes, and
// only ends those of others.
bool SslTcpServer::dropHandshakeFor(const std::string& key, bool household)
{
    if (handshakeCount() == 0)
        return false;
    const qint64 now = coarseNowMs();
    if (!key.empty() && stalledLately(key, now))
        return false;
    // Each handshake is asked once whether it stalled: the answer costs a system call.
    std::vector<const Handshake*> stalledOnes;
    std::unordered_map<std::string, int> stalledPerAddress;
    for (const Handshake& h : handshakes_) {
        if (stalled(h, now)) {
            stalledOnes.push_back(&h);
            ++stalledPerAddress[h.key];
        }
    }
    if (!key.empty() && stalledPerAddress.count(key))
        return false;
    const Handshake* victim = nullptr;
    int victimHeld = 0;
    for (const Handshake* h : stalledOnes) {
        if (!key.empty() && h->key.empty())
            continue;
        const int held = stalledPerAddress[h->key];
        if (!victim || held > victimHeld
            || (held == victimHeld && h->socket->handshakeStartedMs() < victim->socket->handshakeStartedMs())) {
            victim = h;
            victimHeld = held;
        }
    }
    if (!victim)
        return dropFromAddressHoldingMost(key, household);
    noteStall(victim->key, now);
    delete victim->socket.data(); // gives its place back at once
    handshakeCount();
    return true;
}

// Half the handshakes stay for addresses whose handshakes have not stalled lately: at the cap a
// newcomer from such an address finds a stalled one to take the place of.
bool SslTcpServer::roomForHandshakeOf(const std::string& key, bool household)
{
    const int count = handshakeCount();
    const int cap = handshakeCap();
    if (stalledLately(key, coarseNowMs()))
        return count < std::max(1, cap / 2);
    return count < cap || dropHandshakeFor(key, household);
}

// When none has stalled yet (a wave of newcomers after a wave of timeouts), the share rule: the
// oldest handshake of an address holding several gives way to a newcomer whose address holds
// fewer. Among addresses holding one each, nobody gives way: they would churn each other out.
// A household device opens several connections at once while a stranger may take a fresh
// address for each: a stranger's newcomer never ends a household handshake under way.
bool SslTcpServer::dropFromAddressHoldingMost(const std::string& key, bool household)
{
    std::unordered_map<std::string, int> perAddress;
    for (const Handshake& h : handshakes_) {
        if (household || !h.household)
            ++perAddress[h.key];
    }
    int most = 0;
    for (const auto& held : perAddress) {
        if (!held.first.empty())
            most = std::max(most, held.second);
    }
    if (most < 2 || (!key.empty() && perAddress[key] >= most))
        return false;
    for (const Handshake& h : handshakes_) {
        if (!h.key.empty() && (household || !h.household) && perAddress[h.key] == most) {
            delete h.socket.data(); // gives its place back at once
            handshakeCount();
            return true;
        }
    }
    return false;
}

void SslTcpServer::incomingConnection(qintptr socketDescriptor)
{
    takeIn(socketDescriptor);
}

bool SslTcpServer::takeIn(qintptr socketDescriptor)
{
    std::string key;
    if (!limits_.admit(socketDescriptor, &key)) {
        noteRefusal(socketDescriptor, "too many from one address");
        return false;
    }
    const bool household = tlsEnabled_ && isPrivateNetworkPeer(socketDescriptor);
    if (tlsEnabled_ && !key.empty() && !roomForHandshakeOf(key, household)) {
        limits_.release(key);
        noteRefusal(socketDescriptor, "too many handshakes under way");
        return false;
    }
    if (!tlsEnabled_ && gate_ && gate_(socketDescriptor)) {
        limits_.release(key);
        return false;
    }
    if (!descriptorbudget::take() && !(tlsEnabled_ && dropHandshakeFor(key, household) && descriptorbudget::take())) {
        limits_.release(key);
        noteDescriptorRefusal(QStringLiteral("%1 allowed").arg(descriptorbudget::connectionsAllowed()));
        ::close(int(socketDescriptor));
        return false;
    }
    const auto giveBack = [this, key] {
        limits_.release(key);
        descriptorbudget::give();
    };
    if (!tlsEnabled_) {
        auto* socket = new QTcpSocket(this);
        socket->setReadBufferSize(kReadAhead);
        if (!socket->setSocketDescriptor(socketDescriptor)) {
            ::close(int(socketDescriptor));
            giveBack();
            delete socket;
            return false;
        }
        connect(socket, &QObject::destroyed, this, giveBack);
        handOut(socket);
        return true;
    }
    auto* socket = new TlsSocket(this);
    socket->setReadBufferSize(kReadAhead);
    if (!socket->attach(socketDescriptor, context_)) {
        logWarn(QStringLiteral("TLS setSocketDescriptor failed"));
        giveBack();
        delete socket;
        return false;
    }
    connect(socket, &QObject::destroyed, this, giveBack);
    handshakes_.push_back(Handshake{QPointer<TlsSocket>(socket), key, household});
    connect(socket, &TlsSocket::encrypted, this, [this, socket] { handOut(socket); });
    connect(socket, &QAbstractSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError) {
        if (socket->isEncrypted())
            return; // the consumer owns it by now
        emit handshakeFailed(socket->errorString());
        socket->deleteLater();
    });
    // A handshake that does not finish in time ends in an abort, silently.
    connect(socket, &QAbstractSocket::disconnected, this, [this, socket, key] {
        if (socket->isEncrypted())
            return;
        const qint64 now = coarseNowMs();
        if (now - socket->handshakeStartedMs() >= kStalledAfterMs)
            noteStall(key, now);
        socket->deleteLater();
    });
    socket->startServerHandshake(handshakeTimeoutMs_);
    return true;
}
