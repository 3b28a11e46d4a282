#pragma once
// The WebDAV fixture with a custom site beside it, served from a folder of its storage root.
#include "server/sharing/custom_http_site.h"

#include "webdav_fixture.h"

namespace davtest {

class SiteFixture : public WebDavFixture {
protected:
    // A running site on a free loopback port over a folder with one page.
    void startSite(CustomHttpSite& site)
    {
        QDir().mkpath(path("www/site"));
        write("www/site/index.html", "<h1>site</h1>");
        HttpSiteConfig config;
        config.id = QStringLiteral("site");
        config.port = freeTcpPort();
        config.root = QStringLiteral("www/site");
        config.rootAbs = path("www/site");
        config.bindAddress = QStringLiteral("127.0.0.1");
        site.configure(config, false, QSslConfiguration());
        ASSERT_TRUE(site.start()) << site.message().toStdString();
    }
};

} // namespace davtest
