#pragma once
#include "server/http/http_request.h"
#include "server/http/http_response.h"

class Application;

// The settings page: the configuration (/api/settings) and the host folder picker
// (/api/settings/browse). Both run on the Qt thread inside the request.
namespace ApiRouter {

HttpResponse handleSettings(Application* app, const HttpRequest& request);
HttpResponse handleSettingsBrowse(Application* app, const HttpRequest& request);

// 400 {"error": message, "ok": false}.
HttpResponse browseError(const QString& message);

// Restarts the HTTPS listeners 200 ms after a settings change, once the answer is on its way.
void reloadHttpsLater(Application* app);

} // namespace ApiRouter
