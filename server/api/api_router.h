#pragma once
#include "server/accounts/account_records.h"
#include "server/http/http_request.h"
#include "server/http/http_response.h"

#include <QJsonObject>

class Application;

// The REST layer: one ordered route table from "/api/" paths to handlers, and the guards
// every handler applies before it reads a parameter. No state of its own; everything runs
// on the Qt thread, and a handler that needs a pool hands over a job made of values only.
namespace ApiRouter {

// Picks the handler by method and path; paths compare exactly and case-sensitively.
HttpResponse route(Application* app, const HttpRequest& request);

// Whether the route a request's head reaches turns away a caller without a session (the
// preflight and unknown paths do not).
bool needsSession(const HttpRequest& head);

// True when the request's bearer token names a live session of an existing, enabled user.
// The session comes back with `username` set to the user's stored record name, so that
// nothing downstream builds a path from the spelling typed at login. On false, `error`
// (when given) becomes the 401 answer.
bool requireSession(Application* app, const HttpRequest& request, AuthSession* session,
                    HttpResponse* error = nullptr);
// The same for a token kept from a request's head, asked again before its body is put in place.
bool requireSessionToken(Application* app, const QString& token, AuthSession* session, HttpResponse* error = nullptr);

// True when the session's user is, by the current user record, an enabled member of the
// administrators group. On false, `error` (when given) becomes the 403 answer.
bool requireAdmin(Application* app, const AuthSession& session, HttpResponse* error = nullptr);

// Authentication, TV pairing and terminals.
HttpResponse handleHealth(Application* app, const HttpRequest& request);
HttpResponse handleLogin(Application* app, const HttpRequest& request);
HttpResponse handleLogout(Application* app, const HttpRequest& request);
HttpResponse handleMe(Application* app, const HttpRequest& request);
HttpResponse handleTvPairStart(Application* app, const HttpRequest& request);
HttpResponse handleTvPairStatus(Application* app, const HttpRequest& request);
HttpResponse handleTvPairComplete(Application* app, const HttpRequest& request);
HttpResponse handleTerminals(Application* app, const HttpRequest& request);
HttpResponse handleTerminalAction(Application* app, const HttpRequest& request, const QString& terminalId);

// The home page's numbers: server name, storage, active devices, services and sync savings.
HttpResponse handleDashboard(Application* app, const HttpRequest& request);

// Service control: any method but POST lists the services; POST switches them (deferred).
HttpResponse handleServicesList(Application* app, const HttpRequest& request);
HttpResponse handleServicesControl(Application* app, const HttpRequest& request);
// The control request's answer; runs on the Qt thread only.
HttpResponse runServiceAction(Application* app, const QJsonObject& body);

// The user-defined static sites: GET lists them (session), PUT replaces the list and POST
// starts or stops them (administrator). Runs on the Qt thread.
HttpResponse handleHttpSites(Application* app, const HttpRequest& request);
QJsonObject httpSitesJson(Application* app);

} // namespace ApiRouter
