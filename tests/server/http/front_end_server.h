#pragma once
// An HttpServer over a temporary folder: its data directory, and a web root that holds the
// front end's page for a normal client to ask for.
#include "common/paths.h"
#include "server/http/http_server.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include "server/http/http_test_support.h"

namespace httptest {

// Points the paths the server reads into `dir`: data in "data", the web root in "web".
inline bool initFrontEndPaths(const QTemporaryDir& dir)
{
    const QString web = dir.filePath("web");
    QDir().mkpath(web + "/web/dashboard");
    if (!writeFileBytes(web + "/web/dashboard/index.html", "<html>front end</html>"))
        return false;
    initPaths(dir.filePath("data"), web);
    return true;
}

// A stylesheet of `bytes` in the web root of `dir` (after initFrontEndPaths), at
// /web/assets/style.css; its path, empty when it could not be written.
inline QString writeStylesheet(const QTemporaryDir& dir, int bytes)
{
    const QString style = dir.filePath("web/web/assets/style.css");
    QDir().mkpath(QFileInfo(style).path());
    return writeFileBytes(style, QByteArray(bytes, 's')) ? style : QString();
}

// Starts `server` with its main port from the system and its LAN port on a free one, tried
// again while another program takes that port first. False when a start fails outright;
// the caller checks server.lanPort().
inline bool startWithLanPort(HttpServer& server, const QString& address, bool https,
                             const QSslConfiguration& tls = QSslConfiguration())
{
    for (int attempt = 0; attempt < 5 && server.lanPort() == 0; ++attempt) {
        if (!server.start(address, 0, https, tls, freeTcpPort()))
            return false;
    }
    return true;
}

} // namespace httptest
