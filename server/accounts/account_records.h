#pragma once
#include <QDateTime>
#include <QString>

// The records of the account store: users, groups, sessions, terminals and TV pairings.

struct UserRecord {
    QString username;     // as created; unique ignoring case
    QString passwordHash; // hashPassword(password, salt)
    QString salt;         // a braceless UUID, new for every password
    QString group;        // normalised group id
    qint64 quotaBytes = -1; // -1: unlimited; kept and reported, never enforced
    bool enabled = true;
};

struct GroupRecord {
    QString id; // normalised group id, "kova_" + name
    QString description;
    bool builtin = false; // built-in groups cannot be renamed or deleted
};

enum TerminalTrust {
    TrustPending = 0,
    TrustTrusted = 1,
    TrustRevoked = 2,
    TrustTemporary = 3,
};

struct AuthSession {
    QString token;
    QString username; // as the client typed it at login (or the approving user's for a TV)
    QString terminalId;
    QDateTime createdAt; // UTC
    QDateTime expiresAt; // UTC; an invalid time never expires
    QString passwordStamp; // of the password it was opened with (password_hash.h)
    // The user's stored record name, filled when a session is looked up. Everything that
    // builds a per-user folder uses it, never the typed `username`.
    QString accountName;
};

struct TerminalRecord {
    QString id;
    QString name;
    QString username;
    QString platform;
    QString accessWay;
    int trust = TrustPending;
    QDateTime lastSeen;     // UTC
    QDateTime trustedUntil; // UTC or invalid; reported only
};

struct TvPairing {
    QString code; // six digits
    QString terminalName;
    QDateTime expiresAt; // UTC
    QString token;
    QString username;
    QString group;
    QString terminalId;
    QString terminalTrust;
    bool approved = false;
    QString clientAddress; // of the TV that started it
};
