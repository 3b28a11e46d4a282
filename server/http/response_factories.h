#pragma once
#include "server/http/http_response.h"

#include <QJsonObject>

// Ready-made answers. JSON is written compactly with the keys of every object in ascending order,
// so an error reads {"error":"not_found","ok":false}.
HttpResponse jsonResponse(int status, const QJsonObject& object);
HttpResponse jsonError(int status, const QString& code); // {"error":code,"ok":false}
HttpResponse jsonError(const QString& code);             // the same with 400
HttpResponse notFoundResponse();
// 503 with "Retry-After: 1": the request is fine, but what it needs is taken for a moment (the
// memory bodies share, a caller's places); `code` says which.
HttpResponse retryLaterResponse(const QString& code);
HttpResponse unauthorizedResponse();
// 429 "too_many_requests" with Retry-After: a throttled sign-in, or a password checked like one.
HttpResponse throttledResponse(qint64 retryAfterSeconds);
HttpResponse textResponse(int status, const QString& text, const QString& contentType);
HttpResponse rawResponse(int status, const QByteArray& bytes, const QString& contentType);
HttpResponse deferredResponse(std::function<HttpResponse()> job);
// Only the thumbnail route runs on the server's own pool, which serves the newest job first and
// skips one whose client has left before it starts (JobHandoff::Serving::NewestFirstWhileWanted).
// `turn` names the member whose jobs take turns with other members' there.
HttpResponse deferredServerPoolResponse(std::function<HttpResponse()> job, const QString& turn = QString());
// The answer to a head the parser did not take (an HttpParseResult but complete): 505
// {"error":"version_not_supported",...} for another major version, 411 "length_required" for a
// body without a length, else 400 "bad_request".
HttpResponse headRefusalResponse(int parseResult);
