#pragma once
#include "server/http/file_response.h"
#include "server/http/http_request.h"
#include "server/http/http_response.h"
#include "server/http/small_file_cache.h"
#include "server/http/static_site_config.h"

#include <memory>

// Serves a folder over HTTP: safe path mapping, files by reference with ranges, content types,
// index files, optional listings and, for the built-in front end, the entry redirects.
// Stateless apart from its settings and a memory of small files it checks on every use.
class StaticFileServer : public StaticSiteConfig {
public:
    StaticFileServer() = default;
    explicit StaticFileServer(const QString& rootFolder) : StaticSiteConfig(rootFolder) {}
    explicit StaticFileServer(const StaticSiteConfig& config) : StaticSiteConfig(config) {}

    HttpResponse handle(const HttpRequest& request) const;
    HttpResponse serve(const HttpRequest& request, const QString& urlPath) const;

    static QString mimeTypeFor(const QString& filePath);
    HttpResponse directoryListing(const QString& rootFolder, const QString& urlPath, const QString& folder) const;
    static QString entryHref(const QString& urlPath, const QString& name, bool isFolder);
    static HttpResponse redirect(const HttpRequest& request, const QString& location, int status);
    static bool wantsDownload(const HttpRequest& request);

private:
    HttpResponse serveFolder(const HttpRequest& request, const QString& urlPath, const QString& folder,
                             const QString& cleanRoot) const;
    HttpResponse serveFile(const HttpRequest& request, const QString& filePath) const;
    HttpResponse fileAnswer(const HttpRequest& request, const QString& filePath, const QString& type, bool attachment,
                            bool noCache) const;
    bool fillFromCache(HttpResponse& response, const SmallFileCache::Identity& identity, bool* kept) const;

    // Shared by copies; 256 KiB a file, 16 MiB in all.
    std::shared_ptr<SmallFileCache> smallFiles_ = std::make_shared<SmallFileCache>(262144, 16777216);
};

QString htmlEscape(const QString& text);
QString formatSize(qint64 bytes);
