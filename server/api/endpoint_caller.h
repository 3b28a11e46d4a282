#pragma once
#include "server/api/api_job.h"
#include "server/http/http_request.h"
#include "server/http/http_response.h"

// The session guard as the storage endpoints apply it: on success the acting user and the
// admin flag, resolved here on the Qt thread; otherwise `denied` holds the 401 answer.
bool sessionCaller(Application* app, const HttpRequest& request, ApiJobContext* caller, HttpResponse* denied);
// The same for a token kept from a request's head; callable on any thread.
bool sessionTokenCaller(Application* app, const QString& token, ApiJobContext* caller, HttpResponse* denied);
