/*
 * Builds JSON failure answers, guards administrator requests and runs a job's work on the Qt
 * thread. The guards fill in the answer themselves, so a caller that gets false has only to send
 * it. The hop queues the work on the application object and waits on shared state, looking
 * regularly whether the service is stopping.
 */
#include "server/api/admin_handler.h"

#include "common/atomic_file.h"
#include "server/api/api_body.h"
#include "server/api/api_router.h"
#include "server/app/application.h"
#include "server/http/response_factories.h"

#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QWaitCondition>

#include <memory>

namespace {
// How often a waiting job looks whether the service began to stop.
constexpr unsigned long kStopCheckMs = 200;

// `done` is read and written under the mutex, and it, not the wake-up, tells that the work ran: a
// wake sent before the wait begins loses nothing.
struct AppThreadCall {
    QMutex mutex;
    QWaitCondition ran;
    bool done = false;
};
} // namespace

HttpResponse methodNotAllowedResponse() { return jsonFailure(405, QStringLiteral("method_not_allowed")); }

HttpResponse forbiddenResponse() { return jsonFailure(403, QStringLiteral("forbidden")); }

HttpResponse jsonFailure(int status, const QString& code, const QString& message)
{
    QJsonObject object{{QStringLiteral("ok"), false}, {QStringLiteral("error"), code}};
    if (!message.isEmpty())
        object.insert(QStringLiteral("message"), message);
    return jsonResponse(status, object);
}

HttpResponse changeFailure(const QString& error)
{
    return isSaveFailure(error) ? jsonFailure(500, QStringLiteral("save_failed"), error) : jsonFailure(400, error);
}

bool requireAdminSession(Application* app, const HttpRequest& request, AuthSession* session, HttpResponse* denied)
{
    AuthSession found;
    // The second guard judges the session the first one found, and the caller's `session` stays
    // untouched unless both pass.
    if (!ApiRouter::requireSession(app, request, &found, denied) || !ApiRouter::requireAdmin(app, found, denied))
        return false;
    if (session)
        *session = found;
    return true;
}

bool readListOrAdminBody(Application* app, const HttpRequest& request, const std::function<QJsonArray()>& list,
                         QJsonObject* body, HttpResponse* reply)
{
    AuthSession session;
    if (!ApiRouter::requireSession(app, request, &session, reply))
        return false;
    if (request.method == QLatin1String("GET")) {
        *reply = jsonResponse(200, QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("items"), list()}});
        // False here means answered, not refused: the list is already in `reply`.
        return false;
    }
    if (!ApiRouter::requireAdmin(app, session, reply))
        return false;
    if (!parseJsonObjectBody(request.body, body)) {
        *reply = jsonFailure(400, QStringLiteral("invalid_json"));
        return false;
    }
    return true;
}

bool runOnAppThread(Application* app, std::function<void()> work)
{
    if (!app || app->isStopping())
        return false;
    // Queueing from this thread and then waiting would block the very thread that has to run the
    // work.
    if (QThread::currentThread() == app->thread()) {
        work();
        return true;
    }
    // The call and the waiting job share the state: a job that gave up leaves it to the call.
    auto call = std::make_shared<AppThreadCall>();
    // The queued call may still run after the wait gave up, so whatever `work` refers to must
    // outlive the caller.
    const bool queued = QMetaObject::invokeMethod(
        app,
        [call, work = std::move(work)] {
            // Runs outside the mutex, so the waiting job can keep looking for a stop meanwhile.
            work();
            QMutexLocker lock(&call->mutex);
            call->done = true;
            call->ran.wakeAll();
        },
        Qt::QueuedConnection);
    if (!queued)
        return false;
    QMutexLocker lock(&call->mutex);
    while (!call->done) {
        if (app->isStopping())
            return false;
        call->ran.wait(&call->mutex, kStopCheckMs);
    }
    return true;
}
