#include "server/api/admin_handler.h"
#include "server/api/api_job.h"
#include "server/api/api_router.h"

#include "server/app/application.h"
#include "server/accounts/group_names.h"
#include "server/http/response_factories.h"

namespace {
// Judged on the stored record as it is now: a removed user, a disabled one or one moved out
// of the administrators group loses the right at once, whatever its session says.
bool isActiveAdministrator(Application* app, const QString& username)
{
    if (!app)
        return false;
    const UserRecord user = app->accounts().findUser(username);
    return !user.username.isEmpty() && user.enabled && isAdminGroup(user.group);
}
QString storedName(const AuthSession& session)
{
    return session.accountName.isEmpty() ? session.username : session.accountName;
}
} // namespace

bool ApiRouter::requireSession(Application* app, const HttpRequest& request, AuthSession* session,
                               HttpResponse* error)
{
    return requireSessionToken(app, request.bearerToken(), session, error);
}

bool ApiRouter::requireSessionToken(Application* app, const QString& token, AuthSession* session, HttpResponse* error)
{
    AuthSession found;
    // authenticate also refuses a session whose user is gone or disabled, and names the
    // stored record it belongs to.
    const bool live = app && !token.isEmpty() && app->accounts().authenticate(token, &found)
                      && !found.accountName.isEmpty();
    if (!live) {
        if (error)
            *error = unauthorizedResponse();
        return false;
    }
    // username stays as typed at login for the answers that echo it; paths and rights go
    // by accountName, the stored record's spelling.
    if (session)
        *session = found;
    return true;
}

bool ApiRouter::requireAdmin(Application* app, const AuthSession& session, HttpResponse* error)
{
    if (isActiveAdministrator(app, storedName(session)))
        return true;
    if (error)
        *error = forbiddenResponse();
    return false;
}

ApiJobContext makeJobContext(Application* app, const AuthSession& session)
{
    ApiJobContext context;
    context.application = app;
    context.username = storedName(session);
    context.isAdmin = isActiveAdministrator(app, context.username);
    return context;
}
