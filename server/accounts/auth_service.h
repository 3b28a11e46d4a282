#pragma once
#include "server/accounts/account_file.h"
#include "server/accounts/account_records.h"
#include "server/accounts/attempt_window.h"
#include "server/accounts/background_writer.h"

#include <QHash>
#include <QJsonObject>
#include <QMutex>
#include <QRecursiveMutex>
#include <QSet>
#include <QVector>

#include <functional>

// The account store: users and groups (users.json, groups.json), bearer-token sessions
// (sessions.json), the terminals they come from (terminals.json) and TV pairings.
//
// Every operation may run on any thread. Lock order: pairing mutex, then user mutex,
// then session mutex; the group mutex is never held while another is taken, and the
// attempt mutex (login and poll throttles) is taken last.
// Changing operations report the result of writing their file (of handing it to the
// writer, for sessions and terminals). A change of users or groups whose file cannot be
// written is undone in memory and fails with saveFailureText (atomic_file.h) as its error.
class StateFileBatch;

class AuthService {
public:
    using Clock = std::function<QDateTime()>;

    AuthService();
    AuthService(const AuthService&) = delete;
    AuthService& operator=(const AuthService&) = delete;

    // Loads the four files, writes the built-in groups and the default administrator
    // when missing, creates the Windows groups and the administrator's home. False, with
    // nothing created, when users.json exists but cannot be read or is not of its shape (it stays
    // as it is), or when it and its previous copy are gone while the data directory holds what only
    // a running service writes (the other account files, certificates, the log of an earlier run,
    // trash lists, sync metadata). A fresh data directory starts, with a WARN for home folders of
    // members it does not know. Sessions of accounts gone, disabled or given another password end
    // as they load.
    bool initialize();

    // The current UTC time; tests replace it to see expiry without waiting.
    void setClock(Clock clock);

    // Users.
    QVector<UserRecord> users() const;
    UserRecord findUser(const QString& name) const;
    bool userExists(const QString& name) const;
    bool verifyPassword(const QString& name, const QString& password) const;
    int userCountInGroup(const QString& group) const;
    bool createUser(const QString& name, const QString& password, const QString& group, qint64 quotaBytes,
                    QString* error = nullptr);
    bool updateUser(const QString& name, const QJsonObject& changes, QString* error = nullptr,
                    const QString& keepToken = QString());
    // Ends the user's sessions, except the one with keepToken: a user who changes their own
    // password stays logged in where they made the change.
    bool setPassword(const QString& name, const QString& password, QString* error = nullptr,
                     const QString& keepToken = QString());
    bool deleteUser(const QString& name, QString* error = nullptr);
    bool moveUsersToGroup(const QString& from, const QString& to, QString* error = nullptr);
    bool bootstrapAdmin(const QString& name, const QString& password);
    bool loadUsers();
    bool saveUsers();

    // Groups.
    QVector<GroupRecord> groups() const;
    int indexOfGroup(const QString& name) const;
    bool hasGroup(const QString& name) const;
    GroupRecord findGroup(const QString& name) const;
    bool createGroup(const QString& name, const QString& description, QString* error = nullptr);
    bool updateGroup(const QString& name, const QJsonObject& changes, QString* error = nullptr);
    bool deleteGroup(const QString& name, QString* error = nullptr);
    // What a change of several account files undoes to, until its batch is committed.
    struct AccountsBefore;
    // Renames a group as updateGroup does (the same refusals) and moves its members to the new
    // id, in memory, with groups.json and users.json staged in `batch` rather than saved: the
    // caller adds its own files and commits, or calls restoreAccounts. Nothing changes when
    // staging fails (`error` then holds saveFailureText).
    bool renameGroup(const QString& name, const QJsonObject& changes, StateFileBatch& batch, AccountsBefore* before,
                     QString* error = nullptr);
    void restoreAccounts(const AccountsBefore& before);
    bool ensureBuiltinGroups();
    bool loadGroups();
    bool saveGroups();

    // A password offered at one of the doors that take one ("API" login, "WebDAV" Basic, the
    // current password of a member's own "API password change").
    // After 10 failures for one user name from one client address within a minute, that pair
    // is throttled until the minute ends, whichever door the failures came through, so one
    // cannot be used to guess around the other. Failures are logged WARN with the name and
    // the address, and so is the first throttled attempt of each minute. `retryAfterSeconds`
    // tells a throttled caller when to come back.
    enum class SignIn { Accepted, Refused, Throttled };
    SignIn checkSignIn(const QString& username, const QString& password, const QString& clientAddress,
                       const QString& door, qint64* retryAfterSeconds = nullptr);

    // Sessions. A throttled pair (see `checkSignIn`) gets {"ok": false, "error": "too_many_requests"}.
    // An account keeps at most 100 sessions: a new one beyond ends its oldest.
    QJsonObject login(const QString& username, const QString& password, const QString& terminalName,
                      const QString& platform, const QString& accessWay, bool trustTerminal,
                      const QString& clientAddress = QString(), qint64* retryAfterSeconds = nullptr);
    bool authenticate(const QString& token, AuthSession* out = nullptr) const;
    // Returns once the session's end is on disk (or sessions.json, which could not take it, is
    // removed); false with saveFailureText in `error` when neither could be done.
    bool logout(const QString& token, QString* error = nullptr);
    QString createSession(const QString& username, const QString& terminalId, int hours);
    bool findSession(const QString& token, AuthSession* out = nullptr) const;
    int removeSessionsOfTerminal(const QString& terminalId);
    void purgeExpiredSessions();
    bool loadSessions();
    // sessions.json and terminals.json are written on a thread of their own, the latest state
    // winning, each at most once a second while logins keep coming; a save reports false only
    // when the file refuses writes.
    bool saveSessions();
    // Returns once every save asked for so far is on disk.
    void waitForWrites();

    // Terminals.
    TerminalRecord registerTerminal(const QString& name, const QString& username, const QString& platform,
                                    const QString& accessWay, bool trustTerminal);
    QVector<TerminalRecord> terminals() const;
    bool findTerminal(const QString& id, TerminalRecord* out = nullptr) const;
    // A device's record keeps at most 128 characters of its name, platform and way in; an
    // account keeps at most 100 records, the least recently seen giving way (never trusted ones
    // first, revoked ones last), and the sessions of a record that goes end with it.
    // A trust change is saved before it returns. False with an empty `error` when there is no
    // such terminal; false with saveFailureText in `error` when it could not be saved (it is then
    // undone).
    bool revokeTerminal(const QString& id, QString* error = nullptr);
    bool setTerminalTrust(const QString& id, int trust, int days, QString* error = nullptr);
    int activeTerminalCount() const;
    bool loadTerminals();
    bool saveTerminals();

    // TV pairing. At most 1024 codes are held at once (expired ones are dropped first). One
    // device (an IPv4 address, an IPv6 /64) holds at most 4 of them, one network outside the
    // household's own (an IPv4 /16, an IPv6 /48) at most 64, and callers outside it at most 896
    // together, so that the household's TVs (private, link-local, ULA addresses) always find a
    // place; beyond that a newcomer is refused ("too_many_requests") and no code given out is
    // taken back before it expires. The TV's name is kept to its first 128 characters.
    QJsonObject createPairingCode(const QString& terminalName, const QString& clientAddress = QString());
    QJsonObject approvePairing(const QString& code, const QString& username);
    // A code's session goes only to the device that started it (the same IPv4 address, the same
    // IPv6 /64); from any other device the code is one nobody started. A device that asked for 30
    // unknown codes within a minute, or a network outside the household (an IPv4 /16, an IPv6 /48)
    // that asked for 60, gets "too_many_requests" for the rest of that minute, except for codes
    // it started itself.
    QJsonObject pollPairing(const QString& code, const QString& clientAddress = QString());

private:
    QDateTime now() const;
    // "sessionTtlHours" of the security section, 72 when missing.
    static int sessionTtlHours();

    // Callers hold the user mutex.
    int indexOfUserLocked(const QString& name) const;
    // The user whose folder name equals the one `name` gives, ignoring case; -1 when none.
    int indexOfFolderOwnerLocked(const QString& name) const;
    bool saveUsersLocked(QString* error = nullptr);
    struct UsersBefore {
        QVector<UserRecord> users;
        QSet<QString> colliding;
    };
    UsersBefore usersBeforeLocked() const;

public:
    struct AccountsBefore {
        UsersBefore users;
        QVector<GroupRecord> groups;
    };

private:
    // Saves the users; when that fails, puts them back as they were before the change.
    bool commitUsersLocked(const UsersBefore& before, QString* error);
    bool commitUsersAndEndSessions(const UsersBefore& before, const QString& username, QString* error,
                                   const QString& keepToken = QString());

    // Callers hold the group mutex.
    int indexOfGroupLocked(const QString& name) const;
    // Why the group at `index` cannot take the id `newId`; null when it can (or keeps its id).
    const char* renameRefusalLocked(int index, const QString& newId) const;
    bool saveGroupsLocked(QString* error = nullptr);
    // Saves the groups; when that fails, puts them back as `before`.
    bool commitGroupsLocked(const QVector<GroupRecord>& before, QString* error);

    // Callers hold the session mutex.
    bool saveSessionsLocked(AccountFile::Ends ends = AccountFile::Ends::Records);
    // Saves and waits; see AccountFile::postAndWait.
    bool saveSessionsNowLocked(QString* error = nullptr);
    bool saveTerminalsLocked();
    bool saveTerminalsNowLocked(QString* error = nullptr);
    // Drops the account's device records beyond the bound; how many went. Does not save them.
    int trimTerminalsLocked(const QString& username);
    QString createSessionLocked(const QString& username, const QString& terminalId, int hours, const QString& stamp);
    TerminalRecord registerTerminalLocked(const QString& name, const QString& username, const QString& platform,
                                          const QString& accessWay, bool trustTerminal);
    void purgeExpiredSessionsLocked();
    // Ends the account's oldest sessions beyond the bound; how many went. Does not save.
    int trimSessionsLocked(const QString& username);
    // The session with keepToken stays, taking `keptStamp` (the user's new password's).
    int endSessionsOfUserLocked(const QString& username, const QString& keepToken = QString(),
                                const QString& keptStamp = QString());
    // Drops the sessions `doomed` picks and saves when there were any; how many went.
    // Sessions someone ended are saved before the call returns (Now); those a bound drops go
    // with the next burst of writes (Spaced).
    enum class SessionSave { Now, Spaced };
    int removeSessionsLocked(const std::function<bool(const AuthSession&)>& doomed, SessionSave save = SessionSave::Now);
    // Drops the device records of the accounts `gone` picks by name (their trust and revocations
    // with them); how many went. Does not save them.
    int dropTerminalsLocked(const std::function<bool(const QString&)>& gone);
    // The terminal with this id is revoked; no id, or a terminal that is gone, is not.
    bool isRevokedTerminalLocked(const QString& terminalId) const;

    // The user exists, is enabled and owns its folder name alone.
    bool mayUseAccount(const UserRecord& user) const;
    // The password stamps of the users who may sign in, by lower-case name. Takes the user mutex.
    QHash<QString, QString> usableAccountStamps() const;

    // Fills the stored record name; false when the user is gone, disabled or shares folders, or
    // when the session was opened with another password than the user's.
    bool attachAccount(AuthSession* session) const;

    // An unexpired session of a user who may still sign in; with `refuseRevokedTerminal`,
    // not from a revoked terminal either.
    bool liveSession(const QString& token, bool refuseRevokedTerminal, AuthSession* out) const;

    // Callers hold the pairing mutex.
    void purgeExpiredPairings();
    // Counts a poll of a code the caller did not start; false when its device or network is held back.
    bool mayPollUnknownCode(const QString& clientAddress);

    QVector<UserRecord> users_;
    QSet<QString> collidingUsers_; // lower-case names of users loaded with another's folder name
    mutable QRecursiveMutex userMutex_;
    QVector<GroupRecord> groups_;
    mutable QMutex groupMutex_;
    QHash<QString, AuthSession> sessions_;
    QVector<TerminalRecord> terminals_;
    mutable QMutex sessionMutex_;
    QMutex pairingMutex_;
    QHash<QString, TvPairing> pairings_;

    QMutex attemptMutex_;
    AttemptWindow failedLogins_;
    AttemptWindow unknownCodePolls_;
    AttemptWindow unknownCodePollsByNetwork_;

    AccountFile usersFile_;
    AccountFile groupsFile_;
    AccountFile sessionsFile_;
    AccountFile terminalsFile_;
    Clock clock_;
    // Last, so that it goes first and its final writes still see everything else.
    BackgroundWriter writer_;
};
