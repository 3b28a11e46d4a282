#pragma once
#include "server/accounts/account_records.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QVector>

struct JsonShape;

// The file forms of the account records (users.json, groups.json, sessions.json,
// terminals.json). Readers take what is there and default the rest.

// What each file holds (json_file.h): a record per element, with the members its reader takes of
// the kinds they are written in. The users and groups files never hold none: the last
// administrator and the built-in groups always stay. A user without its password hash and salt is
// no record the store wrote: nobody could sign in with it.
extern const JsonShape kUsersFileShape;
extern const JsonShape kGroupsFileShape;
extern const JsonShape kSessionsFileShape;
extern const JsonShape kTerminalsFileShape;

QJsonObject userToJson(const UserRecord& user);
QJsonObject groupToJson(const GroupRecord& group);
QJsonObject sessionToJson(const AuthSession& session);
QJsonObject terminalToJson(const TerminalRecord& terminal);

AuthSession sessionFromJson(const QJsonObject& object);
TerminalRecord terminalFromJson(const QJsonObject& object);

// The terminal list in the form of terminals.json (the terminals endpoint's items).
QJsonArray terminalsToJson(const QVector<TerminalRecord>& terminals);

// Any record list in file form, in the list's order.
template <typename Records, typename ToJson>
QJsonArray recordsToJson(const Records& records, ToJson toJson)
{
    QJsonArray array;
    for (const auto& record : records)
        array.append(toJson(record));
    return array;
}

// "pending", "trusted", "revoked", "temporary"; any other value is "pending".
QString terminalTrustName(int trust);
// The reverse; any other text is pending.
int terminalTrustFromName(const QString& name);

// ISO 8601 in UTC with "Z", to the second; an invalid time is the empty text.
QString dateTimeText(const QDateTime& time);
// The reverse; a text that does not parse gives an invalid time.
QDateTime parseDateTime(const QString& text);
