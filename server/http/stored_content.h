#pragma once
#include "server/http/http_response.h"

#include <QString>

// Answers that carry the bytes of a user's file (or something made from them, as a thumbnail)
// must never run script in the service's own origin: a stored SVG or HTML page would otherwise
// read the session of whoever opens it.

// The policy such answers carry: no script, no plugins, no frames; images, media and inline
// style only, as a preview needs them.
extern const char kStoredContentPolicy[];

// Whether a file of this content type can hold script when a browser shows it as a document
// (HTML, XHTML, XML, SVG, script itself).
bool typeHoldsScript(const QString& contentType);

// Adds the policy and "X-Content-Type-Options: nosniff". A type that can hold script also goes
// as an attachment, never shown inline. Returns the answer for chaining.
HttpResponse storedContent(HttpResponse response);
