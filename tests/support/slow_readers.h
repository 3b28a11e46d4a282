#pragma once
// Slow readers against a real service: connections that each send thousands of pipelined
// requests at once and then read a kilobyte a second through a receive buffer of 4 KiB, so their
// answers wait in full socket buffers for hours; plain or over TLS. One closed comes back 50 ms
// later from the same address. They run on a thread of their own.
#include "support/slow_head_flood.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>

#include <openssl/ssl.h>

#include <atomic>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <vector>

namespace slowreaders {

class SlowReaders {
public:
    // `connections` readers from `sources` in turn, each sending `pipelined` once connected.
    SlowReaders(quint16 port, std::vector<QHostAddress> sources, int connections, QByteArray pipelined, bool tls = false)
        : port_(port), sources_(std::move(sources)), connections_(connections), pipelined_(std::move(pipelined)), tls_(tls)
    {
    }
    ~SlowReaders() { stop(); }
    SlowReaders(const SlowReaders&) = delete;
    SlowReaders& operator=(const SlowReaders&) = delete;

    void start()
    {
        thread_ = std::thread([this] { run(); });
    }
    void stop()
    {
        running_ = false;
        if (thread_.joinable())
            thread_.join();
    }
    std::atomic<int> established{0};
    std::atomic<int> closedByServer{0};

private:
    struct Reader {
        int fd = -1;
        SSL* ssl = nullptr;
    };

    // A send that the server stops taking, or a handshake it does not answer, is given up after 2 s.
    bool open(Reader& reader, const QHostAddress& from, SSL_CTX* context)
    {
        const QByteArray source = from.toString().toLatin1();
        reader.fd = slowheads::connectNarrowFrom(source.constData(), port_, tls_ ? QByteArray() : pipelined_, 2);
        if (reader.fd < 0)
            return false;
        if (tls_) {
            const timeval timeout{2, 0};
            ::setsockopt(reader.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            reader.ssl = SSL_new(context);
            if (!reader.ssl || SSL_set_fd(reader.ssl, reader.fd) != 1 || SSL_connect(reader.ssl) != 1
                || SSL_write(reader.ssl, pipelined_.constData(), pipelined_.size()) != pipelined_.size()) {
                close(reader);
                return false;
            }
            ::fcntl(reader.fd, F_SETFL, ::fcntl(reader.fd, F_GETFL) | O_NONBLOCK);
        }
        ++established;
        return true;
    }

    static void close(Reader& reader)
    {
        if (reader.ssl)
            SSL_free(reader.ssl);
        if (reader.fd >= 0)
            ::close(reader.fd);
        reader = Reader();
    }

    void readSome(Reader& reader)
    {
        char chunk[1024];
        if (reader.ssl)
            (void)SSL_read(reader.ssl, chunk, sizeof chunk);
        else
            (void)::recv(reader.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    }

    void run()
    {
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
        std::vector<Reader> readers{size_t(connections_), Reader()};
        std::vector<qint64> dueMs(size_t(connections_), 0);
        QElapsedTimer clock;
        clock.start();
        qint64 nextReadMs = 1000;
        while (running_) {
            for (int i = 0; i < connections_ && running_; ++i) {
                Reader& reader = readers[size_t(i)];
                if (reader.fd < 0 && clock.elapsed() >= dueMs[size_t(i)] && !open(reader, sources_[size_t(i) % sources_.size()], context))
                    dueMs[size_t(i)] = clock.elapsed() + 50;
            }
            std::vector<pollfd> watched;
            for (const Reader& reader : readers)
                watched.push_back(pollfd{reader.fd, POLLRDHUP, 0});
            ::poll(watched.data(), watched.size(), 50);
            const bool readNow = clock.elapsed() >= nextReadMs;
            for (size_t i = 0; i < readers.size(); ++i) {
                Reader& reader = readers[i];
                if (reader.fd < 0)
                    continue;
                if (watched[i].revents & (POLLRDHUP | POLLERR | POLLHUP)) {
                    close(reader);
                    dueMs[i] = clock.elapsed() + 50;
                    ++closedByServer;
                } else if (readNow) {
                    readSome(reader);
                }
            }
            if (readNow)
                nextReadMs += 1000;
        }
        for (Reader& reader : readers)
            close(reader);
        SSL_CTX_free(context);
    }

    quint16 port_;
    std::vector<QHostAddress> sources_;
    int connections_;
    QByteArray pipelined_;
    bool tls_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

} // namespace slowreaders
