#pragma once
#include "server/http/http_request.h"
#include "server/http/http_response.h"

#include <QJsonObject>

class Application;

// Shares, users, groups and stray Windows accounts. Every handler runs on the Qt thread inside
// the request; bodies other than GET's must be JSON objects ("invalid_json" otherwise).
namespace ApiRouter {

HttpResponse handleShares(Application* app, const HttpRequest& request);
HttpResponse handleSharesBrowse(Application* app, const HttpRequest& request);
HttpResponse handleUsers(Application* app, const HttpRequest& request);
HttpResponse handleGroups(Application* app, const HttpRequest& request);
HttpResponse handleWindowsOrphans(Application* app, const HttpRequest& request);

// Hands the share list to SMB (republished when running), then WebDAV.
void applyShareChanges(Application* app);
// The user is the only enabled administrator left.
bool isLastAdministrator(Application* app, const QString& name);
// {"groups": [...], "ok": true, "users": [...]}: marked Windows accounts the store does not know.
QJsonObject windowsOrphansJson(Application* app);

} // namespace ApiRouter
