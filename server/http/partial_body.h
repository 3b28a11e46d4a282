#pragma once
#include "server/http/http_request.h"

// A write whose body says it is one part of the file ("Content-Range", as curl's upload resume
// sends it). Nothing here applies a part in place, and taking the part for the whole would
// lose the rest of the file, so every road that writes a body as a file's content (WebDAV's
// PUT, the file API's upload, streamed or in memory) refuses such a request whole with 400
// from its head and changes nothing (RFC 9110 section 14.4).
bool carriesPartialBody(const HttpRequest& head);
