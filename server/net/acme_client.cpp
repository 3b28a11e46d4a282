/*
 * Obtains a TLS certificate for one domain from an ACME server by answering a dns-01 challenge
 * through a DuckDNS TXT record. Keys, signatures and the certificate request come from the openssl
 * program, and requests go through acmeHttp. AcmeClient holds the protocol state (directory URLs,
 * current nonce, account URL, public key) that signedBody puts into each signed request. IssueRun
 * drives it in a fixed order: keys, directory, nonce, account, order, authorization, request,
 * finalize, download. Each step needs what the earlier ones left behind, and the first failure
 * ends the run with its message. The work blocks the calling thread, with waits cut into slices so
 * that a stop is noticed.
 */
#include "server/net/acme_client.h"

#include "common/atomic_file.h"
#include "common/logger.h"
#include "common/paths.h"
#include "server/net/cert_manager.h"
#include "server/net/duckdns_service.h"
#include "server/net/qt_http_exchange.h"
#include "server/net/self_signed.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QThread>

namespace {
constexpr int kHttpTimeoutMs = 60000;
constexpr int kOpenSslStartMs = 10000;
constexpr int kOpenSslRunMs = 60000;
constexpr int kKeyBits = 2048;
// Time given to DNS before the CA is asked to look at the TXT record.
constexpr int kPropagationWaitMs = 30000;
constexpr int kAuthorizationPollMs = 5000;
constexpr int kOrderPollMs = 3000;
// Shared by both polling loops, so the pauses alone add up to 30 x 5 s = 150 s for an
// authorization and 30 x 3 s = 90 s for an order, with request times on top.
constexpr int kPolls = 30;
constexpr int kSleepSliceMs = 100;
const char kLetsEncryptDirectory[] = "https://acme-v02.api.letsencrypt.org/directory";
const char kStopped[] = "acme_stopped";

QByteArray compact(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

// A body that is not a JSON object gives an empty object, so lookups in it yield empty strings and
// arrays. The callers rely on this and test the values rather than the parse.
QJsonObject bodyObject(const QByteArray& body) { return QJsonDocument::fromJson(body).object(); }

QString bodyText(const QByteArray& body) { return QString::fromUtf8(body); }

// Sleeps in slices; false when a stop came first.
bool pause(int ms, const AcmeStopCheck& stopRequested)
{
    // The stop check runs before each slice and once more after the last, so a stop is seen within
    // about 100 ms. The last slice is cut to what remains: 250 ms would be slept as 100, 100 and
    // 50.
    for (int waited = 0; waited < ms; waited += kSleepSliceMs) {
        if (stopRequested && stopRequested())
            return false;
        QThread::msleep(unsigned(qMin(kSleepSliceMs, ms - waited)));
    }
    return !(stopRequested && stopRequested());
}

// The call's own error when it left one, else the step's code.
QString failureText(const QString& callError, const QString& code) { return callError.isEmpty() ? code : callError; }
} // namespace

QString defaultAcmeDirectoryUrl() { return QLatin1String(kLetsEncryptDirectory); }
QString acmeAccountKeyPath() { return certsDir() + QStringLiteral("/acme-account.key"); }
QString acmeAccountUrlPath() { return certsDir() + QStringLiteral("/acme-account.url"); }

// ACME wants the URL-safe alphabet without padding in all its binary fields: a 32-byte SHA-256
// hash becomes 43 characters, with no trailing "=".
QByteArray base64Url(const QByteArray& bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// Runs openssl to its end and returns true only for a normal exit with code 0. Without input, the
// child's stdin is neither written nor closed, so a command that reads stdin must be given some.
// No stop check is made here, so a stop may have to wait for the running command.
bool runOpenSsl(const QStringList& arguments, QByteArray* output, QString* error, const QByteArray& input)
{
    const QString program = findOpenSsl();
    if (program.isEmpty()) {
        if (error)
            *error = QStringLiteral("openssl_not_found");
        return false;
    }
    QProcess process;
    process.start(program, arguments);
    if (!input.isEmpty()) {
        if (!process.waitForStarted(kOpenSslStartMs)) {
            if (error)
                *error = QStringLiteral("openssl_start_failed");
            return false;
        }
        // The bytes are only queued here and go out while waitForFinished runs. Closing the
        // channel gives openssl its end of input, without which it would keep reading until the
        // timeout.
        process.write(input);
        process.closeWriteChannel();
    }
    if (!process.waitForFinished(kOpenSslRunMs)) {
        // The second wait lets the killed child end before the QProcess is destroyed.
        process.kill();
        process.waitForFinished(kOpenSslStartMs);
        if (error)
            *error = QStringLiteral("openssl_timeout");
        return false;
    }
    // Stdout is handed over before the exit code is checked, so the output may hold partial data
    // when the result is false.
    if (output)
        *output = process.readAllStandardOutput();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        if (error)
            *error = QStringLiteral("openssl_failed: %1").arg(QString::fromUtf8(process.readAllStandardError()));
        return false;
    }
    return true;
}

// Creates a key only when the file is missing or empty, since size() is 0 in both cases. An
// existing key is kept whatever its length, so bits matters only for a new one. Keeping the
// account key between runs is what keeps the ACME account usable.
bool ensureRsaKey(const QString& keyPath, int bits, QString* error)
{
    if (QFileInfo(keyPath).size() > 0)
        return true;
    QDir().mkpath(QFileInfo(keyPath).absolutePath());
    return runOpenSsl({QStringLiteral("genrsa"), QStringLiteral("-out"), keyPath, QString::number(bits)}, nullptr, error);
}

// Builds the public key as a JWK from the modulus openssl prints as "Modulus=<hex>". The private
// part stays in the key file. The result serves both the header of account requests and the
// thumbprint in the challenge answer.
bool accountJwk(const QString& keyPath, QJsonObject* jwk, QString* error)
{
    QByteArray output;
    if (!runOpenSsl({QStringLiteral("rsa"), QStringLiteral("-in"), keyPath, QStringLiteral("-modulus"), QStringLiteral("-noout")},
                    &output, error))
        return false;
    const QString text = QString::fromUtf8(output).trimmed();
    const int equals = text.indexOf(QLatin1Char('='));
    if (equals < 0) {
        if (error)
            *error = QStringLiteral("modulus_parse_failed");
        return false;
    }
    // A JWK number must have no leading zero bytes, so they are stripped, though one byte is
    // always left. The exponent below is the fixed 65537 that genrsa uses by default: bytes 01 00
    // 01, which encode as "AQAB".
    QByteArray modulus = QByteArray::fromHex(text.mid(equals + 1).trimmed().toLatin1());
    while (modulus.size() > 1 && modulus.at(0) == '\0')
        modulus.remove(0, 1);
    *jwk = QJsonObject{{QStringLiteral("e"), QString::fromLatin1(base64Url(QByteArray::fromHex("010001")))},
                       {QStringLiteral("kty"), QStringLiteral("RSA")},
                       {QStringLiteral("n"), QString::fromLatin1(base64Url(modulus))}};
    return true;
}

// The CA computes the same hash on its side, so the text must match byte for byte: the members e,
// kty and n in alphabetical order, without spaces. It is therefore written by hand and not left to
// a JSON writer. Base64url values need no JSON escaping.
QByteArray jwkThumbprint(const QJsonObject& jwk)
{
    const QString canonical = QStringLiteral("{\"e\":\"%1\",\"kty\":\"RSA\",\"n\":\"%2\"}")
                                  .arg(jwk.value(QStringLiteral("e")).toString(), jwk.value(QStringLiteral("n")).toString());
    return base64Url(QCryptographicHash::hash(canonical.toUtf8(), QCryptographicHash::Sha256));
}

// Signs with RSA and SHA-256, which is what the RS256 named in the request header stands for. The
// data goes in through stdin, so it must not be empty. An empty return means failure.
QByteArray opensslSign(const QString& keyPath, const QByteArray& data, QString* error)
{
    QByteArray signature;
    if (!runOpenSsl({QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-sign"), keyPath}, &signature, error, data)
        || signature.isEmpty())
        return QByteArray();
    return base64Url(signature);
}

bool writeCertificateFile(const QString& path, const QByteArray& bytes, QString* error)
{
    QString writeError;
    if (writeFileAtomic(path, bytes, &writeError))
        return true;
    if (error)
        *error = QStringLiteral("write_failed: %1").arg(writeError.isEmpty() ? path : writeError);
    return false;
}

// Makes one exchange and sorts the outcome. An HTTP error such as 403 still counts as a reply,
// with status and body kept for the caller and error left empty. The error is set only when the
// exchange did not finish or no status arrived, and status stays 0 when it did not finish.
AcmeHttpReply acmeHttp(const QByteArray& method, const QString& url, const QByteArray& body, const QByteArray& contentType,
                       const QByteArray& accept, const AcmeStopCheck& stopRequested)
{
    HeaderList headers{{QByteArrayLiteral("User-Agent"), QByteArrayLiteral("LUMO-ACME/0.1")}};
    if (!accept.isEmpty())
        headers << qMakePair(QByteArrayLiteral("Accept"), accept);
    if (!contentType.isEmpty())
        headers << qMakePair(QByteArrayLiteral("Content-Type"), contentType);
    const QtHttpReply reply = qtHttpExchange(method, QUrl(url), body, headers, kHttpTimeoutMs, stopRequested);
    AcmeHttpReply result;
    if (!reply.finished) {
        result.error = QStringLiteral("http_timeout");
        return result;
    }
    result.status = reply.status;
    result.body = reply.body;
    result.nonce = QString::fromUtf8(reply.nonce);
    result.location = QString::fromUtf8(reply.location);
    // Qt also reports a network error for 4xx and 5xx replies, so the status decides whether the
    // server answered at all.
    if (reply.networkError && reply.status == 0)
        result.error = reply.errorText;
    return result;
}

AcmeHttpReply AcmeClient::http(const QByteArray& method, const QString& url, const QByteArray& body,
                               const QByteArray& contentType, const QByteArray& accept)
{
    return acmeHttp(method, url, body, contentType, accept, stopRequested_);
}

// Must succeed before any other request, as the URLs for nonces, accounts and orders come from
// here. A directory without one of the three is refused at once, so later steps need not check
// them.
bool AcmeClient::fetchDirectory(QString* error)
{
    const AcmeHttpReply reply = http("GET", directoryUrl, QByteArray(), QByteArray(), "application/json");
    auto fail = [error](const QString& code) {
        if (error)
            *error = code;
        return false;
    };
    if (reply.status != 200)
        return fail(QStringLiteral("directory_failed: %1").arg(bodyText(reply.body)));
    const QJsonDocument document = QJsonDocument::fromJson(reply.body);
    if (!document.isObject())
        return fail(QStringLiteral("directory_invalid_json"));
    const QJsonObject directory = document.object();
    newNonceUrl = directory.value(QStringLiteral("newNonce")).toString();
    newAccountUrl = directory.value(QStringLiteral("newAccount")).toString();
    newOrderUrl = directory.value(QStringLiteral("newOrder")).toString();
    if (newNonceUrl.isEmpty() || newAccountUrl.isEmpty() || newOrderUrl.isEmpty())
        return fail(QStringLiteral("directory_missing_urls"));
    if (!reply.nonce.isEmpty())
        nonce = reply.nonce;
    return true;
}

bool AcmeClient::fetchNonce(QString* error)
{
    // HEAD is enough, because the nonce travels in a reply header; GET is the fallback when HEAD
    // brings none. Only the header is tested, not the status.
    for (const char* method : {"HEAD", "GET"}) {
        const AcmeHttpReply reply = http(method, newNonceUrl, QByteArray(), QByteArray(), "application/json");
        if (!reply.nonce.isEmpty()) {
            nonce = reply.nonce;
            return true;
        }
    }
    if (error)
        *error = QStringLiteral("nonce_failed");
    return false;
}

// Builds the signed JSON envelope around a payload. The header carries the nonce and the target
// URL, so a body fits one request to one address and cannot be kept for a retry. Returns empty
// when signing fails.
QByteArray AcmeClient::signedBody(const QString& url, const QJsonObject& payload, bool useKid, bool postAsGet, QString* error)
{
    QJsonObject header{{QStringLiteral("alg"), QStringLiteral("RS256")},
                       {QStringLiteral("nonce"), nonce},
                       {QStringLiteral("url"), url}};
    // The account URL identifies the signer once an account exists. Creating or looking up the
    // account comes before that URL is known, so those requests carry the whole public key
    // instead.
    if (useKid)
        header.insert(QStringLiteral("kid"), accountUrl);
    else
        header.insert(QStringLiteral("jwk"), jwk);
    const QByteArray protectedPart = base64Url(compact(header));
    // A read sends an empty payload string, which is not the same as an empty object: "{}" encodes
    // as "e30". Answering a challenge needs the "{}" form, while polling an order or authorization
    // needs the empty one.
    const QByteArray payloadPart = postAsGet ? QByteArray() : base64Url(compact(payload));
    // The signature covers exactly these encoded strings joined by a dot, so the same strings must
    // go into the envelope; serializing the JSON again could change the bytes and break it.
    const QByteArray signature = opensslSign(accountKeyPath, protectedPart + '.' + payloadPart, error);
    if (signature.isEmpty())
        return QByteArray();
    return compact(QJsonObject{{QStringLiteral("protected"), QString::fromLatin1(protectedPart)},
                               {QStringLiteral("payload"), QString::fromLatin1(payloadPart)},
                               {QStringLiteral("signature"), QString::fromLatin1(signature)}});
}

// Sends one signed request and keeps the nonce of the reply for the next one, so a run seldom has
// to ask for one separately. A failed nonce or signature returns a default reply with the reason
// in error. A transport failure shows only in the reply itself.
AcmeHttpReply AcmeClient::signedPost(const QString& url, const QJsonObject& payload, bool useKid, QString* error, bool postAsGet)
{
    if (nonce.isEmpty() && !fetchNonce(error))
        return AcmeHttpReply();
    const QByteArray body = signedBody(url, payload, useKid, postAsGet, error);
    if (body.isEmpty())
        return AcmeHttpReply();
    AcmeHttpReply reply = http("POST", url, body, "application/jose+json", "application/json");
    if (!reply.nonce.isEmpty())
        nonce = reply.nonce;
    // An HTTP error is recorded only when error is still empty, so callers clear an old message
    // before a request whose error they want to report. A 400 gives "acme_http_400: " followed by
    // the server's body.
    if (reply.status >= 400 && error && error->isEmpty())
        *error = QStringLiteral("acme_http_%1: %2").arg(reply.status).arg(bodyText(reply.body));
    return reply;
}

namespace {
// One run, step by step; every failure returns the result's message.
class IssueRun {
public:
    // The domain is trimmed and lower-cased once here, so the order, the certificate request and
    // the DNS calls all use the same spelling.
    IssueRun(const QString& domain, const QString& token, const QString& email, const QString& directory,
             const AcmeStopCheck& stopRequested)
        : domain_(domain.trimmed().toLower()), token_(token), email_(email), directory_(directory),
          stopRequested_(stopRequested), client_(stopRequested)
    {
    }

    // Each step that returns false has already stored its message in result_, which is why the
    // steps below just return it. The calls into the client directly report through error_ instead
    // and need fail().
    AcmeResult run()
    {
        if (domain_.isEmpty() || token_.isEmpty())
            return fail(QStringLiteral("domain_or_token_missing"));
        if (findOpenSsl().isEmpty())
            return fail(QStringLiteral("openssl_not_found"));
        client_.directoryUrl = directory_.isEmpty() ? defaultAcmeDirectoryUrl() : directory_;
        client_.accountKeyPath = acmeAccountKeyPath();
        // The order matters: the JWK is read from the account key, so that key must exist first,
        // and the nonce URL comes from the directory. The server key is a separate one, used only
        // for the certificate.
        if (!ensureRsaKey(client_.accountKeyPath, kKeyBits, &error_) || !ensureRsaKey(serverKeyPath(), kKeyBits, &error_)
            || !accountJwk(client_.accountKeyPath, &client_.jwk, &error_) || !client_.fetchDirectory(&error_)
            || !client_.fetchNonce(&error_))
            return fail(error_);
        // A saved account URL spares the registration. It belongs to the account key and the
        // directory that produced it, so the three go together: when the key or directory changes,
        // the saved URL no longer applies.
        QFile urlFile(acmeAccountUrlPath());
        if (urlFile.open(QIODevice::ReadOnly))
            client_.accountUrl = QString::fromUtf8(urlFile.readAll()).trimmed();
        if (client_.accountUrl.isEmpty() && !createAccount())
            return result_;
        QString authorizationUrl, finalizeUrl, orderUrl;
        if (!placeOrder(&orderUrl, &authorizationUrl, &finalizeUrl))
            return result_;
        QString challengeUrl, challengeToken;
        bool alreadyValid = false;
        if (!readChallenge(authorizationUrl, &challengeUrl, &challengeToken, &alreadyValid))
            return result_;
        // A CA keeps a proven authorization for a while and hands it out again: its challenge
        // can no longer be answered, and needs not be.
        if (!alreadyValid && !proveControl(authorizationUrl, challengeUrl, challengeToken))
            return result_;
        QByteArray csr;
        if (!makeRequest(&csr))
            return result_;
        QString certificateUrl;
        if (!finalize(finalizeUrl, orderUrl, csr, &certificateUrl) || !download(certificateUrl))
            return result_;
        return succeed();
    }

private:
    // Starts from a blank result so that nothing but the message is set on a failure.
    AcmeResult fail(const QString& message)
    {
        result_ = AcmeResult();
        result_.message = message;
        return result_;
    }
    bool failStep(const QString& message)
    {
        fail(message);
        return false;
    }
    bool stopped() const { return stopRequested_ && stopRequested_(); }
    // Every outcome after the TXT record was set clears it; its result does not matter.
    void clearTxt() { duckDnsClearTxt(domain_, token_); }

    // Registers the account key, with the contact left out when no email was given. A server that
    // already knows the key answers 200 instead of 201, and both count as success.
    bool createAccount()
    {
        QJsonObject payload{{QStringLiteral("termsOfServiceAgreed"), true}};
        if (!email_.isEmpty())
            payload.insert(QStringLiteral("contact"), QJsonArray{QStringLiteral("mailto:%1").arg(email_)});
        const AcmeHttpReply reply = client_.signedPost(client_.newAccountUrl, payload, false, &error_);
        if (reply.status != 200 && reply.status != 201)
            return failStep(failureText(error_, QStringLiteral("newAccount_failed: %1").arg(bodyText(reply.body))));
        client_.accountUrl = reply.location;
        if (client_.accountUrl.isEmpty()) {
            // The account exists but its address did not come back, so the same endpoint is asked
            // again to look the key up without creating anything.
            error_.clear();
            const AcmeHttpReply existing =
                client_.signedPost(client_.newAccountUrl, QJsonObject{{QStringLiteral("onlyReturnExisting"), true}}, false, &error_);
            client_.accountUrl = existing.location;
            if (client_.accountUrl.isEmpty())
                return failStep(QStringLiteral("account_url_missing"));
        }
        // The outcome of this write is ignored: without the file, the next run registers the same
        // key again and gets the existing account.
        writeFileAtomic(acmeAccountUrlPath(), client_.accountUrl.toUtf8());
        logInfo(QStringLiteral("ACME account ready: %1").arg(client_.accountUrl));
        return true;
    }

    // Orders a certificate for the single domain, so the first authorization is the one to prove.
    // The order's address comes from the Location header, with the body's "url" as fallback, and
    // is needed later for polling.
    bool placeOrder(QString* orderUrl, QString* authorizationUrl, QString* finalizeUrl)
    {
        const QJsonObject payload{{QStringLiteral("identifiers"),
                                   QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("dns")},
                                                          {QStringLiteral("value"), domain_}}}}};
        const AcmeHttpReply reply = client_.signedPost(client_.newOrderUrl, payload, true, &error_);
        if (reply.status != 200 && reply.status != 201)
            return failStep(failureText(error_, QStringLiteral("newOrder_failed: %1").arg(bodyText(reply.body))));
        const QJsonObject order = bodyObject(reply.body);
        *orderUrl = reply.location.isEmpty() ? order.value(QStringLiteral("url")).toString() : reply.location;
        const QJsonArray authorizations = order.value(QStringLiteral("authorizations")).toArray();
        if (authorizations.isEmpty())
            return failStep(QStringLiteral("no_authorizations"));
        *authorizationUrl = authorizations.first().toString();
        *finalizeUrl = order.value(QStringLiteral("finalize")).toString();
        return true;
    }

    bool readChallenge(const QString& authorizationUrl, QString* challengeUrl, QString* challengeToken,
                       bool* alreadyValid)
    {
        // An authorization is read by a signed POST with an empty payload, since ACME does not
        // serve it to a plain GET.
        const AcmeHttpReply reply = client_.signedPost(authorizationUrl, QJsonObject(), true, &error_, true);
        if (reply.status != 200)
            return failStep(failureText(error_, QStringLiteral("auth_failed: %1").arg(bodyText(reply.body))));
        *alreadyValid = bodyObject(reply.body).value(QStringLiteral("status")).toString() == QLatin1String("valid");
        // The CA offers several ways to prove control; only dns-01 fits here, as the proof is a
        // TXT record.
        for (const QJsonValue& value : bodyObject(reply.body).value(QStringLiteral("challenges")).toArray()) {
            const QJsonObject challenge = value.toObject();
            if (challenge.value(QStringLiteral("type")).toString() == QLatin1String("dns-01")) {
                *challengeUrl = challenge.value(QStringLiteral("url")).toString();
                *challengeToken = challenge.value(QStringLiteral("token")).toString();
            }
        }
        if (challengeUrl->isEmpty() || challengeToken->isEmpty())
            return failStep(QStringLiteral("dns01_challenge_missing"));
        return true;
    }

    bool proveControl(const QString& authorizationUrl, const QString& challengeUrl, const QString& challengeToken);

    // Produces the certificate request in DER form, signed with the server key so that the
    // certificate matches the key in serverKeyPath(). The working files vanish with the temporary
    // folder on return.
    bool makeRequest(QByteArray* der)
    {
        QTemporaryDir temp;
        if (!temp.isValid())
            return failStep(QStringLiteral("tempdir_failed"));
        const QString config = temp.filePath(QStringLiteral("req.cnf"));
        const QString csr = temp.filePath(QStringLiteral("req.csr"));
        QFile file(config);
        // The name goes in twice, as CN and as subjectAltName, because clients check the latter.
        // "prompt=no" makes openssl take the values from this file and not ask for them.
        if (file.open(QIODevice::WriteOnly))
            file.write(QStringLiteral("[req]\ndistinguished_name=req_distinguished_name\nreq_extensions=req_ext\nprompt=no\n"
                                      "[req_distinguished_name]\nCN=%1\n[req_ext]\nsubjectAltName=DNS:%1\n")
                           .arg(domain_)
                           .toUtf8());
        file.close();
        // Two runs are made: the first writes the request as PEM to a file, the second converts it
        // to DER on stdout, which lands directly in the caller's buffer.
        if (!runOpenSsl({QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-key"), serverKeyPath(),
                         QStringLiteral("-out"), csr, QStringLiteral("-config"), config},
                        nullptr, &error_)
            || !runOpenSsl({QStringLiteral("req"), QStringLiteral("-in"), csr, QStringLiteral("-outform"), QStringLiteral("DER")}, der,
                           &error_))
            return failStep(error_);
        return true;
    }

    // Sends the request and waits for the certificate's address. The reply to the finalize call is
    // itself an order object, so the first pass examines it and a CA that is already done costs no
    // pause.
    bool finalize(const QString& finalizeUrl, const QString& orderUrl, const QByteArray& der, QString* certificateUrl)
    {
        AcmeHttpReply reply = client_.signedPost(
            finalizeUrl, QJsonObject{{QStringLiteral("csr"), QString::fromLatin1(base64Url(der))}}, true, &error_);
        if (reply.status != 200)
            return failStep(failureText(error_, QStringLiteral("finalize_failed: %1").arg(bodyText(reply.body))));
        for (int pass = 0; pass < kPolls; ++pass) {
            const QJsonObject order = bodyObject(reply.body);
            const QString status = order.value(QStringLiteral("status")).toString();
            *certificateUrl = order.value(QStringLiteral("certificate")).toString();
            if (status == QLatin1String("valid") && !certificateUrl->isEmpty())
                break;
            if (status == QLatin1String("invalid"))
                return failStep(QStringLiteral("order_invalid: %1").arg(bodyText(reply.body)));
            if (!pause(kOrderPollMs, stopRequested_))
                return failStep(QLatin1String(kStopped));
            // Cleared so that the test below sees only this request's error. Status 0 with a
            // message means the nonce or the signature failed, which ends the run. A transport
            // failure leaves no message, so the loop reads an empty status and polls again.
            error_.clear();
            reply = client_.signedPost(orderUrl, QJsonObject(), true, &error_, true);
            if (reply.status == 0 && !error_.isEmpty())
                return failStep(error_);
        }
        if (certificateUrl->isEmpty())
            return failStep(QStringLiteral("certificate_url_missing"));
        return true;
    }

    // Does by hand what signedPost does, because the certificate must be asked for as a PEM chain
    // while signedPost accepts JSON. The body is written as received, so the file holds the whole
    // chain.
    bool download(const QString& certificateUrl)
    {
        if (client_.nonce.isEmpty() && !client_.fetchNonce(&error_))
            return failStep(error_);
        const QByteArray body = client_.signedBody(certificateUrl, QJsonObject(), true, true, &error_);
        if (body.isEmpty())
            return failStep(error_);
        const AcmeHttpReply reply =
            client_.http("POST", certificateUrl, body, "application/jose+json", "application/pem-certificate-chain");
        if (!reply.nonce.isEmpty())
            client_.nonce = reply.nonce;
        if (reply.status != 200 || reply.body.isEmpty())
            return failStep(QStringLiteral("cert_download_failed: %1").arg(bodyText(reply.body)));
        if (!writeCertificateFile(serverCertPath(), reply.body, &error_))
            return failStep(error_);
        return true;
    }

    AcmeResult succeed()
    {
        result_ = AcmeResult();
        result_.ok = true;
        result_.certificatePath = serverCertPath();
        result_.keyPath = serverKeyPath();
        // The server's own certificate comes first in the chain, so its expiry is the one
        // reported. If the file cannot be parsed, notAfter stays empty and the result is still ok.
        const QList<QSslCertificate> chain = QSslCertificate::fromPath(serverCertPath());
        if (!chain.isEmpty())
            result_.notAfter = chain.first().expiryDate().toUTC().toString(Qt::ISODate);
        logInfo(QStringLiteral("Let's Encrypt certificate issued for %1 (notAfter=%2)").arg(domain_, result_.notAfter));
        return result_;
    }

    QString domain_, token_, email_, directory_;
    AcmeStopCheck stopRequested_;
    AcmeClient client_;
    // Last message from the client or openssl; it is not part of the result until a step passes it
    // to fail().
    QString error_;
    AcmeResult result_;
};
} // namespace

// Proves control of the domain: publish the TXT value, wait for DNS, tell the CA to look, then
// poll until it decides. The record must be in place before the CA is told, because a lookup that
// finds nothing can turn the authorization invalid for good.
bool IssueRun::proveControl(const QString& authorizationUrl, const QString& challengeUrl, const QString& challengeToken)
{
    // The value ties the CA's token to the account key: token, dot, thumbprint, then SHA-256 of
    // that text in base64url. The CA computes the same 43 characters and compares them with the
    // TXT record.
    const QString keyAuthorization = challengeToken + QLatin1Char('.') + QString::fromLatin1(jwkThumbprint(client_.jwk));
    const QString value =
        QString::fromLatin1(base64Url(QCryptographicHash::hash(keyAuthorization.toUtf8(), QCryptographicHash::Sha256)));
    QString txtError;
    if (!duckDnsSetTxt(domain_, token_, value, &txtError))
        return failStep(QStringLiteral("duckdns_txt_failed: %1").arg(txtError));
    logInfo(QStringLiteral("DuckDNS TXT set for ACME; waiting for propagation…"));
    if (!pause(kPropagationWaitMs, stopRequested_)) {
        clearTxt();
        return failStep(QLatin1String(kStopped));
    }
    error_.clear();
    // The "{}" payload is what tells the CA to start checking; an empty payload would merely read
    // the challenge.
    const AcmeHttpReply answer = client_.signedPost(challengeUrl, QJsonObject(), true, &error_);
    if (answer.status != 200) {
        clearTxt();
        return failStep(failureText(error_, QStringLiteral("challenge_failed: %1").arg(bodyText(answer.body))));
    }
    for (int poll = 0; poll < kPolls; ++poll) {
        if (!pause(kAuthorizationPollMs, stopRequested_)) {
            clearTxt();
            return failStep(QLatin1String(kStopped));
        }
        // Errors are not collected here: a failed poll gives an empty status, which is neither
        // valid nor invalid, so the loop tries again until the polls run out.
        const AcmeHttpReply reply = client_.signedPost(authorizationUrl, QJsonObject(), true, nullptr, true);
        const QString status = bodyObject(reply.body).value(QStringLiteral("status")).toString();
        if (status == QLatin1String("valid")) {
            clearTxt();
            return true;
        }
        if (status == QLatin1String("invalid")) {
            clearTxt();
            return failStep(QStringLiteral("authorization_invalid: %1").arg(bodyText(reply.body)));
        }
    }
    clearTxt();
    return failStep(QStringLiteral("authorization_timeout"));
}

// Each call makes a fresh run, so no nonce, error or result carries over. Only the files in the
// certificates folder outlive it. An empty directoryUrl selects the Let's Encrypt production
// directory.
AcmeResult issueLetsEncryptCertificate(const QString& domain, const QString& token, const QString& email,
                                       const QString& directoryUrl, const AcmeStopCheck& stopRequested)
{
    return IssueRun(domain, token, email, directoryUrl, stopRequested).run();
}
