#pragma once
#include "server/accounts/account_records.h"
#include "server/http/http_request.h"
#include "server/http/http_response.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <functional>

class Application;

// What every administration handler shares: its guards, its failure answers and the hop from a
// pool job back to the Qt thread. Bodies are read with jsonObjectBody (api_body.h), where a
// body that is not an object counts as an empty one.

// 405 {"error":"method_not_allowed","ok":false}.
HttpResponse methodNotAllowedResponse();
// 403 {"error":"forbidden","ok":false}, the administrator guard's answer.
HttpResponse forbiddenResponse();
// {"error":code,"ok":false} with the status, and "message" for a person to read when given.
HttpResponse jsonFailure(int status, const QString& code, const QString& message = QString());
// A change that failed: a refusal by its rules is 400 {"error":text,"ok":false}; one whose file
// could not be saved (isSaveFailure) is 500 {"error":"save_failed","message":text,"ok":false}.
HttpResponse changeFailure(const QString& error);

// The session guard, then the administrator guard. On false `denied` holds the 401 or 403 answer.
bool requireAdminSession(Application* app, const HttpRequest& request, AuthSession* session, HttpResponse* denied);

// The front of a list resource: any signed-in user reads it with GET, answered with
// {"items":list(),"ok":true}; every other method needs an administrator and a JSON object
// body (400 "invalid_json" otherwise). True when the caller goes on with `body`; on false
// `reply` holds the answer.
bool readListOrAdminBody(Application* app, const HttpRequest& request, const std::function<QJsonArray()>& list,
                         QJsonObject* body, HttpResponse* reply);

// For a deferred job on a pool thread: runs `work` on the Qt thread, where the services live,
// and waits until it has run. False when it did not run because the service is stopping (the
// wait ends then rather than hold up the shutdown). On the Qt thread itself `work` runs at once.
bool runOnAppThread(Application* app, std::function<void()> work);
