#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

// Which HTTP proxies an outbound HTTPS exchange goes through, and the CONNECT tunnel through
// one of them. Environment variables first, then the machine's proxy settings; decisions are
// kept per host for 30 minutes.

struct ProxyCandidate {
    QByteArray host; // an IPv6 address without brackets
    quint16 port = 0;
};
using ProxyList = QList<ProxyCandidate>;

// A connected socket to the target, through the first proxy whose tunnel stands, else direct;
// -1 with `error` set when nothing connects.
int connectViaProxies(const QByteArray& host, quint16 port, const QUrl& url, const QString& userAgent, int timeoutMs,
                      QString* error);

ProxyList cachedProxiesFor(const QUrl& url);
ProxyList resolveProxies(const QUrl& url);

// The machine's proxy list form: "https=a:1;b:2 http=c".
ProxyList parseProxyList(const QString& text);
bool parseProxyHostPort(const QString& text, ProxyCandidate* candidate);
bool hostMatchesBypassList(const QString& host, const QString& list, const QString& separators);

// Sends CONNECT and reads the proxy's answer byte by byte; true when the tunnel stands.
bool proxyConnectTunnel(int socket, const QByteArray& host, quint16 port, const QString& userAgent, int timeoutMs,
                        QString* error);

// Forgets every cached decision (tests change the environment between cases).
void clearProxyCacheForTests();
