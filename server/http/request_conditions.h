#pragma once
#include "server/http/http_request.h"

#include <QString>

// The conditional headers of a request, weighed against what the server would say of the item
// now. A file's answer carries a strong entity tag made of its version (inode, size,
// modification and change times to the nanosecond) beside "Last-Modified" in whole seconds;
// a folder has no tag. "If-Match" holds as "*" on an existing item or with a tag the item has
// (strong comparison), "If-None-Match" fails as "*" on one or with a tag it has (weak
// comparison). An "If-Range" holds with the item's own strong tag, or with a date only where a
// date can tell one version from another (rangeConditionHolds).

// What the server knows of the item a request names.
struct ConditionSubject {
    bool exists = false;
    qint64 modifiedSecs = -1; // what "Last-Modified" would carry; -1 when the item has no date
    QString entityTag;        // what "ETag" would carry, quotes included; empty when none
    qint64 changedSecs = -1;  // the second of the item's last change of any kind (ctime)
};

enum class ConditionOutcome { Proceed, NotModified, PreconditionFailed };

// "If-Match", else "If-Unmodified-Since"; then "If-None-Match", else "If-Modified-Since" (GET
// and HEAD only), in the order of RFC 9110 section 13.2.2. What fails is 412, except that GET
// and HEAD whose only failure is "If-None-Match" or "If-Modified-Since" is 304. A date that
// cannot be read is ignored, as the RFC asks.
ConditionOutcome weighConditions(const HttpRequest& request, const ConditionSubject& subject);

// Whether the request's "Range" may be served: true without "If-Range"; with a tag only when it
// is the item's strong tag; with a date only when it is exactly the "Last-Modified" date and the
// item has not changed since the second before it (its change time is earlier). A file replaced
// with its old modification time kept (cp -p, rsync -t, SMB clients) has a new change time, and
// so has one changed twice within the date's second, so neither resumes from a date: the client
// gets the whole file instead of a tail spliced onto an old head.
bool rangeConditionHolds(const HttpRequest& request, const ConditionSubject& subject);

// The strong entity tag of a file version text (file_version.h): the text in double quotes.
QString entityTagOf(const QString& versionText);

// Whether the request carries any of the headers above: its answer depends on more than the file.
bool hasConditionHeaders(const HttpRequest& request);

// An HTTP date in any of the three forms a recipient must read (IMF-fixdate, RFC 850, asctime).
bool parseHttpDate(const QString& text, qint64* secondsSinceEpoch);
