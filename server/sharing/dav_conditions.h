#pragma once
#include "server/http/http_request.h"
#include "server/http/http_response.h"

#include <QString>

// What WebDAV's "If" header (RFC 4918 section 10.4) says, given that this server holds no
// locks: no state token ever matches, and an entity tag matches when it is `currentTag`, the
// strong tag of the item the request names (empty for a folder, which has none). A list holds
// when each of its conditions is true ("Not" turning one round), and the header holds when one
// of its lists does.
enum class DavIfVerdict { Holds, Fails, Unreadable };
DavIfVerdict weighDavIf(const QString& value, const QString& currentTag = QString());

// Whether the request's conditions let its method go on for the item at `localPath` (empty for
// the DAV root, which always exists and has no date): "If" and the conditional headers of
// HTTP. False with the answer: 400 for an "If" that cannot be read, 304 for a GET or HEAD whose
// copy is current, else 412.
bool davConditionsHold(const HttpRequest& request, const QString& localPath, HttpResponse* refusal);

// The same without the HTTP headers, for GET and HEAD, whose file answer weighs those itself:
// weighed against `currentTag`, the tag of the file the answer opened.
bool davIfHolds(const HttpRequest& request, const QString& currentTag, HttpResponse* refusal);
