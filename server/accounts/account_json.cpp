/*
 * Turns account records into JSON objects and sessions and terminals back again, and describes the
 * array that each kind of record is stored in. The member names tie the parts together: a name in
 * a shape, in its writer and in its reader must stay the same, since a reader takes a misspelt
 * name for an absent member. Times and trust levels pass through paired text converters, so both
 * directions agree on one spelling. The functions keep no state and need no order of calls.
 */
#include "server/accounts/account_json.h"

#include "common/json_file.h"

const JsonShape kUsersFileShape{JsonKind::Array,
                                {{"username", QJsonValue::String, true},
                                 {"passwordHash", QJsonValue::String, true},
                                 {"salt", QJsonValue::String, true},
                                 {"group", QJsonValue::String},
                                 {"quotaBytes", QJsonValue::Double},
                                 {"enabled", QJsonValue::Bool}},
                                1};
const JsonShape kGroupsFileShape{JsonKind::Array,
                                 {{"id", QJsonValue::String, true},
                                  {"description", QJsonValue::String},
                                  {"builtin", QJsonValue::Bool}},
                                 1};
// Unlike the users and groups shapes, this one and the terminals shape end without the 1, as a
// list with no sessions or no terminals is a normal state.
const JsonShape kSessionsFileShape{JsonKind::Array,
                                   {{"token", QJsonValue::String, true},
                                    {"username", QJsonValue::String, true},
                                    {"terminalId", QJsonValue::String},
                                    {"createdAt", QJsonValue::String},
                                    {"expiresAt", QJsonValue::String},
                                    {"passwordStamp", QJsonValue::String}}};
const JsonShape kTerminalsFileShape{JsonKind::Array,
                                    {{"id", QJsonValue::String, true},
                                     {"name", QJsonValue::String},
                                     {"username", QJsonValue::String},
                                     {"platform", QJsonValue::String},
                                     {"accessWay", QJsonValue::String},
                                     {"trust", QJsonValue::String},
                                     {"lastSeen", QJsonValue::String},
                                     {"trustedUntil", QJsonValue::String}}};

namespace {
// A member that is absent or not a string gives an empty text, so the readers below need no checks
// of their own and report no failure.
QString textOf(const QJsonObject& object, const char* key) { return object.value(QLatin1String(key)).toString(); }
} // namespace

QJsonObject userToJson(const UserRecord& user)
{
    // JSON numbers are doubles, hence the cast of the quota: whole numbers stay exact up to 2^53,
    // and larger ones may be rounded.
    return QJsonObject{{QStringLiteral("username"), user.username},
                       {QStringLiteral("passwordHash"), user.passwordHash},
                       {QStringLiteral("salt"), user.salt},
                       {QStringLiteral("group"), user.group},
                       {QStringLiteral("quotaBytes"), double(user.quotaBytes)},
                       {QStringLiteral("enabled"), user.enabled}};
}

QJsonObject groupToJson(const GroupRecord& group)
{
    return QJsonObject{{QStringLiteral("id"), group.id},
                       {QStringLiteral("description"), group.description},
                       {QStringLiteral("builtin"), group.builtin}};
}

QJsonObject sessionToJson(const AuthSession& session)
{
    // An invalid time is written as an empty string, not left out, so the member keeps the string
    // kind that the shape names.
    return QJsonObject{{QStringLiteral("token"), session.token},
                       {QStringLiteral("username"), session.username},
                       {QStringLiteral("terminalId"), session.terminalId},
                       {QStringLiteral("createdAt"), dateTimeText(session.createdAt)},
                       {QStringLiteral("expiresAt"), dateTimeText(session.expiresAt)},
                       {QStringLiteral("passwordStamp"), session.passwordStamp}};
}

QJsonObject terminalToJson(const TerminalRecord& terminal)
{
    return QJsonObject{{QStringLiteral("id"), terminal.id},
                       {QStringLiteral("name"), terminal.name},
                       {QStringLiteral("username"), terminal.username},
                       {QStringLiteral("platform"), terminal.platform},
                       {QStringLiteral("accessWay"), terminal.accessWay},
                       {QStringLiteral("trust"), terminalTrustName(terminal.trust)},
                       {QStringLiteral("lastSeen"), dateTimeText(terminal.lastSeen)},
                       {QStringLiteral("trustedUntil"), dateTimeText(terminal.trustedUntil)}};
}

AuthSession sessionFromJson(const QJsonObject& object)
{
    AuthSession session;
    session.token = textOf(object, "token");
    session.username = textOf(object, "username");
    session.terminalId = textOf(object, "terminalId");
    session.createdAt = parseDateTime(textOf(object, "createdAt"));
    session.expiresAt = parseDateTime(textOf(object, "expiresAt"));
    session.passwordStamp = textOf(object, "passwordStamp");
    return session;
}

TerminalRecord terminalFromJson(const QJsonObject& object)
{
    TerminalRecord terminal;
    terminal.id = textOf(object, "id");
    terminal.name = textOf(object, "name");
    terminal.username = textOf(object, "username");
    terminal.platform = textOf(object, "platform");
    terminal.accessWay = textOf(object, "accessWay");
    // A record without a trust member comes back as pending, because the empty text matches none
    // of the known names.
    terminal.trust = terminalTrustFromName(textOf(object, "trust"));
    terminal.lastSeen = parseDateTime(textOf(object, "lastSeen"));
    terminal.trustedUntil = parseDateTime(textOf(object, "trustedUntil"));
    return terminal;
}

QJsonArray terminalsToJson(const QVector<TerminalRecord>& terminals)
{
    return recordsToJson(terminals, terminalToJson);
}

QString terminalTrustName(int trust)
{
    switch (trust) {
    case TrustTrusted: return QStringLiteral("trusted");
    case TrustRevoked: return QStringLiteral("revoked");
    case TrustTemporary: return QStringLiteral("temporary");
    default: return QStringLiteral("pending");
    }
}

int terminalTrustFromName(const QString& name)
{
    // The comparison is exact and case-sensitive: "Trusted" falls through to pending. A new trust
    // level needs a case here and in terminalTrustName, or it is lost on the next save and load.
    if (name == QLatin1String("trusted"))
        return TrustTrusted;
    if (name == QLatin1String("revoked"))
        return TrustRevoked;
    if (name == QLatin1String("temporary"))
        return TrustTemporary;
    return TrustPending;
}

QString dateTimeText(const QDateTime& time)
{
    if (!time.isValid())
        return QString();
    // Converting first makes the ISO text end in "Z": 14:05:09.870 at +02:00 becomes 12:05:09.870
    // UTC.
    QDateTime utc = time.toUTC();
    // Rebuilding the time from hour, minute and second cuts off the milliseconds without rounding,
    // so 12:05:09.870 is written as 12:05:09. A time read back can therefore be up to a second
    // earlier than the one saved.
    utc.setTime(QTime(utc.time().hour(), utc.time().minute(), utc.time().second()));
    return utc.toString(Qt::ISODate);
}

QDateTime parseDateTime(const QString& text)
{
    // A text with no "Z" or offset is read as local time, then shifted to UTC below.
    const QDateTime time = QDateTime::fromString(text, Qt::ISODate);
    return time.isValid() ? time.toUTC() : QDateTime();
}
