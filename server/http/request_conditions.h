#pragma once
#include "server/http/http_request.h"

#include <QString>

// The conditional headers of a request, weighed against what the server would say of the item
// now. The server gives no entity tags, so no tag a client sends can match: "If-Match" holds
// only as "*" on an existing item, "If-None-Match" fails only as "*" on one, and an "If-Range"
// holding a tag never matches. Dates are compared with the whole second "Last-Modified" carries.

// What the server knows of the item a request names.
struct ConditionSubject {
    bool exists = false;
    qint64 modifiedSecs = -1; // what "Last-Modified" would carry; -1 when the item has no date
};

enum class ConditionOutcome { Proceed, NotModified, PreconditionFailed };

// "If-Match", else "If-Unmodified-Since"; then "If-None-Match", else "If-Modified-Since" (GET
// and HEAD only), in the order of RFC 9110 section 13.2.2. What fails is 412, except that GET
// and HEAD whose only failure is "If-None-Match" or "If-Modified-Since" is 304. A date that
// cannot be read is ignored, as the RFC asks.
ConditionOutcome weighConditions(const HttpRequest& request, const ConditionSubject& subject);

// Whether the request's "Range" may be served: true without "If-Range", else only when it names
// exactly the "Last-Modified" date the item has now. A resumed download of a file replaced
// meanwhile then gets the whole new file instead of a tail spliced onto an old head.
bool rangeConditionHolds(const HttpRequest& request, qint64 modifiedSecs);

// Whether the request carries any of the headers above: its answer depends on more than the file.
bool hasConditionHeaders(const HttpRequest& request);

// An HTTP date in any of the three forms a recipient must read (IMF-fixdate, RFC 850, asctime).
bool parseHttpDate(const QString& text, qint64* secondsSinceEpoch);
