/*
 * Keeps one TLS certificate pair on disk and in memory, and replaces it when it no longer serves.
 * A check reads the "tls" settings, loads both PEM files, parses them into a fresh state and swaps
 * that in; a pair that fails the tests leads to a newly generated one, or to an error text when
 * the settings forbid that. Readers work on a copy of the state, so their fields belong to one
 * certificate even while a job replaces it. Two locks share the work: the recursive job lock spans
 * a whole load or check, the state lock only the moment of copying.
 */
#include "server/net/cert_manager.h"

#include "common/config.h"
#include "common/logger.h"
#include "common/paths.h"
#include "server/net/key_match.h"
#include "server/net/lan_addresses.h"
#include "server/net/local_authority.h"
#include "server/net/root_trust.h"
#include "server/net/self_signed.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSslSocket>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

const QLatin1String kLetsEncryptProvider("letsencrypt");
// Applies when "validDays" is absent or is not a whole number, so 90.5 and "90" in quotes both end
// up as 3650.
constexpr int kDefaultValidDays = 3650;
// Bounds the search for a free file name in keepUnusablePair; past it the pair counts as not kept.
constexpr int kMaxKeptPairsPerStamp = 100;

QJsonObject tlsSettings() { return Config::tlsSection(Config::current()); }

// A missing key, or one that holds no JSON boolean, reads as true. TLS and automatic generation
// are therefore on until the settings hold a plain false; the string "false" does not switch them
// off.
bool settingFlag(const QJsonObject& tls, const char* key) { return tls.value(QLatin1String(key)).toBool(true); }

QString commonNameSetting(const QJsonObject& tls)
{
    const QString name = tls.value(QStringLiteral("commonName")).toString();
    return name.isEmpty() ? Config::serverName(Config::current()) : name;
}

int validDaysSetting(const QJsonObject& tls) { return tls.value(QStringLiteral("validDays")).toInt(kDefaultValidDays); }

// Exact and case-sensitive: "LetsEncrypt" does not select this provider.
bool isLetsEncryptProvider(const QJsonObject& tls)
{
    return tls.value(QStringLiteral("provider")).toString() == kLetsEncryptProvider;
}

// A certificate may hold several values for one name field, or none; none gives an empty string
// instead of reading past the list.
QString firstOf(const QStringList& values) { return values.isEmpty() ? QString() : values.first(); }

bool issuerNamesLetsEncrypt(const QSslCertificate& certificate)
{
    // Whole names, never letters inside another one (an authority "Pebble Intermediate CA 7e5a2c"
    // or "Fr3d Home CA"): Let's Encrypt's organization or its root's, or the short name of one
    // of its intermediates (R3, R10, E5, and their staging names).
    static const QRegularExpression organization(QStringLiteral("\\b(Let'?s Encrypt|Internet Security Research Group)\\b"),
                                                 QRegularExpression::CaseInsensitiveOption);
    // Anchored at both ends and case-sensitive. "R10" matches, "Tower3" and "R100" do not. After
    // "(STAGING) " further words may stand before the short name, so "(STAGING) Some Words R3"
    // matches through the optional middle group.
    static const QRegularExpression commonName(QStringLiteral("^(\\(STAGING\\) (.* )?)?([RE][0-9]{1,2}|ISRG Root .+)$"));
    for (const QString& name : certificate.issuerInfo(QSslCertificate::Organization)) {
        if (organization.match(name).hasMatch())
            return true;
    }
    for (const QString& name : certificate.issuerInfo(QSslCertificate::CommonName)) {
        if (commonName.match(name.trimmed()).hasMatch())
            return true;
    }
    return false;
}

bool isLetsEncryptCertificate(const CertificateState& state)
{
    // A certificate made here is ours, whatever its name says (a server named "Tower3").
    return state.ready && !isOwnSelfSigned(state) && issuerNamesLetsEncrypt(state.certificate);
}

QStringList sanIpv4(const CertificateState& state)
{
    QStringList addresses;
    if (!state.ready)
        return addresses;
    const auto names = state.certificate.subjectAlternativeNames();
    // IPv4 addresses are taken from DNS entries too, because some certificates carry them there.
    // The same address under both kinds is listed once; host names and IPv6 addresses drop out at
    // the address test.
    for (auto it = names.cbegin(); it != names.cend(); ++it) {
        if (it.key() != QSsl::DnsEntry && it.key() != QSsl::IpAddressEntry)
            continue;
        const QString value = it.value().trimmed();
        QHostAddress address;
        if (value.isEmpty() || !address.setAddress(value) || address.protocol() != QAbstractSocket::IPv4Protocol)
            continue;
        if (!addresses.contains(value))
            addresses << value;
    }
    addresses.sort(Qt::CaseSensitive);
    return addresses;
}

// A DNS name that is no host name (one made before names were checked) fails some clients.
bool hasMalformedDnsName(const CertificateState& state)
{
    const auto names = state.certificate.subjectAlternativeNames();
    for (auto it = names.cbegin(); it != names.cend(); ++it) {
        // An entry is malformed when sanHostName returns anything but the entry itself. Upper and
        // lower case do not count as a difference.
        if (it.key() == QSsl::DnsEntry && sanHostName(it.value()).compare(it.value(), Qt::CaseInsensitive) != 0)
            return true;
    }
    return false;
}

bool coversRequired(const CertificateState& state)
{
    if (!state.ready || hasMalformedDnsName(state))
        return false;
    const QStringList present = sanIpv4(state);
    for (const QString& address : requiredSanIps()) {
        if (!present.contains(address))
            return false;
    }
    return true;
}

// Browsers refuse an expired certificate, or one whose authority expired, and nothing else would
// ever replace our own.
bool hasExpired(const CertificateState& state)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const auto expired = [&](const QSslCertificate& certificate) {
        // An unreadable expiry date does not count as expired here, whereas needsRenewal treats it
        // as due. The exact second of expiry already counts as expired.
        const QDateTime expiry = certificate.expiryDate().toUTC();
        return expiry.isValid() && expiry <= now;
    };
    return state.ready && (expired(state.certificate) || (!state.authority.isNull() && expired(state.authority)));
}

// Made by an older version: its own authority, which browsers refuse as a server's certificate.
bool isSelfSignedWithoutAuthority(const CertificateState& state)
{
    return state.ready && state.certificate.isSelfSigned();
}

// The Z in the pattern is literal text, so the conversion to UTC has to come first for the suffix
// to be true.
QString utcText(const QDateTime& time) { return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ")); }

// An empty file is a success with no bytes and only fails later, at parsing. When the file cannot
// be opened, `bytes` stays as it was.
bool readWhole(const QString& path, QByteArray* bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    *bytes = file.readAll();
    return true;
}

void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

// Writes `bytes` to a new file that only the owner reads; never over an existing one.
bool writeNewPrivateFile(const QString& path, const QByteArray& bytes)
{
    const QByteArray name = QFile::encodeName(path);
    // O_EXCL makes the call fail if the name exists, even as a symbolic link. The mode is given at
    // creation, so a key is not readable by others for even a moment, and O_CLOEXEC keeps the
    // descriptor out of programs started meanwhile.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    qint64 written = 0;
    // One write may take only part of the data, so the loop goes on from what was written. An
    // interrupted call is repeated; another error ends the loop, and the length check below turns
    // that into a failure.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += n;
    }
    // The data must have reached the disk before success is reported, since the caller goes on to
    // replace the originals.
    const bool ok = written == bytes.size() && ::fsync(fd) == 0;
    // close stands first so that it runs even after a failed write; otherwise the descriptor would
    // leak. A partial copy is removed.
    if (::close(fd) != 0 || !ok) {
        ::unlink(name.constData());
        return false;
    }
    return true;
}

// A pair that does not load may still be the owner's own (a bought certificate, its key in
// another form, a chain in the wrong order): a copy survives the new self-signed pair. Both
// copies carry one stamp, and each pair kept gets names of its own.
bool keepUnusablePair(const QString& certPath, const QString& keyPath)
{
    QByteArray certBytes;
    QByteArray keyBytes;
    const bool haveCert = readWhole(certPath, &certBytes);
    const bool haveKey = readWhole(keyPath, &keyBytes);
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    for (int attempt = 1; attempt <= kMaxKeptPairsPerStamp; ++attempt) {
        // The first try uses the bare stamp, the second adds "-2", and so on up to "-100".
        const QString suffix = QStringLiteral(".bad-") + stamp + (attempt > 1 ? QStringLiteral("-%1").arg(attempt) : QString());
        const QString certCopy = certPath + suffix;
        const QString keyCopy = keyPath + suffix;
        // Both names must be free, even if just one is taken, so that certificate and key keep the
        // same suffix and can be matched up later.
        if (QFileInfo::exists(certCopy) || QFileInfo::exists(keyCopy))
            continue;
        QStringList kept;
        if (haveCert && writeNewPrivateFile(certCopy, certBytes))
            kept << certCopy;
        if (haveKey && writeNewPrivateFile(keyCopy, keyBytes))
            kept << keyCopy;
        // Every file that was read must also have been copied: with both read, 1 + 1 asks for two
        // copies, and a single one is not enough.
        if (kept.size() == int(haveCert) + int(haveKey)) {
            logError(QStringLiteral("Unusable TLS files kept aside as %1").arg(kept.join(QStringLiteral(", "))));
            return true;
        }
        // `kept` lists only copies made in this round, so older ones stay untouched. There is no
        // further try after a failed write, because another name would not cure a cause such as a
        // full disk.
        for (const QString& copy : kept)
            QFile::remove(copy);
        break;
    }
    logError(QStringLiteral("Unusable TLS files %1, %2 could not be kept aside").arg(certPath, keyPath));
    return false;
}

} // namespace

QString serverCertPath() { return certsDir() + QStringLiteral("/server.crt"); }
QString serverKeyPath() { return certsDir() + QStringLiteral("/server.key"); }

QString certFingerprint(const QSslCertificate& certificate)
{
    // The 32 hash bytes become 64 hex digits, cut into pairs: bytes 0a ff would read "0A:FF".
    const QByteArray hex = QCryptographicHash::hash(certificate.toDer(), QCryptographicHash::Sha256).toHex().toUpper();
    QStringList pairs;
    for (int i = 0; i + 1 < hex.size(); i += 2)
        pairs << QString::fromLatin1(hex.mid(i, 2));
    return pairs.join(QLatin1Char(':'));
}

bool isOwnSelfSigned(const CertificateState& state)
{
    // Any self-signed leaf counts, including one the owner put there. A leaf from some other
    // private authority does not: it is not self-signed and `authority` stays null, so the checks
    // here leave it in place.
    return state.ready && (state.certificate.isSelfSigned() || !state.authority.isNull());
}

QSslCertificate trustAnchor(const CertificateState& state)
{
    return state.authority.isNull() ? state.certificate : state.authority;
}

bool parseCertificatePair(const QByteArray& certPem, const QByteArray& keyPem, CertificateState* state, QString* error)
{
    // The first certificate in the file is taken as the leaf; the others follow in file order.
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certPem, QSsl::Pem);
    if (chain.isEmpty() || chain.first().isNull()) {
        setError(error, QStringLiteral("cert_parse_failed"));
        return false;
    }
    // Reading a key as the wrong type gives a null key, so RSA is tried first and EC second. A key
    // that is neither ends in the same error as a key of another pair.
    QSslKey key(keyPem, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
    if (key.isNull())
        key = QSslKey(keyPem, QSsl::Ec, QSsl::Pem, QSsl::PrivateKey);
    // A key of another pair would make every handshake fail: it counts as unusable.
    if (key.isNull() || !keyMatchesCertificate(chain.first(), keyPem)) {
        setError(error, QStringLiteral("key_parse_failed"));
        return false;
    }
    // The state is filled only after every check has passed; on failure the caller's object is
    // unchanged.
    state->ready = true;
    state->certificate = chain.first();
    state->chain = chain;
    state->key = key;
    state->authority = issuedByLocalAuthority(chain) ? localAuthorityCertificate() : QSslCertificate();
    return true;
}

CertManager& CertManager::instance()
{
    // Built on first use; the language guarantees a single construction even when several threads
    // arrive together.
    static CertManager manager;
    return manager;
}

bool CertManager::ready() const
{
    QMutexLocker lock(&mutex_);
    return state_.ready;
}

// Take one copy and read all fields from it. Two calls may return two different certificates if a
// job swaps the state in between.
CertificateState CertManager::state() const
{
    QMutexLocker lock(&mutex_);
    return state_;
}

void CertManager::replaceState(const CertificateState& next)
{
    // Taken while a job may hold jobMutex_, never the other way round. Keep that order: asking for
    // jobMutex_ while holding mutex_ could deadlock.
    QMutexLocker lock(&mutex_);
    state_ = next;
}

bool CertManager::loadFromDisk(QString* error)
{
    // ensureCertificate calls this with the lock already held, which works only because the mutex
    // is recursive.
    QMutexLocker job(&jobMutex_);
    // Until the new pair is parsed, readers find no certificate: ready() is false and
    // needsRenewal() is true.
    replaceState(CertificateState());
    if (!QSslSocket::supportsSsl()) {
        setError(error, QStringLiteral("qt_ssl_unavailable (need libssl.so.3 / libcrypto.so.3)"));
        logError(QStringLiteral("Qt SSL unavailable: %1 / %2")
                     .arg(QSslSocket::sslLibraryBuildVersionString(), QSslSocket::sslLibraryVersionString()));
        return false;
    }
    QByteArray certPem;
    QByteArray keyPem;
    if (!readWhole(serverCertPath(), &certPem) || !readWhole(serverKeyPath(), &keyPem)) {
        setError(error, QStringLiteral("cert_files_missing"));
        return false;
    }
    CertificateState next;
    if (!parseCertificatePair(certPem, keyPem, &next, error))
        return false;
    replaceState(next);
    logInfo(QStringLiteral("TLS certificate loaded: CN=%1 chain=%2 fingerprint=%3")
                .arg(firstOf(next.certificate.subjectInfo(QSslCertificate::CommonName)))
                .arg(next.chain.size())
                .arg(certFingerprint(next.certificate)));
    return true;
}

bool CertManager::needsRenewal(int days) const
{
    const CertificateState current = state();
    if (!current.ready)
        return true;
    const QDateTime expiry = current.certificate.expiryDate().toUTC();
    if (!expiry.isValid())
        return true;
    // The window is at least one day, so 0 or a negative number acts like 1. With expiry 20 days
    // away, 30 gives true and 10 gives false.
    return expiry <= QDateTime::currentDateTimeUtc().addDays(qMax(1, days));
}

bool CertManager::isLetsEncrypt() const { return isLetsEncryptCertificate(state()); }

QStringList CertManager::sanIpAddresses() const { return sanIpv4(state()); }

bool CertManager::sanCoversRequiredIps() const { return coversRequired(state()); }

void CertManager::runTrustStep()
{
    const CertificateState current = state();
    if (!current.ready)
        return;
    if (isOwnSelfSigned(current)) {
        QString ignored;
        // The outcome is dropped so that a failed import does not make ensureCertificate fail: the
        // certificate is loaded and can be served regardless.
        ensureRootTrust(trustAnchor(current), &ignored);
    } else {
        logInfo(QStringLiteral("TLS system trust: skipped (public or non-self-signed certificate)"));
    }
}

bool CertManager::ensureCertificate(QString* error)
{
    QMutexLocker job(&jobMutex_);
    const QJsonObject tls = tlsSettings();
    if (!settingFlag(tls, "enabled")) {
        // With TLS off the loaded certificate is forgotten while the files stay. The result is
        // still true, so a caller that needs a certificate must ask ready().
        replaceState(CertificateState());
        return true;
    }
    QDir().mkpath(certsDir());
    // Set on each check, also for a directory that already existed, because the private key lies
    // in it.
    QFile::setPermissions(certsDir(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    bool usable = false;
    // Set when both files exist but do not load; only then are copies put aside before generating.
    bool unloadable = false;
    if (QFile::exists(serverCertPath()) && QFile::exists(serverKeyPath())) {
        if (!loadFromDisk(error)) {
            unloadable = true;
            logWarn(QStringLiteral("Existing TLS cert invalid, regenerating…"));
        } else {
            const CertificateState current = state();
            const bool covered = coversRequired(current);
            const bool expired = hasExpired(current);
            const bool legacy = isSelfSignedWithoutAuthority(current);
            // A certificate not made here is used as it is, even if it has expired or misses a LAN
            // address. Our own must pass all three tests, unless automatic generation is off: then
            // it is kept, since nothing could take its place.
            usable = !isOwnSelfSigned(current) || (covered && !expired && !legacy) || !settingFlag(tls, "autoGenerate");
            // The malformed name is asked first because it also makes `covered` false and would
            // otherwise be logged as a missing address.
            if (!usable)
                logWarn(hasMalformedDnsName(current)
                            ? QStringLiteral("Existing self-signed cert holds a DNS name that is no host name, regenerating…")
                        : !covered ? QStringLiteral("Existing self-signed cert missing loopback/LAN SAN, regenerating…")
                        : expired ? QStringLiteral("Existing self-signed cert expired, regenerating…")
                                  : QStringLiteral("Existing self-signed cert is its own authority, which browsers "
                                                   "refuse; issuing one under the box's local authority…"));
        }
    }
    if (!usable) {
        // Nothing is generated under this provider. If an own certificate was loaded above and
        // found stale, it stays in memory although the result is false.
        if (isLetsEncryptProvider(tls)) {
            setError(error, QStringLiteral("letsencrypt_pending_duckdns_service"));
            return false;
        }
        // Reached only with no loadable pair, as a loaded one counts as usable when generation is
        // off.
        if (!settingFlag(tls, "autoGenerate")) {
            setError(error, QStringLiteral("cert_missing_auto_generate_disabled"));
            return false;
        }
        // Never made over a pair that could not be kept.
        if (unloadable && !keepUnusablePair(serverCertPath(), serverKeyPath())) {
            setError(error, QStringLiteral("cert_keep_aside_failed"));
            return false;
        }
        return generateSelfSigned(commonNameSetting(tls), validDaysSetting(tls), error);
    }
    runTrustStep();
    return true;
}

// False means either that nothing needed doing or that generation failed; `error` is not touched
// in the first case. Expiry is tested before the names, so an expired certificate is replaced even
// if its addresses are right or it has no alternative names at all.
bool CertManager::refreshSanIfStale(QString* error)
{
    QMutexLocker job(&jobMutex_);
    const QJsonObject tls = tlsSettings();
    const CertificateState current = state();
    // isOwnSelfSigned is also false when nothing is loaded, so this creates no first certificate;
    // that is the work of ensureCertificate.
    if (!settingFlag(tls, "enabled") || !isOwnSelfSigned(current) || !settingFlag(tls, "autoGenerate"))
        return false;
    // A service that runs for longer than the certificate lasts gets a new one here.
    if (hasExpired(current)) {
        logInfo(QStringLiteral("TLS self-signed certificate expired on %1, regenerating…")
                    .arg(utcText(current.certificate.expiryDate())));
        return generateSelfSigned(commonNameSetting(tls), validDaysSetting(tls), error);
    }
    // A malformed DNS name fails this test as well, so such a certificate is replaced even when
    // its addresses are complete.
    if (coversRequired(current))
        return false;
    // A certificate made without alternative names (an openssl that refuses extensions) would
    // be remade every 30 seconds to no avail.
    if (current.certificate.subjectAlternativeNames().isEmpty())
        return false;
    logInfo(QStringLiteral("TLS SAN stale (cert=[%1] lan=[%2]), regenerating…")
                .arg(sanIpv4(current).join(QLatin1Char(',')), lanIpv4Candidates().join(QLatin1Char(','))));
    return generateSelfSigned(commonNameSetting(tls), validDaysSetting(tls), error);
}

QJsonObject CertManager::statusJson() const
{
    const CertificateState current = state();
    QJsonObject status{{QStringLiteral("sslRuntimeAvailable"), QSslSocket::supportsSsl()},
                       {QStringLiteral("sslLibrary"), QSslSocket::sslLibraryVersionString()},
                       {QStringLiteral("ready"), current.ready},
                       {QStringLiteral("certFile"), serverCertPath()},
                       {QStringLiteral("keyFile"), serverKeyPath()}};
    if (!current.ready)
        return status;
    const QSslCertificate& certificate = current.certificate;
    const bool selfSigned = isOwnSelfSigned(current);
    // Cannot be true together with `selfSigned`, because the test excludes certificates made here.
    const bool letsEncrypt = isLetsEncryptCertificate(current);
    status.insert(QStringLiteral("commonName"), firstOf(certificate.subjectInfo(QSslCertificate::CommonName)));
    status.insert(QStringLiteral("issuer"), firstOf(certificate.issuerInfo(QSslCertificate::CommonName)));
    status.insert(QStringLiteral("notBefore"), utcText(certificate.effectiveDate()));
    status.insert(QStringLiteral("notAfter"), utcText(certificate.expiryDate()));
    status.insert(QStringLiteral("fingerprintSha256"), certFingerprint(certificate));
    status.insert(QStringLiteral("selfSigned"), selfSigned);
    status.insert(QStringLiteral("letsEncrypt"), letsEncrypt);
    // The Root store is consulted only for an own certificate; for others the value is true
    // without a lookup.
    status.insert(QStringLiteral("systemTrusted"), !selfSigned || letsEncrypt || isTrustedInRootStore(trustAnchor(current)));
    status.insert(QStringLiteral("lanIps"), QJsonArray::fromStringList(lanIpv4Candidates()));
    status.insert(QStringLiteral("sanIps"), QJsonArray::fromStringList(sanIpv4(current)));
    return status;
}

QSslConfiguration CertManager::sslConfiguration() const
{
    // The result is a snapshot: a configuration already handed out keeps its old certificate after
    // a swap, so a listener has to fetch a new one.
    const CertificateState current = state();
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(current.certificate);
    // Replaces the single certificate set above with the whole file, leaf first, so that clients
    // also receive the intermediates they need to build a path to a root.
    if (!current.chain.isEmpty())
        configuration.setLocalCertificateChain(current.chain);
    configuration.setPrivateKey(current.key);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    // Clients are not verified: without CA certificates each connection's context stays small.
    configuration.setCaCertificates({});
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    return configuration;
}

// Unlike the trust step after a check, this hands the import's result and error to the caller.
// Skipping a certificate not made here counts as success.
bool CertManager::ensureSystemTrust(QString* error)
{
    const CertificateState current = state();
    if (!current.ready) {
        setError(error, QStringLiteral("cert_not_ready"));
        return false;
    }
    if (isOwnSelfSigned(current))
        return ensureRootTrust(trustAnchor(current), error);
    logInfo(QStringLiteral("TLS system trust: skipped (public or non-self-signed certificate)"));
    return true;
}
