#pragma once
#include "server/http/http_request.h"
#include "server/http/http_response.h"

class Application;

namespace ApiRouter {

// "/api/photos" and every path below it, for the session's user: index status, timeline and
// backup index of a device, scene and person items, avatars, collections, person names,
// capture times and reindexing. Scope-wide reads run as jobs on the global pool.
HttpResponse handlePhotos(Application* app, const HttpRequest& request);

} // namespace ApiRouter
