/*
 * Carries out one HTTP/1.1 exchange over TLS on a blocking socket. httpRequest connects, shakes
 * hands, has the server certificate judged and only then sends the request; it reads until the
 * head is complete and passes the remaining bytes, unchunked if needed, to a BodySink that fills a
 * file or memory. Reads go through readWithTries, which turns short socket time-outs into a longer
 * limit and looks at the cancel flag between them. Socket error codes must be read right after the
 * OpenSSL call, before anything else can change them.
 */
#include "server/net/https_exchange.h"

#include "common/logger.h"
#include "server/net/openssl_api.h"
#include "server/net/proxy_tunnel.h"
#include "server/net/server_cert_check.h"
#include "server/net/tcp_connect.h"

#include <QFile>
#include <QHostAddress>

#include <algorithm>
#include <cerrno>

namespace {
constexpr int kReadChunk = 16384;
constexpr int kMaxHeadBytes = 1048576;
constexpr int kCompactAfter = 65536;
constexpr int kReadSliceMs = 1000;
constexpr int kMinHandshakeMs = 20000;
constexpr int kMinReadTries = 20;
constexpr long kSetMinProto = 123;
constexpr long kSetMaxProto = 124;
constexpr long kSetSniHost = 55;
constexpr long kTls12 = 0x0303;
constexpr long kTls13 = 0x0304;
constexpr int kTimedOut = 10060;
constexpr int kWouldBlock = 10035;

const QString kCancelled = QStringLiteral("已取消下载");
const QString kClosed = QStringLiteral("Connection closed");
const QString kBadLength = QStringLiteral("Content-Length 无效");

bool isRedirect(int status) { return status == 301 || status == 302 || status == 307 || status == 308; }
bool isSuccess(int status) { return status >= 200 && status <= 299; }
bool isSet(const std::atomic_bool* flag) { return flag && flag->load(); }

// Frees the TLS objects of one exchange on every path; the connection's BIO closes the socket.
struct TlsResources {
    SSL_CTX* context = nullptr;
    SSL* connection = nullptr;
    ~TlsResources()
    {
        OpenSslApi& api = openSslApi();
        if (connection)
            api.SSL_free(connection);
        if (context)
            api.SSL_CTX_free(context);
    }
};

// Reads once more into `buffer`, waiting out up to `tries` consecutive one-second time-outs.
// 1 data, 0 closed, -1 failure or time-outs exhausted (`error` then says why when it can).
int readWithTries(SSL* connection, QByteArray& buffer, int tries, const std::atomic_bool* cancel, QString* error,
                  bool* cancelled)
{
    // Counted anew in each call, so the limit applies to silence in a row: with 20 tries, a slow
    // but steady download can run far longer than 20 seconds.
    int timeouts = 0;
    for (;;) {
        if (isSet(cancel)) {
            *cancelled = true;
            return -1;
        }
        const int rc = readSome(connection, buffer, error);
        if (rc != -2)
            return rc;
        if (++timeouts >= tries) {
            if (error->isEmpty())
                *error = QStringLiteral("读取超时");
            return -1;
        }
    }
}

// Takes the body bytes in order: cut to the announced length, then into the file or memory.
class BodySink {
public:
    BodySink(qint64 length, QFile* file, const HttpProgress& progress) : length_(length), file_(file), progress_(progress) {}

    // Takes the piece by value, as it may be cut. With length 10 and 8 taken, a piece of 5 is cut
    // to 2 and complete turns true. Progress is reported only for a file, after the write
    // succeeded.
    bool take(QByteArray piece, QString* error)
    {
        if (piece.isEmpty())
            return true;
        if (length_ >= 0 && taken_ + piece.size() > length_)
            piece.truncate(int(length_ - taken_));
        if (file_) {
            if (file_->write(piece) != piece.size()) {
                *error = QStringLiteral("无法写入安装包");
                return false;
            }
        } else {
            body_.append(piece);
        }
        taken_ += piece.size();
        if (file_ && progress_)
            progress_(taken_, length_);
        return true;
    }

    // An unknown length (-1) is never complete, so the end must come from the connection or the
    // chunk decoder; a length of 0 is complete at once.
    bool complete() const { return length_ >= 0 && taken_ >= length_; }
    qint64 length() const { return length_; }
    const QByteArray& body() const { return body_; }

private:
    qint64 length_;
    qint64 taken_ = 0;
    QFile* file_;
    HttpProgress progress_;
    QByteArray body_;
};

QString hostForHeader(const QUrl& url)
{
    const QString host = url.host(QUrl::FullyEncoded);
    // An IPv6 literal keeps its brackets, or the port that follows would read as part of it.
    return host.contains(QLatin1Char(':')) ? QStringLiteral("[%1]").arg(host) : host;
}
} // namespace

// The last value counts one-second reads. 15000 gives a 20000 ms handshake and 20 tries, as both
// have a floor; 60000 gives 60000 ms and 60 tries.
ExchangeTimeouts exchangeTimeouts(int timeoutMs)
{
    return ExchangeTimeouts{connectTimeoutMs(timeoutMs), qMax(timeoutMs, kMinHandshakeMs), qMax(kMinReadTries, timeoutMs / 1000)};
}

// The default port 443 is left out of Host. extraHeaders go in unchanged, so each line must bring
// its own CR LF or it would merge with the header after it. The server is asked to close, as the
// connection serves one request.
QByteArray buildRequest(const QUrl& url, const QString& userAgent, const QByteArray& method, const QByteArray& body,
                        const QByteArray& extraHeaders)
{
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    const QString query = url.query(QUrl::FullyEncoded);
    if (!query.isEmpty())
        target += '?' + query.toLatin1();
    const int port = url.port(443);
    QByteArray request = (method.isEmpty() ? QByteArrayLiteral("GET") : method) + ' ' + target + " HTTP/1.1\r\n";
    request += "Host: " + hostForHeader(url).toLatin1();
    if (port != 443)
        request += ':' + QByteArray::number(port);
    request += "\r\nUser-Agent: " + userAgent.toUtf8() + "\r\nAccept: */*\r\n";
    request += extraHeaders;
    if (method != "GET" || !body.isEmpty())
        request += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    request += "Connection: close\r\n\r\n";
    request += body;
    return request;
}

// The status is the second word of the first line, or 0 if that is not a number. Header lines are
// split at LF and trimmed, which removes the CR; a line without a name before a colon is skipped.
ResponseHead parseResponseHead(const QByteArray& head)
{
    ResponseHead parsed;
    const int lineEnd = head.indexOf("\r\n");
    const QList<QByteArray> fields = (lineEnd < 0 ? head : head.left(lineEnd)).split(' ');
    if (fields.size() >= 2) {
        bool ok = false;
        const int status = fields.at(1).toInt(&ok);
        parsed.status = ok ? status : 0;
    }
    for (const QByteArray& raw : head.split('\n')) {
        const QByteArray line = raw.trimmed();
        const int colon = line.indexOf(':');
        if (colon < 1)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length") {
            // A length that is not plain digits leaves the body's end unknown: the exchange
            // fails rather than hand an empty or cut body on as a success.
            bool ok = !value.isEmpty()
                      && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
            // An all-digit value can still be too large for 64 bits; toLongLong then clears ok and
            // the length counts as bad.
            const qint64 length = ok ? value.toLongLong(&ok) : -1;
            if (!ok)
                parsed.badLength = true;
            else if (!parsed.chunked)
                parsed.length = length;
        } else if (name == "location") {
            parsed.location = QString::fromUtf8(value);
        } else if (name == "transfer-encoding" && value.toLower().contains("chunked")) {
            // Chunked coding wins over Content-Length in either order: it resets a length already
            // stored, and the branch above ignores one that comes later.
            parsed.chunked = true;
            parsed.length = -1;
        }
    }
    return parsed;
}

// Returns what can be decoded so far, possibly nothing; the rest waits in the buffer for the next
// call. For 5 CR LF hello CR LF, the size line moves pos to 3 and sets remaining to 5; once all 10
// bytes are there, hello is returned and pos is 10. A zero size finishes, with any trailer left
// unread.
QByteArray decodeChunked(ChunkedDecoder& decoder, const QByteArray& bytes)
{
    decoder.buffer.append(bytes);
    QByteArray output;
    while (!decoder.finished) {
        if (decoder.remaining < 0) {
            const int lineEnd = decoder.buffer.indexOf("\r\n", decoder.pos);
            if (lineEnd < 0)
                break;
            QByteArray sizeLine = decoder.buffer.mid(decoder.pos, lineEnd - decoder.pos);
            const int extension = sizeLine.indexOf(';');
            if (extension >= 0)
                sizeLine.truncate(extension);
            bool ok = false;
            const qint64 size = sizeLine.trimmed().toLongLong(&ok, 16);
            if (!ok || size < 0) {
                decoder.error = QStringLiteral("分块编码无效");
                decoder.finished = true;
                break;
            }
            decoder.pos = lineEnd + 2;
            if (size > 0)
                decoder.remaining = size;
            else
                decoder.finished = true;
            continue;
        }
        // Waits for the whole chunk and its closing CR LF, so a chunk is never returned in parts.
        if (decoder.buffer.size() - decoder.pos < decoder.remaining + 2)
            break;
        output.append(decoder.buffer.constData() + decoder.pos, int(decoder.remaining));
        decoder.pos += int(decoder.remaining) + 2;
        decoder.remaining = -1;
        if (decoder.pos > kCompactAfter) {
            decoder.buffer.remove(0, decoder.pos);
            decoder.pos = 0;
        }
    }
    return output;
}

// Returns 1 with the bytes appended, 0 when the peer ended the TLS session properly, -2 on a
// socket time-out, with error left alone, and -1 otherwise. A connection that just drops is thus a
// failure, so a cut body of unknown length is not taken for a whole one.
int readSome(SSL* connection, QByteArray& buffer, QString* error)
{
    OpenSslApi& api = openSslApi();
    char chunk[kReadChunk];
    // Cleared first and read right after the call, so an old error is not taken for one of this
    // read.
    errno = 0;
    const int count = api.SSL_read(connection, chunk, kReadChunk);
    const int socketError = socketErrorCode(errno);
    if (count > 0) {
        buffer.append(chunk, count);
        return 1;
    }
    const int code = api.SSL_get_error(connection, count);
    if (code == SSL_ERROR_NONE || code == SSL_ERROR_ZERO_RETURN)
        return 0;
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_SYSCALL) {
        if (socketError == kTimedOut || socketError == kWouldBlock)
            return -2;
        if (socketError != 0 && error)
            *error = wsaErrorText(socketError);
    }
    if (error && error->isEmpty()) {
        const QString text = openSslErrorText();
        *error = text.isEmpty() ? kClosed : text;
    }
    return -1;
}

// Must be called straight after SSL_connect, while errno and the OpenSSL error queue still
// describe it. SSL_get_error looks at that queue, so it is asked before openSslErrorText. The
// queue's text is preferred, then the socket error, then the bare SSL code.
QString tlsHandshakeErrorText(SSL* connection, int rc)
{
    const int socketError = socketErrorCode(errno);
    const int code = openSslApi().SSL_get_error(connection, rc);
    const QString text = openSslErrorText();
    if (!text.isEmpty())
        return QStringLiteral("TLS 握手失败：%1").arg(text);
    if (code == SSL_ERROR_SYSCALL) {
        if (socketError != 0)
            return QStringLiteral("TLS 握手失败：%1").arg(wsaErrorText(socketError));
        return QStringLiteral("TLS 握手失败：服务器或网络中断了连接");
    }
    return QStringLiteral("TLS 握手失败（SSL 错误 %1）").arg(code);
}

// Follows no redirect: one returns ok false with its status and Location, its body unread.
// location may be null. The caller must have loaded OpenSSL before.
HttpResult httpRequest(const QUrl& url, const QString& userAgent, int timeoutMs, const QString& downloadPath,
                       const std::atomic_bool* cancel, const HttpProgress& progress, QString* location,
                       const QByteArray& method, const QByteArray& body, const QByteArray& extraHeaders)
{
    OpenSslApi& api = openSslApi();
    HttpResult result;
    // Errors left in this thread's queue by earlier work would be mistaken for ones of this
    // exchange.
    if (api.ERR_clear_error)
        api.ERR_clear_error();
    const QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    const quint16 port = quint16(url.port(443));
    const bool literal = !QHostAddress(QString::fromLatin1(host)).isNull();

    const int socket = connectViaProxies(host, port, url, userAgent, timeoutMs, &result.error);
    if (socket == kInvalidSocket)
        return result;

    TlsResources tls;
    tls.context = api.SSL_CTX_new(api.TLS_client_method());
    if (!tls.context) {
        result.error = openSslErrorText();
        // Nothing owns the socket yet, so it is closed by hand. Once BIO_new_socket succeeds,
        // freeing the BIO closes it, and from SSL_set_bio on, freeing the connection frees the
        // BIO.
        closeSocket(socket);
        return result;
    }
    api.SSL_CTX_ctrl(tls.context, kSetMinProto, kTls12, nullptr);
    api.SSL_CTX_ctrl(tls.context, kSetMaxProto, kTls13, nullptr);
    // The handshake never fails on the certificate; verifyServerCertificate judges it after.
    api.SSL_CTX_set_verify(tls.context, SSL_VERIFY_NONE, nullptr);
    loadClientTrustStore(tls.context);

    BIO* bio = api.BIO_new_socket(socket, BIO_CLOSE);
    if (!bio) {
        result.error = openSslErrorText();
        closeSocket(socket);
        return result;
    }
    const ExchangeTimeouts limits = exchangeTimeouts(timeoutMs);
    setSocketTimeouts(socket, limits.handshakeMs);
    tls.connection = api.SSL_new(tls.context);
    if (!tls.connection) {
        result.error = openSslErrorText();
        api.BIO_free(bio);
        return result;
    }
    // Server name indication carries host names only, so an IP literal is left out.
    if (!literal)
        api.SSL_ctrl(tls.connection, kSetSniHost, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.constData()));
    api.SSL_set1_host(tls.connection, host.constData());
    api.SSL_set_bio(tls.connection, bio, bio);
    if (api.ERR_clear_error)
        api.ERR_clear_error();
    errno = 0;
    const int rc = api.SSL_connect(tls.connection);
    if (rc != 1) {
        result.error = tlsHandshakeErrorText(tls.connection, rc);
        logWarn(QStringLiteral("HTTPS %1: %2").arg(QString::fromLatin1(host), result.error));
        return result;
    }
    QString detail;
    // Comes before SSL_write, so no part of the request, its headers or its body reaches a server
    // whose certificate was refused.
    if (!verifyServerCertificate(tls.connection, host, &detail)) {
        result.error = QStringLiteral("证书校验失败：%1").arg(detail);
        logWarn(QStringLiteral("HTTPS %1: %2").arg(QString::fromLatin1(host), result.error));
        return result;
    }
    // The long handshake limit ends here: short reads let readWithTries see a cancel within about
    // a second.
    setSocketTimeouts(socket, kReadSliceMs);

    const QByteArray request = buildRequest(url, userAgent, method, body, extraHeaders);
    errno = 0;
    if (api.SSL_write(tls.connection, request.constData(), request.size()) <= 0) {
        const int socketError = socketErrorCode(errno);
        result.error = openSslErrorText();
        if (result.error.isEmpty())
            result.error = wsaErrorText(socketError);
        return result;
    }

    // Any failure from here keeps the parsed status and drops the body.
    bool cancelled = false;
    QString readError;
    // A cancel takes precedence over the text given, even if the read failed for another reason at
    // the same moment.
    auto fail = [&](const QString& text) {
        result.ok = false;
        result.body.clear();
        result.error = (cancelled || isSet(cancel)) ? kCancelled : (text.isEmpty() ? kClosed : text);
        return result;
    };

    QByteArray headBuffer;
    int headEnd = -1;
    while (headEnd < 0) {
        const int got = readWithTries(tls.connection, headBuffer, limits.readTries, cancel, &readError, &cancelled);
        if (got != 1)
            return fail(readError);
        headEnd = headBuffer.indexOf("\r\n\r\n");
        if (headEnd < 0 && headBuffer.size() > kMaxHeadBytes)
            return fail(kClosed);
    }
    const ResponseHead head = parseResponseHead(headBuffer.left(headEnd));
    result.status = head.status;
    // With chunked coding the chunk sizes mark the end, so an unusable Content-Length does not
    // matter.
    if (head.badLength && !head.chunked)
        return fail(kBadLength);
    if (location)
        *location = head.location;
    const bool redirect = isRedirect(head.status);

    QFile file(downloadPath);
    QFile* target = nullptr;
    // Opened only after a 2xx head, so an error answer does not empty an existing file; its body
    // goes to memory instead.
    if (!redirect && !downloadPath.isEmpty() && isSuccess(head.status)) {
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            result.error = QStringLiteral("无法写入 %1").arg(downloadPath);
            return result;
        }
        target = &file;
    }

    if (!redirect) {
        BodySink sink(head.chunked ? -1 : head.length, target, progress);
        ChunkedDecoder decoder;
        QString sinkError;
        auto feed = [&](const QByteArray& raw) {
            if (!head.chunked)
                return sink.take(raw, &sinkError);
            const QByteArray decoded = decodeChunked(decoder, raw);
            if (!decoder.error.isEmpty()) {
                sinkError = decoder.error;
                return false;
            }
            return sink.take(decoded, &sinkError);
        };
        // Body bytes may arrive in the same read as the head; they are fed first or they would be
        // lost.
        if (!feed(headBuffer.mid(headEnd + 4)))
            return fail(sinkError);
        while (!decoder.finished && !sink.complete()) {
            QByteArray chunk;
            const int got = readWithTries(tls.connection, chunk, limits.readTries, cancel, &readError, &cancelled);
            if (got == 1) {
                if (!feed(chunk))
                    return fail(sinkError);
                continue;
            }
            // A close is a proper end only when no length was announced. With 60 of 100 bytes
            // taken, or a chunked body before its zero chunk, the answer was cut off and the call
            // fails.
            const bool endedWell = got == 0 && (head.chunked ? decoder.finished : (sink.length() < 0 || sink.complete()));
            if (endedWell)
                break;
            return fail(readError);
        }
        if (!target)
            result.body = sink.body();
    }

    result.ok = isSuccess(head.status);
    if (!result.ok)
        result.error = QStringLiteral("HTTP %1").arg(head.status);
    return result;
}
