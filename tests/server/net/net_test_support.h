#pragma once
// A private system drive and data directory whose simulated Root store trusts a test CA, and a
// server certificate from that CA for the loopback names the client tests use.
#include "cert_test_support.h"
#include "platform/cert_store.h"
#include "common/machine_roots.h"
#include "support/temp_data_dir.h"

#include <QSslCertificate>

namespace nettest {

class TrustedCa {
public:
    explicit TrustedCa(const QString& san = QStringLiteral("DNS:localhost,DNS:updates.example.test,IP:127.0.0.1,IP:::1"))
        : ca_(data_.dataPath(QStringLiteral("ca")), QStringLiteral("KOVA Test CA"))
    {
        ok_ = ca_.ok() && ca_.issue(QStringLiteral("server"), QStringLiteral("/CN=localhost"), san);
        const QByteArray der = ca_.certificate().toDer();
        ok_ = ok_ && platform::CertStore::add(platform::CertStore::key("LocalMachine", "Root"), der.toStdString()) == 0;
        // Qt's clients (DuckDNS, ACME) trust what the machine trusts.
        addMachineRootsToDefaultCaList();
    }
    bool ok() const { return ok_; }
    QString certPath() const { return ca_.leafCert(QStringLiteral("server")); }
    QString keyPath() const { return ca_.leafKey(QStringLiteral("server")); }
    const certtest::TestCa& ca() const { return ca_; }
    const TempDataDir& data() const { return data_; }

private:
    TempDataDir data_;
    certtest::TestCa ca_;
    bool ok_ = false;
};

} // namespace nettest
