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

// The desktop console's own call. Loopback (or no recorded peer) counts as local, except the
// relayed callers (127.0.0.2, 127.2.0.0/16): they come from the internet. Nor is a request a web
// page could make the console's, though a browser on the box sends it from loopback: one with an
// Origin, a Sec-Fetch-Site other than "none", or a body type a page sends without asking first
// (text/plain, a form).
bool isTrustedUpdateCaller(const HttpRequest& request);

} // namespace ApiRouter
