#pragma once
// Loopback peers for the outbound clients: an HTTPS server whose answers a test scripts
// byte for byte (certificate from the test CA), and a plain HTTP proxy that records the CONNECT
// request and then answers 200 and relays, or refuses.
#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QString>

#include <atomic>
#include <functional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace standin {

// A listening socket on `address` (IPv4 or IPv6 literal) and a free port.
inline int listenOn(const char* address, quint16* port)
{
    const bool v6 = QByteArray(address).contains(':');
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_storage storage{};
    socklen_t size = 0;
    if (v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, address, &in6->sin6_addr);
        size = sizeof(sockaddr_in6);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
        in4->sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &in4->sin_addr);
        size = sizeof(sockaddr_in);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size);
    *port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    return fd;
}

// Accepts connections on a thread of its own until destroyed; each goes to `serve`.
class Acceptor {
public:
    Acceptor(const char* address, std::function<void(int)> serve) : serve_(std::move(serve))
    {
        // A client that hangs up must not end the test program (TLS writes go through write()).
        std::signal(SIGPIPE, SIG_IGN);
        fd_ = listenOn(address, &port_);
        thread_ = std::thread([this] { loop(); });
    }
    ~Acceptor()
    {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    quint16 port() const { return port_; }
    bool ok() const { return fd_ >= 0; }
    bool stopping() const { return stop_; }

private:
    void loop()
    {
        while (!stop_ && fd_ >= 0) {
            pollfd watch{fd_, POLLIN, 0};
            if (::poll(&watch, 1, 50) <= 0)
                continue;
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            serve_(client);
            ::close(client);
        }
    }
    std::function<void(int)> serve_;
    int fd_ = -1;
    quint16 port_ = 0;
    std::atomic_bool stop_{false};
    std::thread thread_;
};

// One TLS connection of the HTTPS stand-in.
class TlsConnection {
public:
    TlsConnection(SSL* ssl, const std::atomic_bool* stopping) : ssl_(ssl), stopping_(stopping) {}

    // The request head and as much body as its Content-Length announces; empty when the client went.
    QByteArray readRequest()
    {
        QByteArray data;
        char chunk[4096];
        while (!data.contains("\r\n\r\n")) {
            const int n = SSL_read(ssl_, chunk, sizeof(chunk));
            if (n <= 0)
                return data;
            data.append(chunk, n);
        }
        const int headEnd = data.indexOf("\r\n\r\n") + 4;
        qint64 length = 0;
        for (const QByteArray& line : data.left(headEnd).split('\n')) {
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        }
        while (data.size() - headEnd < length) {
            const int n = SSL_read(ssl_, chunk, sizeof(chunk));
            if (n <= 0)
                break;
            data.append(chunk, n);
        }
        return data;
    }
    void send(const QByteArray& bytes) { SSL_write(ssl_, bytes.constData(), bytes.size()); }
    // Holds the connection open without a word until the test ends or `ms` pass.
    void stall(int ms)
    {
        for (int waited = 0; waited < ms && !stopping_->load(); waited += 50)
            ::usleep(50000);
    }
    bool stopping() const { return stopping_->load(); }

private:
    SSL* ssl_;
    const std::atomic_bool* stopping_;
};

// An HTTPS server with the given certificate; `answer` handles each connection after the
// handshake and the connection is closed with a TLS close afterwards. Requests are recorded.
class HttpsStandIn {
public:
    using Answer = std::function<void(TlsConnection&, const QByteArray& request)>;

    HttpsStandIn(const QString& certPath, const QString& keyPath, Answer answer, const char* address = "127.0.0.1")
        : answer_(std::move(answer))
    {
        context_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(context_, certPath.toLocal8Bit().constData());
        SSL_CTX_use_PrivateKey_file(context_, keyPath.toLocal8Bit().constData(), SSL_FILETYPE_PEM);
        acceptor_ = std::make_unique<Acceptor>(address, [this](int fd) { serve(fd); });
    }
    ~HttpsStandIn()
    {
        stopping_ = true;
        acceptor_.reset();
        SSL_CTX_free(context_);
    }
    quint16 port() const { return acceptor_->port(); }
    QList<QByteArray> requests() const
    {
        QMutexLocker lock(&mutex_);
        return requests_;
    }
    QByteArray lastSni() const
    {
        QMutexLocker lock(&mutex_);
        return sni_;
    }

private:
    void serve(int fd)
    {
        timeval limit{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        SSL* ssl = SSL_new(context_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
            TlsConnection connection(ssl, &stopping_);
            const QByteArray request = connection.readRequest();
            {
                QMutexLocker lock(&mutex_);
                sni_ = name ? QByteArray(name) : QByteArray();
                requests_ << request;
            }
            answer_(connection, request);
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ERR_clear_error();
    }

    Answer answer_;
    SSL_CTX* context_ = nullptr;
    std::atomic_bool stopping_{false};
    mutable QMutex mutex_;
    QList<QByteArray> requests_;
    QByteArray sni_;
    std::unique_ptr<Acceptor> acceptor_;
};

// An HTTP proxy: records each CONNECT head; with `status` 200 it connects to `relayPort` on
// 127.0.0.1 (whatever the CONNECT names) and relays both ways.
class ProxyStandIn {
public:
    ProxyStandIn(int status, quint16 relayPort) : status_(status), relayPort_(relayPort)
    {
        acceptor_ = std::make_unique<Acceptor>("127.0.0.1", [this](int fd) { serve(fd); });
    }
    quint16 port() const { return acceptor_->port(); }
    QList<QByteArray> heads() const
    {
        QMutexLocker lock(&mutex_);
        return heads_;
    }

private:
    void serve(int fd)
    {
        QByteArray head;
        char byte = 0;
        while (!head.endsWith("\r\n\r\n") && ::recv(fd, &byte, 1, 0) == 1)
            head.append(byte);
        {
            QMutexLocker lock(&mutex_);
            heads_ << head;
        }
        if (status_ != 200) {
            const QByteArray answer = "HTTP/1.1 " + QByteArray::number(status_) + " No\r\nContent-Length: 0\r\n\r\n";
            ::send(fd, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL);
            return;
        }
        const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(relayPort_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(target, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(target);
            return;
        }
        const QByteArray ok = "HTTP/1.1 200 Connection established\r\n\r\n";
        ::send(fd, ok.constData(), size_t(ok.size()), MSG_NOSIGNAL);
        relay(fd, target);
        ::close(target);
    }

    static void relay(int a, int b)
    {
        char buffer[16384];
        for (;;) {
            pollfd watch[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (::poll(watch, 2, 30000) <= 0)
                return;
            for (int i = 0; i < 2; ++i) {
                if (!(watch[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const ssize_t n = ::recv(watch[i].fd, buffer, sizeof(buffer), 0);
                if (n <= 0)
                    return;
                ::send(watch[1 - i].fd, buffer, size_t(n), MSG_NOSIGNAL);
            }
        }
    }

    int status_;
    quint16 relayPort_;
    mutable QMutex mutex_;
    QList<QByteArray> heads_;
    std::unique_ptr<Acceptor> acceptor_;
};

// "HTTP/1.1 <status> X" with the given headers and body (no length added).
inline QByteArray rawAnswer(const QByteArray& statusLine, const QByteArray& headers, const QByteArray& body)
{
    return statusLine + "\r\n" + headers + "\r\n" + body;
}

} // namespace standin
