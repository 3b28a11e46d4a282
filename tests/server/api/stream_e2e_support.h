#pragma once
// Talking to the real kova-service the way a phone streams files to it: raw requests over a
// socket with bodies written piece by piece, deterministic content of any size that never has
// to be held whole, and a look at the service process's memory.
#include "server/http/http_test_support.h"
#include "router_service_support.h"
#include "support/process_memory.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QUrl>

#include <cstring>
#include <functional>
#include <memory>

namespace streamtest {

using servicetest::ServiceRun;

constexpr int kWaitMs = 30000;
constexpr qint64 kChunkBytes = 4 * 1048576;
constexpr qint64 kMaxQueuedBytes = 8 * 1048576;

// Content of any length from a seed: the same bytes for the same (seed, offset) every time.
inline void fillPattern(quint64 seed, qint64 offset, char* out, qint64 size)
{
    for (qint64 i = 0; i < size;) {
        const qint64 at = offset + i;
        quint64 x = seed + quint64(at / 8) * 0x9E3779B97F4A7C15ULL;
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
        x ^= x >> 31;
        for (int byte = int(at % 8); byte < 8 && i < size; ++byte)
            out[i++] = char(x >> (byte * 8));
    }
}

inline QByteArray pattern(quint64 seed, qint64 offset, qint64 size)
{
    QByteArray bytes(int(size), '\0');
    fillPattern(seed, offset, bytes.data(), size);
    return bytes;
}

inline QByteArray requestHead(const QByteArray& method, const QString& path, const QString& logicalPath,
                              const QString& token, qint64 contentLength,
                              const QByteArray& contentType = "application/octet-stream")
{
    QByteArray head = method + ' ' + path.toUtf8();
    if (!logicalPath.isNull())
        head += "?path=" + QUrl::toPercentEncoding(logicalPath);
    head += " HTTP/1.1\r\nHost: test\r\n";
    if (!token.isEmpty())
        head += "Authorization: Bearer " + token.toUtf8() + "\r\n";
    if (!contentType.isEmpty())
        head += "Content-Type: " + contentType + "\r\n";
    head += "Content-Length: " + QByteArray::number(contentLength) + "\r\n\r\n";
    return head;
}

// Writes `size` bytes made by `produce` (offset, buffer, length) without queueing more than a
// few MiB in the client.
inline bool sendBody(httptest::Client& client, qint64 size, const std::function<void(qint64, char*, qint64)>& produce)
{
    QByteArray chunk;
    for (qint64 sent = 0; sent < size;) {
        const qint64 n = qMin(kChunkBytes, size - sent);
        chunk.resize(int(n));
        produce(sent, chunk.data(), n);
        client.socket()->write(chunk);
        sent += n;
        while (client.socket()->bytesToWrite() > kMaxQueuedBytes) {
            if (!client.socket()->waitForBytesWritten(kWaitMs))
                return false;
        }
    }
    while (client.socket()->bytesToWrite() > 0) {
        if (!client.socket()->waitForBytesWritten(kWaitMs))
            return false;
    }
    return true;
}

inline httptest::Reply readReply(httptest::Client& client, bool headRequest = false)
{
    httptest::Reply reply;
    client.read(&reply, headRequest, kWaitMs);
    return reply;
}

// One streamed POST of `body` on a new connection.
inline httptest::Reply streamPost(quint16 port, const QString& path, const QString& logicalPath, const QString& token,
                                  const QByteArray& body)
{
    httptest::Client client;
    if (!client.connectTo(port))
        return httptest::Reply();
    client.send(requestHead("POST", path, logicalPath, token, body.size()) + body);
    return readReply(client);
}

inline QJsonObject jsonOf(const httptest::Reply& reply) { return QJsonDocument::fromJson(reply.body).object(); }

// A GET of a file's bytes, optionally with a Range header.
inline httptest::Reply rawGet(quint16 port, const QString& token, const QString& logicalPath,
                              const QByteArray& range = QByteArray(), const QByteArray& method = "GET")
{
    httptest::Client client;
    if (!client.connectTo(port))
        return httptest::Reply();
    QByteArray head = method + " /api/files/raw?path=" + QUrl::toPercentEncoding(logicalPath)
                      + " HTTP/1.1\r\nHost: test\r\nAuthorization: Bearer " + token.toUtf8() + "\r\n";
    if (!range.isEmpty())
        head += "Range: " + range + "\r\n";
    client.send(head + "\r\n");
    return readReply(client, method == "HEAD");
}

// The storage root and data folders of a service run (the storage root is the default one on
// the run's private system drive).
inline QString storageRootOf(const ServiceRun& service)
{
    return QFileInfo(service.dataDir()).absolutePath() + QStringLiteral("/kova_storage");
}
// A folder beside the data directory on the run's private system drive.
inline QString driveFolder(const ServiceRun& service, const QString& name)
{
    return QFileInfo(service.dataDir()).absolutePath() + QLatin1Char('/') + name;
}
// The storage root lumo.json names, or the default one when it names none; and the other of the
// two roots the move tests move between.
inline QString storageRootInUse(const ServiceRun& service)
{
    const QString stored = QJsonDocument::fromJson(readFileOrMissing(service.dataDir() + QStringLiteral("/lumo.json")))
                               .object()
                               .value(QStringLiteral("storageRoot"))
                               .toString();
    return stored.isEmpty() ? storageRootOf(service) : stored;
}
inline QString otherStorageRoot(const ServiceRun& service)
{
    return storageRootInUse(service) == storageRootOf(service) ? driveFolder(service, QStringLiteral("nas")) : storageRootOf(service);
}
inline QString homeOf(const ServiceRun& service, const QString& user)
{
    return storageRootOf(service) + QStringLiteral("/homes/") + user;
}
inline QString deltaTempDirOf(const ServiceRun& service) { return service.dataDir() + QStringLiteral("/sync-meta/tmp"); }

inline QStringList filesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
}

// Names in `folder` other than `keep`: the leftovers of an upload or a delta.
inline QStringList strayFiles(const QString& folder, const QStringList& keep)
{
    QStringList stray = filesIn(folder);
    for (const QString& name : keep)
        stray.removeAll(name);
    return stray;
}

// One service for a whole suite, with a token of the default administrator.
class AdminServiceSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        service_ = std::make_unique<ServiceRun>();
        ASSERT_TRUE(service_->start()) << service_->output().toStdString();
        token_ = service_->login(QStringLiteral("admin"), QStringLiteral("maple735"));
        ASSERT_FALSE(token_.isEmpty());
    }
    static void TearDownTestSuite() { service_.reset(); }

    static QString home() { return homeOf(*service_, QStringLiteral("admin")); }

    inline static std::unique_ptr<ServiceRun> service_;
    inline static QString token_;
};

// The running service's process id, from the runtime file it writes on start.
inline qint64 servicePid(const ServiceRun& service)
{
    return QJsonDocument::fromJson(readFileOrMissing(service.dataDir() + QStringLiteral("/runtime.json")))
        .object()
        .value(QStringLiteral("pid"))
        .toVariant()
        .toLongLong();
}

using testprocess::processMemoryKiB;

} // namespace streamtest
