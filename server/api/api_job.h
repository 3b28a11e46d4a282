#pragma once
#include "server/accounts/account_records.h"

#include <QString>

class Application;

// What a deferred job may keep of the request that made it: plain values resolved on the
// Qt thread, never the request, the connection or the handler's locals. The job owns its
// copy and the job's parameters travel beside it, also by value.
struct ApiJobContext {
    Application* application = nullptr;
    QString username; // the stored record name of the acting user
    bool isAdmin = false;
};

// Resolves the admin flag from the current user record; call it on the Qt thread after the
// session guard has passed.
ApiJobContext makeJobContext(Application* app, const AuthSession& session);
