#pragma once
// Real certificates for the certificate tests, made with the openssl program: a test CA and
// leaves it signs (valid or long expired), and a network namespace of the test process's own
// whose LAN adapters the test sets.
#include <QDir>
#include <QFile>
#include <QNetworkInterface>
#include <QProcessEnvironment>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QTest>

#include <sched.h>

#include "support/program_run.h"

namespace certtest {

// Runs a program that must succeed; its standard output, or a failure text for the assertion.
inline QByteArray mustRun(const QString& program, const QStringList& arguments, bool* ok = nullptr)
{
    const ProgramResult result = runProgram(program, arguments);
    const bool good = result.finished && result.exitCode == 0;
    if (ok)
        *ok = good;
    return good ? result.out : QByteArray("FAILED: ") + program.toUtf8() + ' ' + arguments.join(' ').toUtf8() + '\n' + result.err;
}

inline QByteArray openssl(const QStringList& arguments, bool* ok = nullptr)
{
    return mustRun(QStringLiteral("openssl"), arguments, ok);
}

inline bool writeText(const QString& path, const QByteArray& text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

inline QByteArray readText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// `openssl x509 -text` of a PEM file.
inline QString certificateText(const QString& path)
{
    return QString::fromUtf8(openssl({QStringLiteral("x509"), QStringLiteral("-in"), path, QStringLiteral("-noout"),
                                      QStringLiteral("-text")}));
}

// "AB:CD:..." as `openssl x509 -fingerprint -sha256` prints it.
inline QString opensslFingerprint(const QString& path)
{
    const QString line = QString::fromUtf8(openssl({QStringLiteral("x509"), QStringLiteral("-in"), path, QStringLiteral("-noout"),
                                                    QStringLiteral("-fingerprint"), QStringLiteral("-sha256")}))
                             .trimmed();
    return line.section(QLatin1Char('='), 1);
}

// `openssl s_client` against 127.0.0.1:`port` with the given protocol switch ("-tls1_3"); the
// run's result. OPENSSL_CONF is cleared so that the client itself may offer old protocols.
inline ProgramResult serverHandshake(quint16 port, const QString& protocol)
{
    QProcess client;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("OPENSSL_CONF"), QStringLiteral("/dev/null"));
    client.setProcessEnvironment(environment);
    client.start(QStringLiteral("openssl"), {QStringLiteral("s_client"), QStringLiteral("-connect"),
                                             QStringLiteral("127.0.0.1:%1").arg(port), protocol, QStringLiteral("-cipher"),
                                             QStringLiteral("DEFAULT@SECLEVEL=0")});
    client.closeWriteChannel();
    ProgramResult result;
    result.finished = client.waitForFinished(30000);
    result.exitCode = client.exitCode();
    result.out = client.readAllStandardOutput();
    result.err = client.readAllStandardError();
    return result;
}

// The fingerprint of the certificate a new connection to 127.0.0.1:`port` is shown, by way of
// a scratch file `scratchPem`.
inline QString servedFingerprint(quint16 port, const QString& scratchPem)
{
    writeText(scratchPem, serverHandshake(port, QStringLiteral("-tls1_3")).out);
    return opensslFingerprint(scratchPem);
}

// A CA (P-256 key) and the leaves it signs, all in `dir`.
class TestCa {
public:
    TestCa(const QString& dir, const QString& commonName) : dir_(dir)
    {
        QDir().mkpath(dir_);
        openssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                           QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
                           QStringLiteral("-keyout"), keyPath(), QStringLiteral("-out"), certPath(), QStringLiteral("-days"),
                           QStringLiteral("3650"), QStringLiteral("-subj"), QStringLiteral("/CN=%1").arg(commonName)},
                &ok_);
        writeText(dir_ + QStringLiteral("/index.txt"), QByteArray());
        writeText(dir_ + QStringLiteral("/serial"), "1000\n");
        writeText(dir_ + QStringLiteral("/ca.cnf"),
                  QStringLiteral("[ca]\ndefault_ca = test\n[test]\ndatabase = %1/index.txt\nnew_certs_dir = %1\n"
                                 "serial = %1/serial\ndefault_md = sha256\npolicy = anything\ncopy_extensions = copy\n"
                                 "unique_subject = no\n[anything]\ncommonName = supplied\norganizationName = optional\n")
                      .arg(dir_)
                      .toUtf8());
    }

    bool ok() const { return ok_; }
    QString certPath() const { return dir_ + QStringLiteral("/ca.crt"); }
    QString keyPath() const { return dir_ + QStringLiteral("/ca.key"); }
    QSslCertificate certificate() const { return QSslCertificate::fromPath(certPath()).value(0); }

    // A leaf `<name>.crt` / `<name>.key` for `subject` (e.g. "/CN=x/O=y") with the given
    // alternative names ("DNS:localhost,IP:127.0.0.1"; empty: none); `dates` empty for 30 days
    // from now, else {start, end} as YYYYMMDDHHMMSSZ. Returns false on failure.
    bool issue(const QString& name, const QString& subject, const QString& san, const QStringList& dates = {},
               const QString& keyType = QStringLiteral("ec")) const
    {
        const QString key = dir_ + QLatin1Char('/') + name + QStringLiteral(".key");
        const QString csr = dir_ + QLatin1Char('/') + name + QStringLiteral(".csr");
        QStringList request{QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-nodes"), QStringLiteral("-keyout"),
                            key,                   QStringLiteral("-out"), csr,                     QStringLiteral("-subj"),
                            subject};
        if (keyType == QLatin1String("ec"))
            request << QStringLiteral("-newkey") << QStringLiteral("ec") << QStringLiteral("-pkeyopt")
                    << QStringLiteral("ec_paramgen_curve:P-256");
        else
            request << QStringLiteral("-newkey") << QStringLiteral("rsa:2048");
        if (!san.isEmpty())
            request << QStringLiteral("-addext") << QStringLiteral("subjectAltName=") + san;
        bool ok = false;
        openssl(request, &ok);
        if (!ok)
            return false;
        QStringList sign{QStringLiteral("ca"),   QStringLiteral("-batch"), QStringLiteral("-notext"),
                         QStringLiteral("-config"), dir_ + QStringLiteral("/ca.cnf"), QStringLiteral("-cert"),
                         certPath(),              QStringLiteral("-keyfile"), keyPath(),
                         QStringLiteral("-in"),   csr,                     QStringLiteral("-out"),
                         dir_ + QLatin1Char('/') + name + QStringLiteral(".crt")};
        if (dates.size() == 2)
            sign << QStringLiteral("-startdate") << dates[0] << QStringLiteral("-enddate") << dates[1];
        else
            sign << QStringLiteral("-days") << QStringLiteral("30");
        openssl(sign, &ok);
        return ok;
    }

    QString leafCert(const QString& name) const { return dir_ + QLatin1Char('/') + name + QStringLiteral(".crt"); }
    QString leafKey(const QString& name) const { return dir_ + QLatin1Char('/') + name + QStringLiteral(".key"); }

private:
    QString dir_;
    bool ok_ = false;
};

// The test process in a network namespace of its own (root needed): only loopback, up.
inline bool enterPrivateNetwork()
{
    if (::unshare(CLONE_NEWNET) != 0)
        return false;
    bool ok = false;
    mustRun(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")}, &ok);
    return ok;
}

// A veth adapter named `name` (its peer "<name>p" stays without an address), up, with `address`/24.
inline bool addAdapter(const QString& name, const QString& address)
{
    bool ok = false;
    mustRun(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("add"), name, QStringLiteral("type"), QStringLiteral("veth"),
                                   QStringLiteral("peer"), QStringLiteral("name"), name + QStringLiteral("p")},
            &ok);
    if (!ok)
        return false;
    mustRun(QStringLiteral("ip"), {QStringLiteral("addr"), QStringLiteral("add"), address + QStringLiteral("/24"),
                                   QStringLiteral("dev"), name},
            &ok);
    for (const QString& link : {name, name + QStringLiteral("p")})
        mustRun(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("set"), link, QStringLiteral("up")}, &ok);
    // The kernel raises the pair's carrier a moment after both ends are up (later still on a
    // busy machine); until then the adapter is not running and no LAN candidate.
    return ok && QTest::qWaitFor(
                     [&] {
                         const QNetworkInterface adapter = QNetworkInterface::interfaceFromName(name);
                         return adapter.isValid() && adapter.flags().testFlag(QNetworkInterface::IsRunning)
                             && !adapter.addressEntries().isEmpty();
                     },
                     10000);
}

inline bool removeAdapter(const QString& name)
{
    bool ok = false;
    mustRun(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("del"), name}, &ok);
    return ok;
}

// Moves the adapter from its address to another.
inline bool readdress(const QString& name, const QString& from, const QString& to)
{
    bool ok = false;
    mustRun(QStringLiteral("ip"), {QStringLiteral("addr"), QStringLiteral("del"), from + QStringLiteral("/24"), QStringLiteral("dev"), name}, &ok);
    if (!ok)
        return false;
    mustRun(QStringLiteral("ip"), {QStringLiteral("addr"), QStringLiteral("add"), to + QStringLiteral("/24"), QStringLiteral("dev"), name}, &ok);
    return ok;
}

} // namespace certtest
