/*
 * Judges by the header's presence alone; its value is not parsed.
 */
#include "server/http/partial_body.h"

bool carriesPartialBody(const HttpRequest& head) { return head.headers.contains(QStringLiteral("content-range")); }
