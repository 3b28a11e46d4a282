/*
 * Makes the server's key and certificate as a pending pair and moves it over the live files once
 * it has been parsed. generateSelfSigned drives it: generateWithOpenSsl tries the local authority
 * and then self-signed requests with fewer and fewer extensions, and generateWithPowerShell
 * follows only if all of that fails, exporting a PFX that is then converted to PEM. Both
 * generators leave their result under the pending paths, so a failed run does not touch the live
 * pair. After the move come loadFromDisk and the trust step, in that order.
 */
#include "server/net/self_signed.h"

#include "common/atomic_file.h"
#include "common/kept_bytes_text.h"
#include "common/logger.h"
#include "common/paths.h"
#include "server/net/cert_manager.h"
#include "server/net/lan_addresses.h"
#include "server/net/local_authority.h"
#include "platform/system_drive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>
#include <QVector>
#include <QSslCertificate>
#include <QSslKey>

#include <cstdio>

namespace {

constexpr int kVersionProbeMs = 3000;
constexpr int kReqTimeoutMs = 30000;
constexpr int kPowerShellTimeoutMs = 60000;
constexpr int kPkcs12TimeoutMs = 15000;
const char kPfxPassword[] = "vela-pfx";
const char* const kFixedOpenSslPaths[] = {"Program Files/OpenSSL-Win64/bin/openssl", "Program Files/Git/usr/bin/openssl",
                                          "msys64/usr/bin/openssl"};

void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

// Runs a program to its end within `timeoutMs`; false when it does not start or finish in time
// (it is killed then).
bool runToEnd(QProcess& process, const QString& program, const QStringList& arguments, int timeoutMs)
{
    // The limit applies to each wait by itself: with 30000 ms a run may take 30 s to start and 30
    // s more to finish.
    process.start(program, arguments);
    if (!process.waitForStarted(timeoutMs))
        return false;
    if (process.waitForFinished(timeoutMs))
        return true;
    process.kill();
    process.waitForFinished(timeoutMs);
    return false;
}

// Inside a single-quoted PowerShell string a quote is written twice: "O'Neil" becomes "O''Neil".
QString quoteDoubled(QString text) { return text.replace(QLatin1Char('\''), QStringLiteral("''")); }

// The name as one value of openssl's "-subj" text, where "/" starts the next field, "+" the next
// member of the field and a backslash escapes: a server called "Home/NAS" keeps its name and the O and OU.
QString subjectValue(QString name)
{
    // The backslash goes first; done later, it would double the ones just put before "/" and "+".
    name.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    name.replace(QLatin1Char('/'), QStringLiteral("\\/"));
    name.replace(QLatin1Char('+'), QStringLiteral("\\+"));
    return name;
}

bool isAscii(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() > 0x7f)
            return false;
    }
    return true;
}

// Called before each attempt, because success is judged partly by whether these files exist and a
// leftover would pass for a result.
void removePending()
{
    QFile::remove(pendingCertPath());
    QFile::remove(pendingKeyPath());
}

} // namespace

QString pendingCertPath() { return certsDir() + QStringLiteral("/server.crt.new"); }
QString pendingKeyPath() { return certsDir() + QStringLiteral("/server.key.new"); }
QString serverPfxPath() { return certsDir() + QStringLiteral("/server.pfx"); }

// The fixed places under the system drive are only checked for existence, in list order. The bare
// name is resolved through the system's search path, so it has to be run to learn whether it
// works. An empty string means none was found.
QString findOpenSsl()
{
    const QString drive = QString::fromStdString(platform::systemDrive());
    for (const char* path : kFixedOpenSslPaths) {
        const QString candidate = QDir::cleanPath(drive + QLatin1Char('/') + QLatin1String(path));
        if (QFileInfo::exists(candidate))
            return candidate;
    }
    QProcess probe;
    const QString bare = QStringLiteral("openssl");
    if (runToEnd(probe, bare, {QStringLiteral("version")}, kVersionProbeMs) && probe.exitStatus() == QProcess::NormalExit
        && probe.exitCode() == 0)
        return bare;
    return QString();
}

QString sanHostName(const QString& name)
{
    // An international name goes in as its ASCII form, as resolvers ask for it; an ASCII one as
    // it is written.
    const QString trimmed = name.trimmed();
    const QString ace = isAscii(trimmed) ? trimmed : QString::fromLatin1(QUrl::toAce(trimmed));
    // An empty result tells the callers to use localhost as the only DNS name. The conversion also
    // gives an empty text for a name it cannot encode.
    if (ace.isEmpty() || ace.size() > 253)
        return QString();
    // The split keeps empty parts, so "a..b" and a name ending in a dot are refused. A space or an
    // underscore fails the character test: "My NAS" gives an empty string.
    for (const QString& label : ace.split(QLatin1Char('.'))) {
        if (label.isEmpty() || label.size() > 63 || label.startsWith(QLatin1Char('-')) || label.endsWith(QLatin1Char('-')))
            return QString();
        for (const QChar c : label) {
            if (!(c.isDigit() || c == QLatin1Char('-') || (c.unicode() < 0x80 && c.isLetter())))
                return QString();
        }
    }
    return ace;
}

QString certificateCommonName(const QString& given, int room)
{
    // A name saved before caller texts had to be Unicode may hold a lone surrogate, which would
    // reach openssl as a byte that is not UTF-8 and make no certificate at all.
    const QString name = shownText(given);
    // Counted in code points, so the cut cannot split a surrogate pair as one by QChar could.
    const QVector<uint> characters = name.toUcs4();
    if (characters.size() <= room)
        return name;
    QString cut = QString::fromUcs4(characters.constData(), qMax(0, room));
    // With room for 12, "Living Room NAS" is cut to "Living Room " and then loses the space at the
    // end.
    while (!cut.isEmpty() && cut.back().isSpace())
        cut.chop(1);
    return cut;
}

QString opensslSanExtension(const QString& commonName)
{
    // Clients refuse a certificate whose DNS name is no host name, and a "," would split the list.
    const QString host = sanHostName(commonName);
    QString text = host.isEmpty() ? QStringLiteral("subjectAltName=DNS:localhost")
                       : QStringLiteral("subjectAltName=DNS:%1,DNS:localhost").arg(host);
    for (const QString& address : requiredSanIps())
        text += QStringLiteral(",IP:%1").arg(address);
    return text;
}

QString powershellSanExtension(const QString& commonName)
{
    const QString host = sanHostName(commonName);
    QString text = host.isEmpty() ? QStringLiteral("2.5.29.17={text}DNS=localhost")
                       : QStringLiteral("2.5.29.17={text}DNS=%1&DNS=localhost").arg(host);
    for (const QString& address : requiredSanIps())
        text += QStringLiteral("&IPAddress=%1").arg(address);
    return text;
}

bool runOpenSslReq(const QStringList& extraArguments, const QString& keyPath, const QString& certPath, int days,
                   const QString& commonName, const QString& program, QString* error)
{
    QStringList arguments{QStringLiteral("req"),    QStringLiteral("-x509"), QStringLiteral("-newkey"),
                          QStringLiteral("rsa:2048"), QStringLiteral("-sha256"), QStringLiteral("-nodes"),
                          QStringLiteral("-keyout"), keyPath,               QStringLiteral("-out"),
                          certPath,                 QStringLiteral("-days"), QString::number(qMax(1, days)),
                          QStringLiteral("-subj"),
                          QStringLiteral("/CN=%1/O=LUMO/OU=NAS").arg(subjectValue(certificateCommonName(commonName)))};
    // Without it openssl takes each byte of a UTF-8 name ("客厅") for a character of its own.
    if (!isAscii(commonName))
        arguments << QStringLiteral("-utf8");
    arguments += extraArguments;
    QProcess process;
    if (!runToEnd(process, program, arguments, kReqTimeoutMs)) {
        // runToEnd gives false for both cases; FailedToStart tells a program that could not be
        // launched from one that ran out of time.
        setError(error, process.state() == QProcess::NotRunning && process.error() == QProcess::FailedToStart
                            ? QStringLiteral("openssl_failed: %1").arg(process.errorString())
                            : QStringLiteral("openssl_timeout"));
        return false;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        setError(error, QStringLiteral("openssl_failed: %1").arg(QString::fromUtf8(process.readAllStandardError())));
        return false;
    }
    // The existence test is meaningful only on cleared paths, which generateWithOpenSsl sees to
    // before each call.
    return QFile::exists(certPath) && QFile::exists(keyPath);
}

// `error` may still hold the text of a failed attempt when this returns true, so it is to be read
// on false only.
bool generateWithOpenSsl(const QString& commonName, int days, QString* error)
{
    const QString program = findOpenSsl();
    if (program.isEmpty()) {
        setError(error, QStringLiteral("openssl_not_found"));
        return false;
    }
    QDir().mkpath(certsDir());
    const QString san = opensslSanExtension(commonName);
    const auto generated = [&] {
        logInfo(QStringLiteral("TLS certificate generated via OpenSSL: %1 SAN IPs=[%2]")
                    .arg(serverCertPath(), requiredSanIps().join(QLatin1Char(','))));
        return true;
    };
    // Under the box's own authority first; the self-signed attempts serve an openssl that cannot.
    removePending();
    if (ensureLocalAuthority(program, commonName, error) &&
        issueUnderLocalAuthority(program, commonName, days, {QStringLiteral("-addext"), san}, pendingKeyPath(),
                                 pendingCertPath(), error))
        return generated();
    // From most to least demanding: an openssl that does not know -addext fails the first two and
    // can still make a certificate with the last, which asks for no alternative names.
    const QList<QStringList> attempts{
        {QStringLiteral("-addext"), san, QStringLiteral("-addext"), QStringLiteral("extendedKeyUsage=serverAuth")},
        {QStringLiteral("-addext"), san},
        {},
    };
    for (const QStringList& extra : attempts) {
        removePending();
        if (runOpenSslReq(extra, pendingKeyPath(), pendingCertPath(), days, commonName, program, error))
            return generated();
    }
    return false;
}

QString powershellCertScript(const QString& commonName, int days, const QString& pfxPath)
{
    // With 'Stop' the first error ends the script and PowerShell exits non-zero, which
    // generateWithPowerShell checks. The certificate passes through the user's store and is
    // removed there once the PFX is written. 1.3.6.1.5.5.7.3.1 is the serverAuth usage.
    const QStringList statements{
        QStringLiteral("$ErrorActionPreference='Stop'"),
        QStringLiteral("$cn='%1'").arg(quoteDoubled(certificateCommonName(commonName))),
        QStringLiteral("$days=%1").arg(qMax(1, days)),
        QStringLiteral("$pfx='%1'").arg(quoteDoubled(QDir::toNativeSeparators(pfxPath))),
        QStringLiteral("$pass=ConvertTo-SecureString '%1' -AsPlainText -Force").arg(QLatin1String(kPfxPassword)),
        QStringLiteral("$san='%1'").arg(quoteDoubled(powershellSanExtension(commonName))),
        QStringLiteral("$eku='2.5.29.37={text}1.3.6.1.5.5.7.3.1'"),
        QStringLiteral("$cert=New-SelfSignedCertificate -Subject (\"CN=$cn, O=LUMO, OU=NAS\")   -CertStoreLocation "
                       "'Cert:\\CurrentUser\\My'   -KeyExportPolicy Exportable -NotAfter (Get-Date).AddDays($days)   "
                       "-HashAlgorithm SHA256 -KeyLength 2048 -KeyAlgorithm RSA   -KeyUsage "
                       "DigitalSignature,KeyEncipherment   -TextExtension @($eku,$san)"),
        QStringLiteral("Export-PfxCertificate -Cert $cert -FilePath $pfx -Password $pass | Out-Null"),
        QStringLiteral("Remove-Item -Path $cert.PSPath -Force"),
        QStringLiteral("Write-Output 'OK'"),
    };
    return statements.join(QLatin1Char(';'));
}

bool generateWithPowerShell(const QString& commonName, int days, QString* error)
{
    QDir().mkpath(certsDir());
    const QString pfx = serverPfxPath();
    QProcess process;
    const QStringList arguments{QStringLiteral("-NoProfile"), QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"),
                                QStringLiteral("-Command"), powershellCertScript(commonName, days, pfx)};
    const bool ran = runToEnd(process, QStringLiteral("powershell"), arguments, kPowerShellTimeoutMs);
    if (!ran && process.error() == QProcess::FailedToStart) {
        // generateSelfSigned compares against this exact text to choose which reason to report.
        setError(error, QStringLiteral("powershell_not_found"));
        return false;
    }
    if (!ran || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        setError(error, QStringLiteral("powershell_cert_failed: %1")
                            .arg(QString::fromUtf8(process.readAllStandardError() + process.readAllStandardOutput())));
        return false;
    }
    if (!QFile::exists(pfx)) {
        setError(error, QStringLiteral("pfx_missing"));
        return false;
    }
    // Clears what the openssl attempts may have left, or the existence test further down would
    // take it for the converted pair.
    removePending();
    const QString passIn = QStringLiteral("pass:") + QLatin1String(kPfxPassword);
    const QString program = findOpenSsl();
    if (!program.isEmpty()) {
        QProcess certOut;
        // The certificate and the key are written by two runs. Their results are not looked at:
        // the files' existence decides here, and generateSelfSigned parses the pair before use.
        runToEnd(certOut, program,
                 {QStringLiteral("pkcs12"), QStringLiteral("-in"), pfx, QStringLiteral("-nokeys"), QStringLiteral("-out"),
                  pendingCertPath(), QStringLiteral("-passin"), passIn},
                 kPkcs12TimeoutMs);
        QProcess keyOut;
        runToEnd(keyOut, program,
                 {QStringLiteral("pkcs12"), QStringLiteral("-in"), pfx, QStringLiteral("-nocerts"), QStringLiteral("-nodes"),
                  QStringLiteral("-out"), pendingKeyPath(), QStringLiteral("-passin"), passIn},
                 kPkcs12TimeoutMs);
    }
    // Reached without openssl or when either run left no file; Qt's own PKCS#12 reader then
    // converts the PFX.
    if (!QFile::exists(pendingCertPath()) || !QFile::exists(pendingKeyPath())) {
        QFile file(pfx);
        if (!file.open(QIODevice::ReadOnly)) {
            setError(error, QStringLiteral("pfx_open_failed"));
            return false;
        }
        QSslKey key;
        QSslCertificate certificate;
        if (!QSslCertificate::importPkcs12(&file, &key, &certificate, nullptr, QByteArray(kPfxPassword))) {
            setError(error, QStringLiteral("pkcs12_import_failed_need_openssl_runtime"));
            return false;
        }
        // Both files are written anew even if one exists, so that the pair comes from one reading.
        // They close with this block, before generateSelfSigned reads them.
        QFile certFile(pendingCertPath());
        QFile keyFile(pendingKeyPath());
        if (!certFile.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || !keyFile.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            setError(error, QStringLiteral("pem_write_failed"));
            return false;
        }
        certFile.write(certificate.toPem());
        keyFile.write(key.toPem());
    }
    logInfo(QStringLiteral("TLS certificate generated via PowerShell: %1").arg(serverCertPath()));
    return true;
}

namespace {

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Moves the pending pair over server.key and server.crt, the key first: a crash in between
// leaves a key that does not match, which the next load refuses and regenerates.
bool installPendingPair(QString* error)
{
    // Done before the rename, which carries the mode along to the live path.
    QFile::setPermissions(pendingKeyPath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // On POSIX std::rename replaces an existing file, where QFile::rename would refuse. If the
    // key's move fails, the certificate's is not tried.
    if (std::rename(QFile::encodeName(pendingKeyPath()).constData(), QFile::encodeName(serverKeyPath()).constData()) != 0
        || std::rename(QFile::encodeName(pendingCertPath()).constData(), QFile::encodeName(serverCertPath()).constData())
               != 0) {
        setError(error, QStringLiteral("cert_files_missing"));
        return false;
    }
    syncFolder(certsDir());
    return true;
}

} // namespace

bool CertManager::generateSelfSigned(const QString& commonName, int days, QString* error)
{
    // Held through the child processes too: the pending paths are fixed names, and two runs at
    // once would overwrite each other's files.
    QMutexLocker job(&jobMutex_);
    QDir().mkpath(certsDir());
    // Narrowed to the owner before a key is written into the folder.
    QFile::setPermissions(certsDir(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Kept apart from `error`, since a generator may leave text behind although it or the other
    // one succeeds.
    QString openSslFailure;
    QString powerShellFailure;
    if (!generateWithOpenSsl(commonName, days, &openSslFailure)
        && !generateWithPowerShell(commonName, days, &powerShellFailure)) {
        removePending();
        // A PowerShell that is not there says nothing of why: openssl's reason is the one to tell.
        setError(error, powerShellFailure == QLatin1String("powershell_not_found") ? openSslFailure : powerShellFailure);
        return false;
    }
    // The new pair replaces the files only once it loads; until then the old one stays in use.
    CertificateState probe;
    if (!parseCertificatePair(readAll(pendingCertPath()), readAll(pendingKeyPath()), &probe, error)) {
        removePending();
        return false;
    }
    // Loading comes after the move, so if it fails the new files are already in place.
    if (!installPendingPair(error) || !loadFromDisk(error))
        return false;
    // Its outcome does not affect the result: the pair is installed and loaded by now.
    runTrustStep();
    return true;
}
