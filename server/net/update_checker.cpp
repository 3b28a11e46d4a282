/*
 * Looks for a newer release by fetching a JSON manifest over HTTPS, and keeps the outcome in a
 * state file. A check fetches its candidate URLs one at a time on the thread pool; each result
 * returns to the Qt thread, where it is applied or the next candidate is tried. Both endings,
 * applyManifest and setCheckError, clear checking_, save the state and rearm the periodic timer.
 * generation_ and checking_ decide whether a late result still counts. statusJson combines the
 * stored state with the current configuration and does not start a check.
 */
#include "server/net/update_checker.h"

#include "common/atomic_file.h"
#include "common/config.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/version.h"
#include "server/net/https_client.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QPointer>
#include <QThreadPool>
#include <QUrl>

#include <climits>

namespace {
// Not constant because setFirstCheckDelayMsForTests changes it; the value is shared by all
// checkers in the process.
int firstCheckDelayMs = 180000;
constexpr int kFetchTimeoutMs = 20000;
constexpr qint64 kHourMs = 3600000;
constexpr int kLongestIntervalHours = 596; // 597 hours no longer fit the timer's signed 32-bit count
const char kPlatform[] = "windows-x64";
// Hosts of the build: the code host whose manifest links get a mirror copy, and that mirror.
const char kCodeHost[] = "github.com/";
const char kMirrorHost[] = "ghproxy.net/";
const char kMirrorPrefix[] = "https://ghproxy.net/";

QString nowIso() { return QDateTime::currentDateTimeUtc().toString(Qt::ISODate); }

QJsonObject updatesSection() { return Config::updatesSection(Config::root()); }
bool checksEnabled(const QJsonObject& updates) { return updates.value(QStringLiteral("enabled")).toBool(true); }
// A missing or non-integer value counts as 24. Negative values become 0, and 0 keeps both timers
// from being armed.
int intervalHours(const QJsonObject& updates) { return qMax(0, updates.value(QStringLiteral("checkIntervalHours")).toInt(24)); }

QString userAgent() { return QStringLiteral("LUMO-Server/%1").arg(QLatin1String(buildinfo::kVersion)); }

QString textOf(const QJsonObject& object, const char* key) { return object.value(QLatin1String(key)).toString(); }
} // namespace

QString updateStatePath() { return dataDir() + QStringLiteral("/update-state.json"); }

// The complete set of state keys. loadState and applyManifest both start from it, so a key missing
// from the file or the manifest still has a value.
QJsonObject defaultUpdateState()
{
    return QJsonObject{{QStringLiteral("checkedAt"), QString()},    {QStringLiteral("latest"), QString()},
                       {QStringLiteral("minSupported"), QString()}, {QStringLiteral("mandatory"), false},
                       {QStringLiteral("notes"), QString()},        {QStringLiteral("notesUrl"), QString()},
                       {QStringLiteral("publishedAt"), QString()},  {QStringLiteral("channel"), QStringLiteral("stable")},
                       {QStringLiteral("asset"), QJsonObject()},    {QStringLiteral("error"), QString()},
                       {QStringLiteral("errorDetail"), QString()},  {QStringLiteral("applyRequested"), false}};
}

QStringList manifestCandidateUrls()
{
    QString url = updatesSection().value(QStringLiteral("manifestUrl")).toString().trimmed();
    if (url.isEmpty())
        url = Config::defaultManifestUrl();
    QStringList candidates{url};
    // The mirror copy goes behind the original, so it is tried only if the original fails. A URL
    // that already names the mirror is not wrapped a second time.
    if (url.contains(QLatin1String(kCodeHost), Qt::CaseInsensitive) && !url.contains(QLatin1String(kMirrorHost), Qt::CaseInsensitive))
        candidates << QLatin1String(kMirrorPrefix) + url;
    return candidates;
}

// Reads up to three numbers and stops at the first character that is neither digit nor dot:
// "1.2.3-beta" gives 1, 2, 3, "1.2" gives 1, 2, 0, and "v1.2" gives 0, 0, 0.
VersionNumber parseVersion(const QString& text)
{
    int parts[3] = {0, 0, 0};
    int stored = 0;
    QString digits;
    auto store = [&] {
        // Empty pieces are skipped and not stored as zero, so "1..4" gives 1, 4, 0; a fourth
        // number is dropped.
        if (stored < 3 && !digits.isEmpty())
            parts[stored++] = digits.toInt();
        digits.clear();
    };
    for (const QChar c : text.trimmed()) {
        if (c.isDigit())
            digits += c;
        else if (c == QLatin1Char('.'))
            store();
        else
            break;
    }
    // The last number has no dot after it and is still waiting in `digits`.
    store();
    return VersionNumber{parts[0], parts[1], parts[2]};
}

bool isVersionOlder(const QString& a, const QString& b)
{
    const VersionNumber x = parseVersion(a);
    const VersionNumber y = parseVersion(b);
    if (x.major != y.major)
        return x.major < y.major;
    if (x.minor != y.minor)
        return x.minor < y.minor;
    return x.patch < y.patch;
}

// An empty text stays empty, so callers can still recognise a missing URL; only a text without a
// scheme gets https put in front.
QString normaliseAssetUrl(const QString& text)
{
    const QString url = text.trimmed();
    if (url.isEmpty() || url.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)
        || url.startsWith(QLatin1String("http://"), Qt::CaseInsensitive))
        return url;
    return QStringLiteral("https://") + url;
}

// Gives the same four keys whatever the input holds: an empty object yields empty texts and size
// 0. The hash is lowered to one letter case.
QJsonObject parseUpdateAsset(const QJsonObject& asset)
{
    return QJsonObject{{QStringLiteral("filename"), textOf(asset, "filename")},
                       {QStringLiteral("url"), normaliseAssetUrl(textOf(asset, "url"))},
                       {QStringLiteral("sha256"), textOf(asset, "sha256").toLower()},
                       {QStringLiteral("size"), asset.value(QStringLiteral("size")).toDouble(0)}};
}

int periodicCheckIntervalMs(int hours)
{
    // kHourMs is 64 bits wide, so the product cannot overflow before the cast: 596 hours are
    // 2145600000 ms, just below INT_MAX at 2147483647. Longer intervals are cut to INT_MAX, about
    // 24.8 days.
    return hours > kLongestIntervalHours ? INT_MAX : int(hours * kHourMs);
}

UpdateChecker::UpdateChecker(QObject* parent) : QObject(parent), state_(defaultUpdateState())
{
    // The first timer fires once; the periodic one is armed by rescheduleCheck when a check ends.
    firstTimer_.setSingleShot(true);
    connect(&firstTimer_, &QTimer::timeout, this, &UpdateChecker::checkNow);
    connect(&periodicTimer_, &QTimer::timeout, this, &UpdateChecker::checkNow);
}

void UpdateChecker::setFirstCheckDelayMsForTests(int ms) { firstCheckDelayMs = ms; }

// A second call while running does nothing, so it neither reloads the state nor restarts the
// delay.
void UpdateChecker::start()
{
    if (running_)
        return;
    running_ = true;
    loadState();
    scheduleFirstCheck();
}

void UpdateChecker::stop()
{
    running_ = false;
    firstTimer_.stop();
    periodicTimer_.stop();
    // A fetch already on the thread pool cannot be called back. Raising the generation makes
    // onManifestFetched drop its result, even if a new check has begun by then.
    ++generation_;
    checking_ = false;
    candidates_.clear();
}

// Goes back to the first-check delay instead of the new interval. A check in progress is left
// alone: it finishes with its old candidates, and its end reads the new settings in
// rescheduleCheck.
void UpdateChecker::reloadConfig()
{
    if (!running_)
        return;
    firstTimer_.stop();
    periodicTimer_.stop();
    scheduleFirstCheck();
}

// While a check is in progress further requests are dropped, not queued. It also works when the
// checker is not started; rescheduleCheck then arms no timer.
void UpdateChecker::checkNow()
{
    if (!checking_)
        startCheck();
}

void UpdateChecker::setApplyRequested(bool requested)
{
    // The flag is part of the saved state, so a request survives a restart.
    state_.insert(QStringLiteral("applyRequested"), requested);
    saveState();
    emit statusChanged();
}

void UpdateChecker::scheduleFirstCheck()
{
    const QJsonObject updates = updatesSection();
    if (checksEnabled(updates) && intervalHours(updates) > 0)
        firstTimer_.start(firstCheckDelayMs);
}

// Reads the configuration afresh after each check, so a changed interval or a switched-off check
// takes effect here. Stopping first ensures that no old timer stays armed.
void UpdateChecker::rescheduleCheck()
{
    periodicTimer_.stop();
    const QJsonObject updates = updatesSection();
    if (running_ && checksEnabled(updates) && intervalHours(updates) > 0)
        periodicTimer_.start(periodicCheckIntervalMs(intervalHours(updates)));
}

void UpdateChecker::startCheck()
{
    candidates_ = manifestCandidateUrls();
    if (candidates_.isEmpty()) {
        setCheckError(QStringLiteral("manifest_url_empty"), QString());
        return;
    }
    checking_ = true;
    // Otherwise, if every candidate were skipped, the error detail would still show a failure from
    // an earlier check.
    lastFetchError_.clear();
    emit statusChanged();
    fetchNextCandidate();
}

// Starts at most one fetch per call. Each candidate is removed as it is taken, so it is tried
// once; invalid URLs and those without https are skipped without a fetch. When none is left, the
// check ends with the last fetch error as its detail.
void UpdateChecker::fetchNextCandidate()
{
    while (!candidates_.isEmpty()) {
        const QString next = candidates_.takeFirst();
        const QUrl url(next);
        if (!url.isValid() || url.scheme() != QLatin1String("https"))
            continue;
        startManifestFetchTask(next);
        return;
    }
    setCheckError(QStringLiteral("manifest_fetch_failed"), lastFetchError_);
}

void UpdateChecker::startManifestFetchTask(const QString& url)
{
    // The worker gets copies of all it needs, so it never reads the checker's members, and the
    // checker may be destroyed while the fetch blocks.
    QPointer<UpdateChecker> checker(this);
    const int generation = generation_;
    const QString agent = userAgent();
    QThreadPool::globalInstance()->start([checker, url, generation, agent] {
        const HttpResult fetched = httpsGetSimple(QUrl(url), agent, kFetchTimeoutMs);
        FetchResult result{url, generation, fetched.ok, fetched.status, fetched.body, fetched.error};
        // Delivered through the application object, which outlives every checker: the weak
        // pointer is only read on the Qt thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [checker, result] {
                if (checker)
                    checker->onManifestFetched(result);
            },
            Qt::QueuedConnection);
    });
}

void UpdateChecker::onManifestFetched(const FetchResult& result)
{
    // After stop() the generation differs: a result started under 3 is ignored once generation_ is
    // 4. Dropping it here also keeps it from moving the candidate list of a newer check.
    if (result.generation != generation_ || !checking_)
        return;
    if (result.ok) {
        // A reply that is not a JSON object, such as an HTML error page, counts as a failed
        // candidate, so the next URL still gets its turn.
        const QJsonDocument document = QJsonDocument::fromJson(result.body);
        if (document.isObject()) {
            applyManifest(document.object());
            return;
        }
        lastFetchError_ = QStringLiteral("%1 (not JSON)").arg(result.url);
        logWarn(QStringLiteral("Update manifest is not JSON object: %1").arg(lastFetchError_));
    } else {
        lastFetchError_ = QStringLiteral("%1 (%2)").arg(result.url, result.error.isEmpty() ? QStringLiteral("Connection closed") : result.error);
        logWarn(QStringLiteral("Update manifest fetch failed: %1").arg(lastFetchError_));
    }
    fetchNextCandidate();
}

void UpdateChecker::applyManifest(const QJsonObject& manifest)
{
    const QString latest = manifest.value(QStringLiteral("latest")).toString().trimmed();
    // The manifest needs this one field. Without it the check ends here, and the remaining
    // candidates are not tried.
    if (latest.isEmpty()) {
        setCheckError(QStringLiteral("manifest_invalid"), QString());
        return;
    }
    // The platform's entry is looked up under "assets" first, then directly at the top level of
    // the manifest.
    QJsonObject asset = manifest.value(QStringLiteral("assets")).toObject().value(QLatin1String(kPlatform)).toObject();
    if (asset.isEmpty())
        asset = manifest.value(QLatin1String(kPlatform)).toObject();
    // Taken out before the state is reset, because the defaults would turn a pending request back
    // to false.
    const bool applyRequested = state_.value(QStringLiteral("applyRequested")).toBool(false);
    const QJsonValue channel = manifest.value(QStringLiteral("channel"));
    // Starting from the defaults also clears the error and errorDetail of an earlier failed check.
    state_ = defaultUpdateState();
    state_.insert(QStringLiteral("checkedAt"), nowIso());
    state_.insert(QStringLiteral("latest"), latest);
    state_.insert(QStringLiteral("minSupported"), manifest.value(QStringLiteral("minSupported")).toString());
    state_.insert(QStringLiteral("mandatory"), manifest.value(QStringLiteral("mandatory")).toBool(false));
    for (const char* key : {"notes", "notesUrl", "publishedAt"})
        state_.insert(QLatin1String(key), manifest.value(QLatin1String(key)).toString());
    state_.insert(QStringLiteral("channel"), channel.isString() ? channel.toString() : QStringLiteral("stable"));
    state_.insert(QStringLiteral("asset"), asset);
    state_.insert(QStringLiteral("applyRequested"), applyRequested);
    // Cleared before statusChanged is emitted, so a listener that calls statusJson sees the check
    // as finished.
    checking_ = false;
    candidates_.clear();
    saveState();
    rescheduleCheck();
    // Used for the log line only; statusJson works out availability again on each call.
    const bool available = isVersionOlder(QLatin1String(buildinfo::kVersion), latest)
                           && !textOf(asset, "url").trimmed().isEmpty() && !textOf(asset, "sha256").trimmed().isEmpty();
    logInfo(QStringLiteral("Update check ok: current=%1 latest=%2 available=%3")
                .arg(QLatin1String(buildinfo::kVersion), latest, available ? QStringLiteral("yes") : QStringLiteral("no")));
    emit statusChanged();
}

// Ends a check without success. Only the time and the error fields change, so the latest version
// and asset from the last good check stay visible. The periodic timer is rearmed as after a
// success, so the next try comes after the full interval.
void UpdateChecker::setCheckError(const QString& code, const QString& detail)
{
    checking_ = false;
    candidates_.clear();
    state_.insert(QStringLiteral("checkedAt"), nowIso());
    state_.insert(QStringLiteral("error"), code);
    state_.insert(QStringLiteral("errorDetail"), detail);
    saveState();
    rescheduleCheck();
    logWarn(QStringLiteral("Update check failed: %1").arg(code));
    emit statusChanged();
}

void UpdateChecker::loadState()
{
    state_ = defaultUpdateState();
    const QString path = updateStatePath();
    QFile file(path);
    // No file yet is the normal first run: the defaults stand and nothing is reported.
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        keepAsideBadFile(path, file.errorString());
        return;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    file.close();
    if (!document.isObject()) {
        // Kept aside before the defaults are ever written over it.
        keepAsideBadFile(path, error.error != QJsonParseError::NoError ? error.errorString() : QStringLiteral("not a JSON object"));
        return;
    }
    const QJsonObject stored = document.object();
    // Stored values are laid over the defaults, so a file that lacks some keys still gives a
    // complete state.
    for (auto it = stored.begin(); it != stored.end(); ++it)
        state_.insert(it.key(), it.value());
}

void UpdateChecker::saveState()
{
    const QString path = updateStatePath();
    // A failed write is only logged; the state in memory stays in use.
    if (!writeFileAtomic(path, QJsonDocument(state_).toJson(QJsonDocument::Indented)))
        logWarn(QStringLiteral("Cannot write %1").arg(path));
}

QJsonObject UpdateChecker::statusJson() const
{
    const QJsonObject updates = updatesSection();
    const QString current = QLatin1String(buildinfo::kVersion);
    const QString latest = textOf(state_, "latest");
    // applyManifest stores the asset as it came, so the URL's scheme and the hash's letter case
    // are put in order here.
    const QJsonObject asset = parseUpdateAsset(state_.value(QStringLiteral("asset")).toObject());
    // Compared with the running version at each call: if 1.3.0 is stored as latest and the program
    // is now 1.3.0 itself, the update is no longer offered, even before the next check.
    const bool newer = !latest.isEmpty() && isVersionOlder(current, latest);
    const bool urlMissing = textOf(asset, "url").trimmed().isEmpty();
    const bool shaMissing = textOf(asset, "sha256").trimmed().isEmpty();
    QString error = textOf(state_, "error");
    // A stored error takes precedence. Otherwise a newer version that lacks its URL or hash gets
    // an error here, which explains why `available` is false; if both are missing, the URL is
    // named.
    if (error.isEmpty() && newer && (urlMissing || shaMissing))
        error = urlMissing ? QStringLiteral("asset_url_empty") : QStringLiteral("asset_sha256_missing");
    const QString minSupported = textOf(state_, "minSupported");
    // The channel reported is the configured one, not the one the manifest put into the state.
    const QJsonValue channel = updates.value(QStringLiteral("channel"));
    return QJsonObject{{QStringLiteral("ok"), true},
                       {QStringLiteral("current"), current},
                       {QStringLiteral("gitHash"), QLatin1String(buildinfo::kGitHash)},
                       {QStringLiteral("platform"), QLatin1String(kPlatform)},
                       {QStringLiteral("channel"), channel.isString() ? channel.toString() : QStringLiteral("stable")},
                       {QStringLiteral("enabled"), checksEnabled(updates)},
                       {QStringLiteral("checkIntervalHours"), updates.value(QStringLiteral("checkIntervalHours")).toInt(24)},
                       {QStringLiteral("manifestUrl"), updates.value(QStringLiteral("manifestUrl")).toString()},
                       {QStringLiteral("autoDownload"), updates.value(QStringLiteral("autoDownload")).toBool(false)},
                       {QStringLiteral("latest"), latest},
                       {QStringLiteral("available"), newer && !urlMissing && !shaMissing},
                       {QStringLiteral("belowMinSupported"), !minSupported.isEmpty() && isVersionOlder(current, minSupported)},
                       {QStringLiteral("mandatory"), state_.value(QStringLiteral("mandatory")).toBool(false)},
                       {QStringLiteral("notes"), textOf(state_, "notes")},
                       {QStringLiteral("notesUrl"), textOf(state_, "notesUrl")},
                       {QStringLiteral("publishedAt"), textOf(state_, "publishedAt")},
                       {QStringLiteral("asset"), asset},
                       {QStringLiteral("checkedAt"), textOf(state_, "checkedAt")},
                       {QStringLiteral("error"), error},
                       {QStringLiteral("errorDetail"), textOf(state_, "errorDetail")},
                       {QStringLiteral("applyRequested"), state_.value(QStringLiteral("applyRequested")).toBool(false)},
                       {QStringLiteral("checking"), checking_}};
}
