/*
 * Lists the server's services and carries out start, stop and autostart requests for them. The
 * list is answered straight from the request, while a control request is only checked and unpacked
 * there and then continues as a deferred job. That job does the slow waiting first and then queues
 * the change onto the application thread, where runServiceAction does the work and its answer
 * travels back through a shared slot. Within runServiceAction an autostart flag is handled before
 * the action, and a failure there ends the request with the action not run.
 */
#include "server/api/api_router.h"

#include "server/api/admin_handler.h"
#include "server/api/api_body.h"
#include "server/app/application.h"
#include "common/atomic_file.h"
#include "common/config.h"
#include "server/http/response_factories.h"
#include "server/sharing/smb_lanman.h"

#include <memory>

namespace {
const QString kApi = QStringLiteral("api");

// What the control job keeps of the request: values only.
struct ServicesControlCapture {
    Application* app = nullptr;
    // Kept whole because runServiceAction reads "id", "action" and "autostart" from it again; the
    // two strings below only decide whether the job has to wait first.
    QJsonObject body;
    QString action;
    QString id;
};

HttpResponse serviceControlFailed()
{
    return textResponse(500, QStringLiteral("service_control_failed"), QStringLiteral("text/plain; charset=utf-8"));
}

// Queued onto the Qt thread by the control job; stores its answer in the job's slot.
struct ServiceActionOnAppThread {
    Application* app;
    QJsonObject body;
    // Shared by the job and the queued call, so the response lives until the last of them lets go
    // of it.
    std::shared_ptr<HttpResponse> slot;

    void operator()() const { *slot = ApiRouter::runServiceAction(app, body); }
};

HttpResponse servicesControlProducer(const ServicesControlCapture& capture)
{
    // The wait for the Windows server service (up to 15 s) blocks this job, not the Qt thread;
    // a later SMB start reports its own failure.
    if (capture.action == QLatin1String("start_all") ||
        (capture.id == QLatin1String("smb") && capture.action == QLatin1String("start")))
        ensureLanmanServer();
    // Filled with the 500 answer beforehand, and read only after runOnAppThread has reported
    // success.
    auto slot = std::make_shared<HttpResponse>(serviceControlFailed());
    if (!runOnAppThread(capture.app, ServiceActionOnAppThread{capture.app, capture.body, slot}))
        return serviceControlFailed();
    return *slot;
}

HttpResponse withItems(Application* app, int status, QJsonObject object)
{
    // The status is taken at this moment, so a caller must make its change first for the list to
    // show it.
    object.insert(QStringLiteral("items"), app->serviceManager().statusList());
    return jsonResponse(status, object);
}

HttpResponse apiIsControlPlane(Application* app, const QString& message)
{
    return withItems(app, 400,
                     QJsonObject{{QStringLiteral("ok"), false},
                                 {QStringLiteral("error"), QStringLiteral("api_is_control_plane")},
                                 {QStringLiteral("message"), message}});
}

void restartApiWhenDown(Application* app)
{
    // An API that is already listening is left alone, so "start" and "start_all" do not act as a
    // restart for it.
    if (!app->isApiListening())
        app->restartApi();
}
} // namespace

HttpResponse ApiRouter::handleServicesList(Application* app, const HttpRequest& request)
{
    HttpResponse denied;
    if (!requireSession(app, request, nullptr, &denied))
        return denied;
    return withItems(app, 200, QJsonObject{{QStringLiteral("ok"), true}});
}

HttpResponse ApiRouter::handleServicesControl(Application* app, const HttpRequest& request)
{
    HttpResponse denied;
    if (!requireAdminSession(app, request, nullptr, &denied))
        return denied;
    ServicesControlCapture capture;
    capture.app = app;
    capture.body = jsonObjectBody(request.body);
    capture.action = jsonText(capture.body, QStringLiteral("action"));
    capture.id = jsonText(capture.body, QStringLiteral("id"));
    // The capture is copied into the lambda, because the job can run after this function and its
    // locals are gone.
    return deferredResponse([capture] { return servicesControlProducer(capture); });
}

HttpResponse ApiRouter::runServiceAction(Application* app, const QJsonObject& body)
{
    ServiceManager& services = app->serviceManager();
    const QString id = jsonText(body, QStringLiteral("id"));
    const QString action = jsonText(body, QStringLiteral("action"));

    // A body may carry both a flag and an action: {"id":"smb","autostart":true} stores the flag
    // and answers, while adding "action":"start" stores the flag and then goes on to the start
    // below.
    if (body.contains(QStringLiteral("autostart"))) {
        // A value that is not a JSON boolean reads as false, so for the API it is refused like a
        // plain false.
        const bool flag = body.value(QStringLiteral("autostart")).toBool(false);
        if (id.isEmpty())
            return jsonError(QStringLiteral("missing_id"));
        if (id == kApi && !flag)
            return apiIsControlPlane(app, QStringLiteral("HTTP API 随系统服务启动，无法关闭自启动。"));
        QString saveError;
        if (!services.setAutostart(id, flag, &saveError)) {
            if (isSaveFailure(saveError))
                return withItems(app, 500,
                                 QJsonObject{{QStringLiteral("ok"), false},
                                             {QStringLiteral("error"), QStringLiteral("save_failed")},
                                             {QStringLiteral("message"), saveError}});
            return withItems(app, 400,
                             QJsonObject{{QStringLiteral("ok"), false},
                                         {QStringLiteral("error"), QStringLiteral("unknown_service")}});
        }
        // The reply reads the flag back from the configuration instead of echoing the request.
        if (action.isEmpty())
            return withItems(app, 200,
                             QJsonObject{{QStringLiteral("ok"), true},
                                         {QStringLiteral("id"), id},
                                         {QStringLiteral("autostart"), Config::autostartEnabled(Config::root(), id)}});
    }

    // Both "all" actions are tested before the id, so an id sent along with them has no effect,
    // not even "api".
    if (action == QLatin1String("start_all")) {
        services.startAll();
        app->photos().setEnabled(true);
        app->media().setEnabled(true);
        restartApiWhenDown(app);
        return withItems(app, 200, QJsonObject{{QStringLiteral("ok"), true}});
    }
    if (action == QLatin1String("stop_all")) {
        services.stopAll();
        app->photos().setEnabled(false);
        app->media().setEnabled(false);
        return withItems(app, 200, QJsonObject{{QStringLiteral("ok"), true}});
    }
    if (id == kApi) {
        if (action == QLatin1String("stop") || action == QLatin1String("pause"))
            return apiIsControlPlane(app, QStringLiteral("HTTP API 随系统服务运行，无法单独停止。请停止 KOVA 系统服务。"));
        if (action == QLatin1String("start")) {
            services.control(kApi, action);
            restartApiWhenDown(app);
        }
        return withItems(app, 200, QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("id"), kApi}});
    }
    // The registry's own verdict, failures included, goes out with status 200.
    const QJsonObject reply = services.control(id, action);
    // The switch follows what the manager reports after the call, not the action asked for, so a
    // start that did not take leaves photos or media disabled.
    if (id == QLatin1String("photos"))
        app->photos().setEnabled(services.isRunning(id));
    else if (id == QLatin1String("media"))
        app->media().setEnabled(services.isRunning(id));
    return jsonResponse(200, reply);
}
