#pragma once
#include "server/http/tls_ticket_keys.h"

#include <QSslConfiguration>
#include <QString>

#include <memory>

typedef struct ssl_ctx_st SSL_CTX;

// One server-side TLS context for a certificate, its chain and its key: the key is parsed once
// and every connection of every listener that serves the same certificate shares the context,
// with its session cache and ticket keys. A new certificate gets a new context, so no session
// made under the old one resumes under it.
class TlsContext {
public:
    // The context for `configuration` (never below TLS 1.2); an existing one when another
    // listener serves the same certificate already. Null with `error` set when the certificate
    // or the key cannot be used.
    static std::shared_ptr<TlsContext> forConfiguration(const QSslConfiguration& configuration, QString* error);

    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    SSL_CTX* native() const { return context_; }
    // The lowest protocol served: QSsl::TlsV1_2OrLater or QSsl::TlsV1_3OrLater.
    QSsl::SslProtocol floor() const { return floor_; }

    // Test hook: the clock the ticket keys rotate by, in seconds.
    void setTicketClockForTests(qint64 (*clock)()) { ticketKeys_.setClockForTests(clock); }

private:
    TlsContext();
    bool build(const QSslConfiguration& configuration, QString* error);

    SSL_CTX* context_ = nullptr;
    QSsl::SslProtocol floor_ = QSsl::TlsV1_2OrLater;
    TlsTicketKeys ticketKeys_;
};
