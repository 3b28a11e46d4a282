#pragma once
#include <QByteArray>
#include <QString>

// Blocking TCP connections for the own HTTPS client and the proxy tunnel. Sockets are plain
// file descriptors; -1 is the invalid socket.

constexpr int kInvalidSocket = -1;

// A connected blocking socket to the first address that answers (IPv4 addresses first), or
// kInvalidSocket with `error` set.
int connectTcp(const QByteArray& host, quint16 port, int timeoutMs, QString* error);

// The per-address connect wait for a caller's budget: 3000..15000 ms.
int connectTimeoutMs(int timeoutMs);

// Send and receive time-outs; 0 or less means 20000 ms. Nothing for the invalid socket.
void setSocketTimeouts(int socket, int milliseconds);

void closeSocket(int socket);

// Sends everything, without SIGPIPE; false on failure (errno set).
bool sendAll(int socket, const QByteArray& bytes);

// The Windows socket error number the user texts name, for an errno value.
int socketErrorCode(int errnoValue);

// The user text of a Windows socket error number.
QString wsaErrorText(int code);
