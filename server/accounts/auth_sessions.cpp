#include "server/accounts/auth_service.h"

#include "server/accounts/account_json.h"
#include "server/accounts/user_names.h"
#include "common/config.h"
#include "common/logger.h"
#include "server/accounts/password_hash.h"

#include <QJsonArray>
#include <QSet>
#include <QUuid>

#include <algorithm>
#include <chrono>

namespace {
const char kUnknownDevice[] = "unknown-device";
constexpr int kDefaultSessionTtlHours = 72;
constexpr qint64 kSecondsPerHour = 3600;
constexpr qint64 kActiveWithinSeconds = 3600;
// Sessions one account keeps; a login beyond ends the account's oldest. Far above what the
// devices of one person hold, far below what a script signing in in a loop would pile up.
constexpr int kMaxSessionsPerAccount = 100;
// Device records one account keeps; beyond, the least recently seen go, those not trusted first.
constexpr int kMaxTerminalsPerAccount = 100;
// What a client says of its device (name, platform, way in) is kept to this many characters,
// as a TV's name is.
constexpr int kMaxTerminalFieldLength = 128;
// Every login changes sessions.json and terminals.json; a burst of logins rewrites each at most
// this often, however many sessions the files hold.
constexpr std::chrono::milliseconds kLoginWriteSpacing(1000);

QString braceless(const QUuid& uuid) { return uuid.toString(QUuid::WithoutBraces); }

bool isExpired(const AuthSession& session, const QDateTime& now)
{
    return session.expiresAt.isValid() && session.expiresAt < now;
}

QJsonObject failure(const char* error)
{
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QLatin1String(error)}};
}

QJsonObject revokedReply(const TerminalRecord& terminal)
{
    QJsonObject reply = failure("terminal_revoked");
    reply.insert(QStringLiteral("terminalId"), terminal.id);
    reply.insert(QStringLiteral("terminalTrust"), terminalTrustName(TrustRevoked));
    return reply;
}

// Hands each record of the file to `keep`; false when the file is malformed (it has been kept
// aside). A missing or unopenable file holds no records.
template <typename FromJson, typename Keep>
bool readRecords(AccountFile& file, FromJson fromJson, Keep keep)
{
    QJsonArray array;
    if (file.read(&array) == AccountFile::ReadResult::Malformed)
        return false;
    for (const QJsonValue& element : array)
        keep(fromJson(element.toObject()));
    return true;
}
} // namespace

int AuthService::sessionTtlHours()
{
    return Config::securitySection(Config::current()).value(QStringLiteral("sessionTtlHours")).toInt(kDefaultSessionTtlHours);
}

AuthService::SignIn AuthService::checkSignIn(const QString& username, const QString& password,
                                             const QString& clientAddress, const QString& door,
                                             qint64* retryAfterSeconds)
{
    // A name longer than a new account may have is cut to that length: one made up costs the
    // throttle no more than a real one.
    const QString attemptKey = accountKey(username).left(kMaxUserNameLength) + QLatin1Char('\n') + clientAddress;
    // The address leads the line: a name cannot push another address into the place a log
    // watcher reads it from.
    const auto report = [&](const char* what) {
        logWarn(QStringLiteral("%1 login from %2 for \"%3\" (%4)")
                    .arg(QLatin1String(what), logSafe(clientAddress), logSafe(username), door));
    };
    {
        QMutexLocker lock(&attemptMutex_);
        const QDateTime at = now();
        if (failedLogins_.blocked(attemptKey, at)) {
            if (retryAfterSeconds)
                *retryAfterSeconds = qMax<qint64>(1, (failedLogins_.msUntilOpen(attemptKey, at) + 999) / 1000);
            const bool first = failedLogins_.firstRefusal(attemptKey, at);
            lock.unlock();
            if (first)
                report("Throttled");
            return SignIn::Throttled;
        }
    }
    if (!verifyPassword(username, password)) {
        {
            QMutexLocker lock(&attemptMutex_);
            failedLogins_.record(attemptKey, now());
        }
        report("Failed");
        return SignIn::Refused;
    }
    QMutexLocker lock(&attemptMutex_);
    failedLogins_.forget(attemptKey);
    return SignIn::Accepted;
}

QJsonObject AuthService::login(const QString& username, const QString& password, const QString& terminalName,
                               const QString& platform, const QString& accessWay, bool trustTerminal,
                               const QString& clientAddress, qint64* retryAfterSeconds)
{
    // Taken before the password is checked: a password changed meanwhile leaves this session
    // with the old stamp, which no longer lets it in.
    const UserRecord user = findUser(username);
    switch (checkSignIn(username, password, clientAddress, QStringLiteral("API"), retryAfterSeconds)) {
    case SignIn::Throttled:
        return failure("too_many_requests");
    case SignIn::Refused:
        return failure("invalid_credentials");
    case SignIn::Accepted:
        break;
    }
    // A device goes under the name as stored, whichever spelling was typed; the session echoes
    // the spelling (every look-up of it finds the stored account).
    const QString account = user.username.isEmpty() ? username : user.username;
    const int hours = sessionTtlHours();
    QMutexLocker lock(&sessionMutex_);
    const TerminalRecord terminal = registerTerminalLocked(terminalName, account, platform, accessWay, trustTerminal);
    if (terminal.trust == TrustRevoked)
        return revokedReply(terminal);
    const QString token = createSessionLocked(username, terminal.id, hours, passwordStamp(user));
    return QJsonObject{{QStringLiteral("ok"), true},
                       {QStringLiteral("token"), token},
                       {QStringLiteral("username"), username},
                       {QStringLiteral("group"), user.group},
                       {QStringLiteral("terminalId"), terminal.id},
                       {QStringLiteral("terminalTrust"), terminalTrustName(terminal.trust)}};
}

bool AuthService::findSession(const QString& token, AuthSession* out) const
{
    return liveSession(token, false, out);
}

bool AuthService::authenticate(const QString& token, AuthSession* out) const
{
    return liveSession(token, true, out);
}

bool AuthService::liveSession(const QString& token, bool refuseRevokedTerminal, AuthSession* out) const
{
    AuthSession session;
    {
        QMutexLocker lock(&sessionMutex_);
        const auto it = sessions_.constFind(token);
        if (it == sessions_.constEnd() || isExpired(*it, now()))
            return false;
        session = *it;
        if (refuseRevokedTerminal && isRevokedTerminalLocked(session.terminalId))
            return false;
    }
    if (!attachAccount(&session))
        return false;
    if (out)
        *out = session;
    return true;
}

bool AuthService::isRevokedTerminalLocked(const QString& terminalId) const
{
    if (terminalId.isEmpty())
        return false;
    for (const TerminalRecord& terminal : terminals_) {
        if (terminal.id == terminalId)
            return terminal.trust == TrustRevoked;
    }
    return false;
}

bool AuthService::logout(const QString& token, QString* error)
{
    QMutexLocker lock(&sessionMutex_);
    sessions_.remove(token);
    return saveSessionsNowLocked(error);
}

QString AuthService::createSession(const QString& username, const QString& terminalId, int hours)
{
    const QString stamp = passwordStamp(findUser(username));
    QMutexLocker lock(&sessionMutex_);
    return createSessionLocked(username, terminalId, hours, stamp);
}

QString AuthService::createSessionLocked(const QString& username, const QString& terminalId, int hours,
                                         const QString& stamp)
{
    AuthSession session;
    session.token = braceless(QUuid::createUuid()) + braceless(QUuid::createUuid());
    session.username = username;
    session.terminalId = terminalId;
    session.createdAt = now();
    session.expiresAt = session.createdAt.addSecs(qMax(1, hours) * kSecondsPerHour);
    session.passwordStamp = stamp;
    sessions_.insert(session.token, session);
    // A sign-in alone ends nothing: a disk without room for it keeps the sessions file as it is.
    const bool trimmed = trimSessionsLocked(username) > 0;
    saveSessionsLocked(trimmed ? AccountFile::Ends::Records : AccountFile::Ends::Nothing);
    return session.token;
}

int AuthService::trimSessionsLocked(const QString& username)
{
    QVector<const AuthSession*> own;
    for (const AuthSession& session : qAsConst(sessions_)) {
        if (isSameAccount(session.username, username))
            own.append(&session);
    }
    if (own.size() <= kMaxSessionsPerAccount)
        return 0;
    // Oldest first; a session without a time counts as the oldest.
    std::sort(own.begin(), own.end(), [](const AuthSession* a, const AuthSession* b) {
        if (a->createdAt != b->createdAt)
            return !a->createdAt.isValid() || (b->createdAt.isValid() && a->createdAt < b->createdAt);
        return a->token < b->token;
    });
    QStringList doomed;
    for (int i = 0; i < own.size() - kMaxSessionsPerAccount; ++i)
        doomed.append(own.at(i)->token);
    for (const QString& token : qAsConst(doomed))
        sessions_.remove(token);
    return doomed.size();
}

int AuthService::removeSessionsOfTerminal(const QString& terminalId)
{
    if (terminalId.isEmpty())
        return 0;
    QMutexLocker lock(&sessionMutex_);
    return removeSessionsLocked([&](const AuthSession& session) { return session.terminalId == terminalId; });
}

int AuthService::endSessionsOfUserLocked(const QString& username, const QString& keepToken, const QString& keptStamp)
{
    const auto kept = sessions_.find(keepToken);
    const bool restamp = !keepToken.isEmpty() && kept != sessions_.end() && kept->passwordStamp != keptStamp;
    if (restamp)
        kept->passwordStamp = keptStamp;
    const int ended = removeSessionsLocked([&](const AuthSession& session) {
        return isSameAccount(session.username, username) &&
               (keepToken.isEmpty() || session.token != keepToken);
    });
    if (restamp && ended == 0)
        saveSessionsNowLocked();
    return ended;
}

QHash<QString, QString> AuthService::usableAccountStamps() const
{
    QHash<QString, QString> stamps;
    for (const UserRecord& user : users()) {
        if (mayUseAccount(user))
            stamps.insert(accountKey(user.username), passwordStamp(user));
    }
    return stamps;
}

int AuthService::removeSessionsLocked(const std::function<bool(const AuthSession&)>& doomed, SessionSave save)
{
    int removed = 0;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (doomed(*it)) {
            it = sessions_.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    if (removed > 0 && save == SessionSave::Now)
        saveSessionsNowLocked();
    else if (removed > 0)
        saveSessionsLocked();
    return removed;
}

void AuthService::purgeExpiredSessions()
{
    QMutexLocker lock(&sessionMutex_);
    purgeExpiredSessionsLocked();
}

void AuthService::purgeExpiredSessionsLocked()
{
    const QDateTime current = now();
    removeSessionsLocked([&](const AuthSession& session) { return isExpired(session, current); });
}

bool AuthService::loadSessions()
{
    const QHash<QString, QString> stamps = usableAccountStamps();
    QMutexLocker lock(&sessionMutex_);
    sessions_.clear();
    bool stamped = false;
    const bool read = readRecords(sessionsFile_, sessionFromJson, [&](AuthSession session) {
        if (session.token.isEmpty())
            return;
        // Saved before sessions carried their password's stamp: they hold the current one.
        const auto stamp = stamps.constFind(accountKey(session.username));
        if (session.passwordStamp.isEmpty() && stamp != stamps.constEnd()) {
            session.passwordStamp = *stamp;
            stamped = true;
        }
        sessions_.insert(session.token, session);
    });
    if (!read)
        return false;
    // A run that ended between saving an account and ending its sessions left them in the file:
    // those of accounts gone, disabled or with another password end now.
    const int ended = removeSessionsLocked([&](const AuthSession& session) {
        return stamps.value(accountKey(session.username)) != session.passwordStamp || session.passwordStamp.isEmpty();
    });
    if (ended > 0)
        logWarn(QStringLiteral("Ended %1 session(s) of accounts removed, disabled or given a new password before the "
                               "last stop").arg(ended));
    else if (stamped)
        saveSessionsLocked();
    purgeExpiredSessionsLocked();
    // A file from before the bound may hold thousands of one account's sessions.
    QSet<QString> accounts;
    for (const AuthSession& session : qAsConst(sessions_))
        accounts.insert(accountKey(session.username));
    int trimmed = 0;
    for (const QString& account : qAsConst(accounts))
        trimmed += trimSessionsLocked(account);
    if (trimmed > 0) {
        logWarn(QStringLiteral("Ended %1 of the oldest sessions: an account keeps at most %2").arg(trimmed).arg(kMaxSessionsPerAccount));
        saveSessionsLocked();
    }
    return true;
}

bool AuthService::saveSessions()
{
    QMutexLocker lock(&sessionMutex_);
    return saveSessionsLocked();
}

bool AuthService::saveSessionsLocked(AccountFile::Ends ends)
{
    const QHash<QString, AuthSession> sessions = sessions_;
    return sessionsFile_.post(writer_, [sessions] { return recordsToJson(sessions, sessionToJson); }, kLoginWriteSpacing, ends);
}

bool AuthService::saveSessionsNowLocked(QString* error)
{
    // An ended session is on disk no more before anyone hears it ended: saved, or the file goes.
    const QHash<QString, AuthSession> sessions = sessions_;
    return sessionsFile_.postAndWait(writer_, [sessions] { return recordsToJson(sessions, sessionToJson); }, error);
}

TerminalRecord AuthService::registerTerminal(const QString& name, const QString& username, const QString& platform,
                                             const QString& accessWay, bool trustTerminal)
{
    QMutexLocker lock(&sessionMutex_);
    return registerTerminalLocked(name, username, platform, accessWay, trustTerminal);
}

TerminalRecord AuthService::registerTerminalLocked(const QString& name, const QString& username,
                                                   const QString& platform, const QString& accessWay,
                                                   bool trustTerminal)
{
    // A nameless device is stored as "unknown-device" and found again under that name.
    const QString deviceName = name.isEmpty() ? QLatin1String(kUnknownDevice) : name.left(kMaxTerminalFieldLength);
    for (TerminalRecord& terminal : terminals_) {
        if (terminal.name.compare(deviceName, Qt::CaseInsensitive) == 0
            && isSameAccount(terminal.username, username)) {
            terminal.platform = platform.left(kMaxTerminalFieldLength);
            terminal.accessWay = accessWay.left(kMaxTerminalFieldLength);
            terminal.lastSeen = now();
            saveTerminalsLocked();
            return terminal;
        }
    }
    TerminalRecord terminal;
    terminal.id = braceless(QUuid::createUuid());
    terminal.name = deviceName;
    terminal.username = username;
    terminal.platform = platform.left(kMaxTerminalFieldLength);
    terminal.accessWay = accessWay.left(kMaxTerminalFieldLength);
    terminal.trust = trustTerminal ? TrustPending : TrustTemporary;
    terminal.lastSeen = now();
    terminals_.append(terminal);
    trimTerminalsLocked(username);
    saveTerminalsLocked();
    return terminal;
}

namespace {
// Which device records give way first: those never trusted, then trusted ones; revoked ones
// last, since a device whose record is gone could sign in again.
int evictionRank(int trust)
{
    switch (trust) {
    case TrustTrusted: return 1;
    case TrustRevoked: return 2;
    default: return 0;
    }
}
} // namespace

int AuthService::trimTerminalsLocked(const QString& username)
{
    QVector<int> own;
    for (int i = 0; i < terminals_.size(); ++i) {
        if (isSameAccount(terminals_.at(i).username, username))
            own.append(i);
    }
    if (own.size() <= kMaxTerminalsPerAccount)
        return 0;
    // The newest record (the device signing in now) is never the one to go.
    own.removeLast();
    std::sort(own.begin(), own.end(), [this](int a, int b) {
        const TerminalRecord& x = terminals_.at(a);
        const TerminalRecord& y = terminals_.at(b);
        if (evictionRank(x.trust) != evictionRank(y.trust))
            return evictionRank(x.trust) < evictionRank(y.trust);
        if (x.lastSeen != y.lastSeen)
            return !x.lastSeen.isValid() || (y.lastSeen.isValid() && x.lastSeen < y.lastSeen);
        return a < b;
    });
    const int excess = own.size() + 1 - kMaxTerminalsPerAccount;
    QSet<QString> doomed;
    for (int i = 0; i < excess; ++i)
        doomed.insert(terminals_.at(own.at(i)).id);
    terminals_.erase(std::remove_if(terminals_.begin(), terminals_.end(),
                                    [&](const TerminalRecord& terminal) { return doomed.contains(terminal.id); }),
                     terminals_.end());
    // A session of a device that is no longer known is no longer let in either. A bound, not an
    // end someone asked for: written with the sign-in's own burst.
    removeSessionsLocked([&](const AuthSession& session) { return doomed.contains(session.terminalId); },
                         SessionSave::Spaced);
    return doomed.size();
}

QVector<TerminalRecord> AuthService::terminals() const
{
    QMutexLocker lock(&sessionMutex_);
    return terminals_;
}

bool AuthService::findTerminal(const QString& id, TerminalRecord* out) const
{
    QMutexLocker lock(&sessionMutex_);
    for (const TerminalRecord& terminal : terminals_) {
        if (terminal.id == id) {
            if (out)
                *out = terminal;
            return true;
        }
    }
    return false;
}

bool AuthService::revokeTerminal(const QString& id, QString* error)
{
    if (!setTerminalTrust(id, TrustRevoked, 0, error))
        return false;
    removeSessionsOfTerminal(id);
    return true;
}

bool AuthService::setTerminalTrust(const QString& id, int trust, int days, QString* error)
{
    QMutexLocker lock(&sessionMutex_);
    for (TerminalRecord& terminal : terminals_) {
        if (terminal.id != id)
            continue;
        const TerminalRecord before = terminal;
        terminal.trust = terminalTrustFromName(terminalTrustName(trust));
        if (terminal.trust == TrustTrusted)
            terminal.trustedUntil = now().addDays(qMax(1, days));
        else if (terminal.trust == TrustRevoked)
            terminal.trustedUntil = QDateTime();
        // A trust change is answered only once it is on disk: a revoked device must not come
        // back after a restart. One that cannot be saved is undone.
        if (saveTerminalsNowLocked(error))
            return true;
        terminal = before;
        saveTerminalsLocked();
        return false;
    }
    if (error)
        error->clear();
    return false;
}

int AuthService::activeTerminalCount() const
{
    const QDateTime since = now().addSecs(-kActiveWithinSeconds);
    QMutexLocker lock(&sessionMutex_);
    return int(std::count_if(terminals_.begin(), terminals_.end(), [&](const TerminalRecord& terminal) {
        return terminal.trust != TrustRevoked && terminal.lastSeen.isValid() && terminal.lastSeen >= since;
    }));
}

int AuthService::dropTerminalsLocked(const std::function<bool(const QString&)>& gone)
{
    const int before = terminals_.size();
    terminals_.erase(std::remove_if(terminals_.begin(), terminals_.end(),
                                    [&](const TerminalRecord& terminal) { return gone(terminal.username); }),
                     terminals_.end());
    return before - terminals_.size();
}

bool AuthService::loadTerminals()
{
    QSet<QString> known;
    for (const UserRecord& user : users())
        known.insert(accountKey(user.username));
    QMutexLocker lock(&sessionMutex_);
    terminals_.clear();
    QSet<QString> accounts;
    const bool read = readRecords(terminalsFile_, terminalFromJson, [&](TerminalRecord terminal) {
        if (terminal.id.isEmpty())
            return;
        terminal.name = terminal.name.left(kMaxTerminalFieldLength);
        terminal.platform = terminal.platform.left(kMaxTerminalFieldLength);
        terminal.accessWay = terminal.accessWay.left(kMaxTerminalFieldLength);
        accounts.insert(accountKey(terminal.username));
        terminals_.append(terminal);
    });
    // Devices of accounts deleted before the last stop went with them, saved or not.
    const int orphaned = dropTerminalsLocked([&](const QString& owner) { return !known.contains(accountKey(owner)); });
    if (orphaned > 0) {
        logWarn(QStringLiteral("Dropped %1 device record(s) of accounts that are gone").arg(orphaned));
        saveTerminalsLocked();
    }
    // A file from before the bound may hold thousands of one account's devices.
    int trimmed = 0;
    for (const QString& account : qAsConst(accounts))
        trimmed += trimTerminalsLocked(account);
    if (trimmed > 0) {
        logWarn(QStringLiteral("Dropped %1 of the least recently seen devices: an account keeps at most %2")
                    .arg(trimmed)
                    .arg(kMaxTerminalsPerAccount));
        saveTerminalsLocked();
    }
    return read;
}

bool AuthService::saveTerminals()
{
    QMutexLocker lock(&sessionMutex_);
    return saveTerminalsLocked();
}

bool AuthService::saveTerminalsLocked()
{
    const QVector<TerminalRecord> terminals = terminals_;
    return terminalsFile_.post(writer_, [terminals] { return terminalsToJson(terminals); }, kLoginWriteSpacing);
}

bool AuthService::saveTerminalsNowLocked(QString* error)
{
    const QVector<TerminalRecord> terminals = terminals_;
    return terminalsFile_.postAndWait(writer_, [terminals] { return terminalsToJson(terminals); }, error);
}

void AuthService::waitForWrites() { writer_.waitForIdle(); }
