#include "server/api/endpoint_caller.h"

#include "server/api/api_router.h"

bool sessionCaller(Application* app, const HttpRequest& request, ApiJobContext* caller, HttpResponse* denied)
{
    AuthSession session;
    if (!ApiRouter::requireSession(app, request, &session, denied))
        return false;
    *caller = makeJobContext(app, session);
    return true;
}
