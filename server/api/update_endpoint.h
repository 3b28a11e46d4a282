#pragma once
#include "server/http/http_request.h"
#include "server/http/http_response.h"

class Application;

// The update status for the desktop console: GET /api/update, POST /api/update/check (202),
// POST /api/update/apply. Local callers need no login, others an administrator session.
namespace ApiRouter {

HttpResponse handleUpdate(Application* app, const HttpRequest& request);

// True when the request may proceed; otherwise `response` holds the guard's answer.
bool checkUpdateAccess(bool trusted, Application* app, const HttpRequest& request, HttpResponse* response);

// Loopback (or no recorded peer) counts as local, except 127.0.0.2, the source of every
// connection the relay client opens: a relayed caller comes from the internet.
bool isTrustedUpdateCaller(const QHostAddress& peer);

} // namespace ApiRouter
