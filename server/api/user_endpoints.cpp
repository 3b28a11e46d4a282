#include "server/api/sharing_endpoints.h"

#include "common/caller_key.h"
#include "server/accounts/group_names.h"
#include "server/accounts/name_characters.h"
#include "server/api/admin_handler.h"
#include "server/api/api_body.h"
#include "server/api/api_router.h"
#include "server/app/application.h"
#include "server/http/response_factories.h"
#include "server/sharing/account_reconciliation.h"
#include "server/sharing/windows_accounts.h"

#include <QJsonArray>

#include <cmath>

namespace {
const QString kUsername = QStringLiteral("username");
const QString kPassword = QStringLiteral("password");
const QString kGroup = QStringLiteral("group");
const QString kEnabled = QStringLiteral("enabled");
const QString kQuota = QStringLiteral("quotaBytes");

QString tr8(const char* text) { return QString::fromUtf8(text); }

HttpResponse failure(const QString& error) { return changeFailure(error); }

bool sameName(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

int enabledAdministrators(Application* app)
{
    int count = 0;
    for (const UserRecord& user : app->accounts().users())
        count += user.enabled && isAdminGroup(user.group) ? 1 : 0;
    return count;
}

qint64 quotaOf(const QJsonObject& body)
{
    const QJsonValue value = body.value(kQuota);
    return value.isDouble() ? qint64(std::trunc(value.toDouble())) : -1;
}

HttpResponse mirrorWarning(const QString& warning)
{
    return jsonResponse(200, QJsonObject{{QStringLiteral("ok"), true},
                                         {QStringLiteral("smbReady"), false},
                                         {QStringLiteral("warning"), warning}});
}

// SMB serves the member now: his account is ready (`account`, with `why` from smbAccountReady,
// which tries a refused password again) and SMB would serve his home (`homeProblem`, from the SMB
// service, asked after the account); `why` says why not, where that is known.
bool smbServesMember(bool account, const QString& homeProblem, QString* why)
{
    if (why->isEmpty())
        *why = homeProblem;
    return account && homeProblem.isEmpty();
}

// What SMB makes of the account now; why it cannot serve it, where that is known, and what
// else the mirror could not do (`warning`).
HttpResponse readyAnswer(Application* app, const QString& name, const QString& warning = QString())
{
    QString why;
    const bool account = smbAccountReady(name, &why);
    const QString homeProblem = app->serviceManager().smb().memberHomeProblem(name, app->accounts().findUser(name).group);
    const bool smbReady = smbServesMember(account, homeProblem, &why);
    QJsonObject answer{{QStringLiteral("ok"), true}, {QStringLiteral("smbReady"), smbReady}, {kUsername, name}};
    QStringList warnings;
    for (const QString& text : {warning, why}) {
        if (!text.isEmpty())
            warnings.append(text);
    }
    if (!warnings.isEmpty())
        answer.insert(QStringLiteral("warning"), warnings.join(QStringLiteral(" · ")));
    return jsonResponse(200, answer);
}

// `homeProblems`: what the SMB service said of each member's home, on the Qt thread.
QJsonArray userList(const QVector<UserRecord>& users, const QHash<QString, QString>& homeProblems)
{
    QJsonArray items;
    for (const UserRecord& user : users) {
        QString why;
        const bool account = smbAccountReady(user.username, &why);
        QJsonObject item{{kEnabled, user.enabled},
                         {kGroup, user.group},
                         {kQuota, double(user.quotaBytes)},
                         {QStringLiteral("smbReady"), smbServesMember(account, homeProblems.value(user.username), &why)},
                         {kUsername, user.username}};
        // The row says why SMB does not serve the member, where that is known.
        if (!why.isEmpty())
            item.insert(QStringLiteral("smbWarning"), why);
        items.append(item);
    }
    return items;
}

bool isOwnPasswordChange(const AuthSession& session, const HttpRequest& request, const QJsonObject& body)
{
    return request.method == QLatin1String("PATCH") && sameName(jsonText(body, kUsername).trimmed(), session.accountName) &&
           body.contains(kPassword) && body.contains(QStringLiteral("currentPassword")) && !body.contains(kGroup) &&
           !body.contains(kEnabled) && !body.contains(kQuota);
}

HttpResponse changeOwnPassword(Application* app, const AuthSession& session, const HttpRequest& request,
                               const QJsonObject& body)
{
    const QString name = session.accountName;
    const QString password = jsonText(body, kPassword);
    if (password.isEmpty())
        return failure(tr8("密码不能为空"));
    // The current password is offered as at a sign-in, and counts in the same attempts: a session
    // (a TV's, a phone's) is no way to guess it around the sign-in throttle.
    qint64 retryAfter = 0;
    switch (app->accounts().checkSignIn(name, jsonText(body, QStringLiteral("currentPassword")), callerKey(request.clientAddress),
                                        QStringLiteral("API password change"), &retryAfter)) {
    case AuthService::SignIn::Throttled:
        return throttledResponse(retryAfter);
    case AuthService::SignIn::Refused:
        return failure(tr8("当前密码不正确"));
    case AuthService::SignIn::Accepted:
        break;
    }
    QString error;
    bool held = false;
    if (!holdWindowsPasswordChange(name, &held, &error))
        return failure(error);
    // The caller's other sessions end; the one that made the change goes on.
    if (!app->accounts().setPassword(name, password, &error, session.token)) {
        releaseWindowsPasswordChange(name, held);
        return failure(error);
    }
    if (!ensureWindowsUser(name, password, app->accounts().findUser(name).group, &error))
        return mirrorWarning(error);
    ApiRouter::applyShareChanges(app);
    return readyAnswer(app, name);
}

HttpResponse createUser(Application* app, const QJsonObject& body)
{
    const QString name = jsonText(body, kUsername).trimmed();
    // Judged as sent: trimming would quietly take a trailing U+0085 or tab away.
    if (!name.isEmpty() && hasUnwritableNameCharacter(jsonText(body, kUsername)))
        return failure(QString::fromLatin1(kUnwritableNameCode));
    const QString password = jsonText(body, kPassword);
    const QString group = normalizeGroupName(jsonText(body, kGroup, QStringLiteral("kova_users")));
    if (!app->accounts().hasGroup(group))
        return failure(tr8("群组不存在"));
    if (!isReservedAccountName(name) && windowsUserExists(name) && !isKovaOwnedWindowsUser(name))
        return failure(tr8("账户「%1」已被占用").arg(name));
    QString error;
    if (!app->accounts().createUser(name, password, group, quotaOf(body), &error))
        return failure(error);
    // Refused over SMB from the first moment, whatever the machine makes of the name.
    followMembersOverSmb(app->accounts());
    if (!ensureWindowsUser(name, password, group, &error))
        return mirrorWarning(error);
    ApiRouter::applyShareChanges(app);
    return readyAnswer(app, name);
}

HttpResponse changeUser(Application* app, const AuthSession& session, const QJsonObject& body)
{
    const QString name = jsonText(body, kUsername).trimmed();
    if (name.isEmpty())
        return failure(QStringLiteral("username_required"));
    if (body.contains(kEnabled) && !body.value(kEnabled).toBool(true)) {
        if (sameName(name, session.accountName))
            return failure(tr8("不能停用当前登录账号"));
        if (ApiRouter::isLastAdministrator(app, name))
            return failure(tr8("不能停用最后一个管理员"));
    }
    if (body.contains(kGroup)) {
        const QString group = normalizeGroupName(body.value(kGroup).toString());
        if (!app->accounts().hasGroup(group))
            return failure(tr8("群组不存在"));
        const UserRecord stored = app->accounts().findUser(name);
        if (stored.enabled && isAdminGroup(stored.group) && !isAdminGroup(group) && ApiRouter::isLastAdministrator(app, name))
            return failure(tr8("不能更改最后一个管理员的群组"));
    }
    QString error;
    const bool newPassword = body.contains(kPassword);
    bool held = false;
    if (newPassword && !holdWindowsPasswordChange(name, &held, &error))
        return failure(error);
    const QString keepToken = sameName(name, session.accountName) ? session.token : QString();
    if (!app->accounts().updateUser(name, body, &error, keepToken)) {
        if (newPassword)
            releaseWindowsPasswordChange(name, held);
        return failure(error);
    }
    const UserRecord user = app->accounts().findUser(name);
    QString warning;
    if (newPassword) {
        const bool mirrored = ensureWindowsUser(user.username, jsonText(body, kPassword), user.group, &error);
        // The mirror enables the account it sets a password on, also when SMB could not take
        // the password; a disabled user stays disabled.
        if (!user.enabled)
            setWindowsUserEnabled(user.username, false);
        if (!mirrored)
            return mirrorWarning(error);
    } else if (isKovaOwnedWindowsUser(name)) {
        if (body.contains(kGroup))
            moveWindowsUserToGroup(user.username, user.group, &warning);
        if (body.contains(kEnabled))
            setWindowsUserEnabled(user.username, user.enabled);
    }
    ApiRouter::applyShareChanges(app);
    return readyAnswer(app, name, warning);
}

HttpResponse deleteUser(Application* app, const AuthSession& session, const QJsonObject& body)
{
    const QString name = jsonText(body, kUsername).trimmed();
    if (name.isEmpty())
        return failure(QStringLiteral("username_required"));
    if (sameName(name, session.accountName))
        return failure(tr8("不能删除当前登录用户"));
    const UserRecord stored = app->accounts().findUser(name);
    if (!stored.username.isEmpty() && isAdminGroup(stored.group) && enabledAdministrators(app) <= 1)
        return failure(tr8("不能删除最后一个管理员"));
    QString error;
    if (!app->accounts().deleteUser(name, &error))
        return failure(error);
    // SMB lets the member go before his account goes: a household name without an account is
    // given a password nobody knows, which would stay in the password database after him.
    followMembersOverSmb(app->accounts());
    QString warning;
    deleteWindowsUser(name, &warning);
    ApiRouter::applyShareChanges(app);
    return jsonResponse(200, QJsonObject{{QStringLiteral("ok"), true}, {kUsername, name}, {QStringLiteral("warning"), warning}});
}
} // namespace

bool ApiRouter::isLastAdministrator(Application* app, const QString& name)
{
    const UserRecord user = app->accounts().findUser(name);
    if (user.username.isEmpty() || !user.enabled || !isAdminGroup(user.group))
        return false;
    return enabledAdministrators(app) < 2;
}

HttpResponse ApiRouter::handleUsers(Application* app, const HttpRequest& request)
{
    HttpResponse response;
    AuthSession session;
    if (!requireSession(app, request, &session, &response))
        return response;
    // What SMB makes of each member is asked of the machine off the request thread: other
    // members' requests never wait for a long list.
    if (request.method == QLatin1String("GET")) {
        const QVector<UserRecord> users = app->accounts().users();
        QHash<QString, QString> homeProblems;
        for (const UserRecord& user : users)
            homeProblems.insert(user.username, app->serviceManager().smb().memberHomeProblem(user.username, user.group));
        return deferredResponse([users, homeProblems] {
            return jsonResponse(200, QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("items"), userList(users, homeProblems)}});
        });
    }
    QJsonObject body;
    if (!parseJsonObjectBody(request.body, &body))
        return failure(QStringLiteral("invalid_json"));
    if (isOwnPasswordChange(session, request, body))
        return changeOwnPassword(app, session, request, body);
    if (!requireAdmin(app, session, &response))
        return response;
    if (request.method == QLatin1String("POST"))
        return createUser(app, body);
    if (request.method == QLatin1String("PATCH"))
        return changeUser(app, session, body);
    if (request.method == QLatin1String("DELETE"))
        return deleteUser(app, session, body);
    return methodNotAllowedResponse();
}
