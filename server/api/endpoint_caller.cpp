/*
 * Turns a session token into the ApiJobContext a storage endpoint acts under; the request form
 * only extracts the bearer token and delegates.
 */
#include "server/api/endpoint_caller.h"

#include "server/api/api_router.h"

bool sessionCaller(Application* app, const HttpRequest& request, ApiJobContext* caller, HttpResponse* denied)
{
    return sessionTokenCaller(app, request.bearerToken(), caller, denied);
}

bool sessionTokenCaller(Application* app, const QString& token, ApiJobContext* caller, HttpResponse* denied)
{
    AuthSession session;
    // On failure `caller` is left as it was.
    if (!ApiRouter::requireSessionToken(app, token, &session, denied))
        return false;
    *caller = makeJobContext(app, session);
    return true;
}
