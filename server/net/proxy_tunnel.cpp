/*
 * Picks the HTTP proxies for a target host and opens the socket that an HTTPS exchange then runs
 * over. connectViaProxies asks cachedProxiesFor, which on a missing or aged entry calls
 * resolveProxies: loopback targets go direct, then the environment may decide, then the machine's
 * settings. An empty list from either means a direct connection, and it is cached like a filled
 * one. The candidates are tried in list order, TCP first and CONNECT second, with a direct
 * connection as the last resort. The cache is shared between threads, and cacheMutex() guards it.
 */
#include "server/net/proxy_tunnel.h"

#include "platform/machine_state.h"
#include "common/logger.h"
#include "server/net/tcp_connect.h"

#include <QDateTime>
#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>

#include <cerrno>
#include <sys/socket.h>

namespace {
// Compared with <=, so an entry 1799999 ms old is still served and one of 1800000 ms, exactly 30
// minutes, is looked up again.
constexpr qint64 kCacheAgeMs = 1799999;
constexpr int kMinTunnelTimeoutMs = 10000;
constexpr int kMaxProxyAnswer = 16384;
constexpr int kNamedProxy = 3;
const char kEnvironmentSeparators[] = "[,\\s]+";
const char kMachineSeparators[] = "[;\\s]+";

struct ProxyCacheEntry {
    qint64 stampMs = 0;
    ProxyList proxies;
};

QMutex& cacheMutex()
{
    static QMutex mutex;
    return mutex;
}

QHash<QString, ProxyCacheEntry>& proxyCache()
{
    static QHash<QString, ProxyCacheEntry> cache;
    return cache;
}

// Lower case matters beyond the cache key: hostMatchesBypassList lowers its list entries but not
// the host. The port is left out, so services on different ports of one host share a decision.
QString hostKey(const QUrl& url) { return url.host(QUrl::FullyDecoded).toLower(); }

QString stripScheme(QString text, Qt::CaseSensitivity sensitivity)
{
    for (const QString& prefix : {QStringLiteral("http://"), QStringLiteral("https://")}) {
        if (text.startsWith(prefix, sensitivity))
            text = text.mid(prefix.size());
    }
    return text;
}

// The machine's proxy settings as the three WinHTTP calls report them. A missing member means
// the call fails.
struct MachineProxySettings {
    bool hasIe = false;
    bool autoDetect = false;
    QString autoConfigUrl, proxy, bypass;
    bool hasAuto = false;
    QString autoProxy, autoBypass;
    bool hasDefault = false;
    int accessType = 0;
    QString defaultProxy, defaultBypass;
};

QString text(const nlohmann::json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

int accessType(const nlohmann::json& value)
{
    if (value.is_number_integer())
        return value.get<int>();
    if (value.is_string() && QString::fromStdString(value.get<std::string>()).contains(QLatin1String("named"), Qt::CaseInsensitive))
        return kNamedProxy;
    return 0;
}

MachineProxySettings machineProxySettings()
{
    MachineProxySettings settings;
    const nlohmann::json state = platform::MachineState::read();
    const auto section = state.is_object() ? state.find("proxy") : state.end();
    if (section == state.end() || !section->is_object())
        return settings;
    if (section->contains("ieConfig") && (*section)["ieConfig"].is_object()) {
        const nlohmann::json& ie = (*section)["ieConfig"];
        settings.hasIe = true;
        settings.autoDetect = ie.value("autoDetect", false);
        settings.autoConfigUrl = text(ie, "autoConfigUrl");
        settings.proxy = text(ie, "proxy");
        settings.bypass = text(ie, "proxyBypass");
    }
    if (section->contains("autoProxy") && (*section)["autoProxy"].is_object()) {
        settings.hasAuto = true;
        settings.autoProxy = text((*section)["autoProxy"], "proxy");
        settings.autoBypass = text((*section)["autoProxy"], "bypass");
    }
    if (section->contains("defaultConfig") && (*section)["defaultConfig"].is_object()) {
        const nlohmann::json& config = (*section)["defaultConfig"];
        settings.hasDefault = true;
        settings.accessType = config.contains("accessType") ? accessType(config["accessType"]) : 0;
        settings.defaultProxy = text(config, "proxy");
        settings.defaultBypass = text(config, "bypass");
    }
    return settings;
}

bool isLocalTarget(const QString& host)
{
    if (host == QLatin1String("localhost"))
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// `decided` separates two empty results: a bypass match means go direct, while no usable variable
// means the machine's settings are asked next. A value that does not parse passes the turn to the
// next variable.
ProxyList environmentProxies(const QString& host, bool* decided)
{
    *decided = false;
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
        const QString value = qEnvironmentVariable(name).trimmed();
        if (value.isEmpty())
            continue;
        // A NO_PROXY that is set but empty still hides no_proxy. Neither is read unless a proxy
        // variable has a value, so a bypass list alone does not keep machine proxies away.
        const QString bypass = qEnvironmentVariableIsSet("NO_PROXY") ? qEnvironmentVariable("NO_PROXY")
                                                                     : qEnvironmentVariable("no_proxy");
        if (hostMatchesBypassList(host, bypass, QLatin1String(kEnvironmentSeparators))) {
            *decided = true;
            return ProxyList();
        }
        ProxyCandidate candidate;
        if (parseProxyHostPort(value, &candidate)) {
            *decided = true;
            return ProxyList{candidate};
        }
    }
    return ProxyList();
}

// Tries the three sources in turn, each only when the ones before gave no candidate, and applies a
// single bypass list at the end.
ProxyList machineProxies(const QString& host)
{
    const MachineProxySettings settings = machineProxySettings();
    ProxyList list;
    QString bypass;
    if (settings.hasIe) {
        if (!settings.proxy.isEmpty())
            list = parseProxyList(settings.proxy);
        // Kept even when no fixed proxy is set, because the automatic answer below falls back on
        // this list when it brings none of its own.
        bypass = settings.bypass;
    }
    // Discovery and configuration scripts answer through the simulated WinHttpGetProxyForUrl.
    if (list.isEmpty() && settings.hasIe && (settings.autoDetect || !settings.autoConfigUrl.isEmpty()) && settings.hasAuto
        && !settings.autoProxy.isEmpty()) {
        list = parseProxyList(settings.autoProxy);
        if (!settings.autoBypass.isEmpty())
            bypass = settings.autoBypass;
    }
    if (list.isEmpty() && settings.hasDefault && settings.accessType == kNamedProxy && !settings.defaultProxy.isEmpty()) {
        list = parseProxyList(settings.defaultProxy);
        bypass = settings.defaultBypass;
    }
    if (list.isEmpty())
        return list;
    if (hostMatchesBypassList(host, bypass, QLatin1String(kMachineSeparators)))
        return ProxyList();
    return list;
}

// The expression Qt builds is anchored at both ends: "*.lan" matches "nas.lan" but neither "lan"
// nor "nas.lan.org".
bool wildcardMatches(const QString& pattern, const QString& host)
{
    const QRegularExpression expression(QRegularExpression::wildcardToRegularExpression(pattern),
                                        QRegularExpression::CaseInsensitiveOption);
    return expression.match(host).hasMatch();
}
} // namespace

// Sorts the entries into three groups, keeping the written order within each: "http=c b:2
// https=a:1" gives a:1, b:2, c:80. An entry for another scheme, such as "ftp=d:21", joins no group
// and is dropped.
ProxyList parseProxyList(const QString& text)
{
    ProxyList https, plain, http;
    for (const QString& part : text.split(QRegularExpression(QLatin1String(kMachineSeparators)), Qt::SkipEmptyParts)) {
        QString scheme;
        QString address = part;
        const int equals = part.indexOf(QLatin1Char('='));
        if (equals >= 1) {
            scheme = part.left(equals).trimmed().toLower();
            address = part.mid(equals + 1);
        }
        ProxyCandidate candidate;
        if (!parseProxyHostPort(address, &candidate))
            continue;
        if (scheme == QLatin1String("https"))
            https << candidate;
        else if (equals < 1)
            plain << candidate;
        else if (scheme == QLatin1String("http"))
            http << candidate;
    }
    return https + plain + http;
}

bool parseProxyHostPort(const QString& text, ProxyCandidate* candidate)
{
    QString rest = stripScheme(text.trimmed(), Qt::CaseInsensitive);
    rest = rest.mid(rest.lastIndexOf(QLatin1Char('@')) + 1);
    rest = rest.section(QLatin1Char('/'), 0, 0);
    if (rest.isEmpty())
        return false;
    QString host;
    QString portText = QStringLiteral("80");
    if (rest.startsWith(QLatin1Char('['))) {
        const int close = rest.indexOf(QLatin1Char(']'));
        if (close < 0)
            return false;
        host = rest.mid(1, close - 1);
        const QString after = rest.mid(close + 1);
        if (after.size() >= 2 && after.at(0) == QLatin1Char(':'))
            portText = after.mid(1);
    } else if (rest.count(QLatin1Char(':')) == 1 && !rest.startsWith(QLatin1Char(':'))) {
        // Exactly one colon splits host and port. Two or more, as in "fe80::1", are taken for a
        // bare IPv6 address and the whole text becomes the host; "proxy:" has an empty port and is
        // refused below.
        host = rest.section(QLatin1Char(':'), 0, 0);
        portText = rest.section(QLatin1Char(':'), 1);
    } else {
        host = rest;
    }
    bool ok = false;
    const uint port = portText.toUInt(&ok);
    // The upper bound has to be tested before the cast: 70000 would wrap to 4464 as a quint16.
    if (host.isEmpty() || !ok || port == 0 || port > 65535)
        return false;
    candidate->host = host.toLatin1();
    candidate->port = quint16(port);
    return true;
}

bool hostMatchesBypassList(const QString& host, const QString& list, const QString& separators)
{
    for (const QString& raw : list.split(QRegularExpression(separators), Qt::SkipEmptyParts)) {
        QString part = raw.trimmed().toLower();
        if (part.isEmpty())
            continue;
        if (part == QLatin1String("*"))
            return true;
        if (part == QLatin1String("<local>")) {
            if (!host.contains(QLatin1Char('.')))
                return true;
            continue;
        }
        part = stripScheme(part, Qt::CaseSensitive);
        if (part.startsWith(QLatin1Char('.'))) {
            if (host.endsWith(part) || host == part.mid(1))
                return true;
        } else if (part.contains(QLatin1Char('*'))) {
            if (wildcardMatches(part, host))
                return true;
        } else if (host == part || host.endsWith(QLatin1Char('.') + part)) {
            return true;
        }
    }
    return false;
}

ProxyList resolveProxies(const QUrl& url)
{
    const QString host = hostKey(url);
    if (isLocalTarget(host))
        return ProxyList();
    bool decided = false;
    const ProxyList fromEnvironment = environmentProxies(host, &decided);
    // Tested instead of the list's emptiness, or a NO_PROXY match would fall through to the
    // machine's proxies.
    if (decided)
        return fromEnvironment;
    return machineProxies(host);
}

ProxyList cachedProxiesFor(const QUrl& url)
{
    const QString key = hostKey(url);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    {
        QMutexLocker lock(&cacheMutex());
        const auto it = proxyCache().constFind(key);
        if (it != proxyCache().constEnd() && now - it->stampMs <= kCacheAgeMs)
            return it->proxies;
    }
    // Runs without the lock, so other lookups do not wait for it. Two threads that miss on one
    // host both resolve it, and the later insert stands.
    const ProxyList list = resolveProxies(url);
    {
        QMutexLocker lock(&cacheMutex());
        proxyCache().insert(key, ProxyCacheEntry{now, list});
    }
    if (!list.isEmpty())
        logInfo(QStringLiteral("HTTPS %1 via proxy %2:%3").arg(key, QString::fromLatin1(list.first().host)).arg(list.first().port));
    return list;
}

void clearProxyCacheForTests()
{
    QMutexLocker lock(&cacheMutex());
    proxyCache().clear();
}

// Leaves the socket open whatever the result; closing it is up to the caller. `error` must not be
// null.
bool proxyConnectTunnel(int socket, const QByteArray& host, quint16 port, const QString& userAgent, int timeoutMs,
                        QString* error)
{
    setSocketTimeouts(socket, qMax(timeoutMs, kMinTunnelTimeoutMs));
    // An IPv6 host needs brackets to keep its colons apart from the port's: "::1" and 443 give
    // "[::1]:443".
    const QByteArray authority = (host.contains(':') ? '[' + host + ']' : host) + ':' + QByteArray::number(port);
    const QByteArray request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\nUser-Agent: "
                               + userAgent.toUtf8() + "\r\nProxy-Connection: Keep-Alive\r\n\r\n";
    if (!sendAll(socket, request)) {
        *error = wsaErrorText(socketErrorCode(errno));
        return false;
    }
    QByteArray answer;
    // One byte at a time, because what follows the blank line belongs to the tunnelled stream; a
    // larger read could swallow bytes that the socket's next user needs.
    while (!answer.endsWith("\r\n\r\n")) {
        char byte = 0;
        const ssize_t got = ::recv(socket, &byte, 1, 0);
        if (got == 0) {
            *error = QStringLiteral("代理服务器关闭了连接");
            return false;
        }
        // EINTR only means a signal came in between, so the read is repeated. A blocking socket
        // whose time limit runs out reports EAGAIN, which is turned into ETIMEDOUT before the text
        // is looked up.
        if (got < 0) {
            if (errno == EINTR)
                continue;
            *error = wsaErrorText(socketErrorCode(errno == EAGAIN ? ETIMEDOUT : errno));
            return false;
        }
        answer.append(byte);
        if (answer.size() > kMaxProxyAnswer) {
            *error = QStringLiteral("代理服务器响应无效");
            return false;
        }
    }
    const QList<QByteArray> fields = answer.left(answer.indexOf("\r\n")).split(' ');
    const int status = fields.size() >= 2 ? fields.at(1).toInt() : 0;
    if (status == 200)
        return true;
    *error = status == 407 ? QStringLiteral("代理服务器要求身份验证")
                           : QStringLiteral("代理服务器拒绝连接（HTTP %1）").arg(status);
    return false;
}

// `host` and `port` are where the tunnel leads; `url` serves only to pick the proxies. The caller
// owns the returned socket. Every attempt gets the full `timeoutMs` for its connect, so failed
// proxies add up.
int connectViaProxies(const QByteArray& host, quint16 port, const QUrl& url, const QString& userAgent, int timeoutMs,
                      QString* error)
{
    QStringList failures;
    for (const ProxyCandidate& proxy : cachedProxiesFor(url)) {
        QString reason;
        const int socket = connectTcp(proxy.host, proxy.port, timeoutMs, &reason);
        if (socket != kInvalidSocket && proxyConnectTunnel(socket, host, port, userAgent, timeoutMs, &reason))
            return socket;
        closeSocket(socket);
        failures << QStringLiteral("代理 %1:%2 %3").arg(QString::fromLatin1(proxy.host)).arg(proxy.port).arg(reason);
    }
    QString direct;
    const int socket = connectTcp(host, port, timeoutMs, &direct);
    if (socket == kInvalidSocket) {
        if (error)
            *error = (failures << direct).join(QStringLiteral("；"));
        return kInvalidSocket;
    }
    if (!failures.isEmpty())
        logWarn(QStringLiteral("HTTPS %1: %2；已改为直接连接").arg(QString::fromLatin1(host), failures.join(QStringLiteral("；"))));
    return socket;
}
