#pragma once
#include <QString>

// Settings of one static file tree: the built-in web front end or a user-defined site.
struct StaticSiteConfig {
    StaticSiteConfig() = default;
    explicit StaticSiteConfig(const QString& rootFolder) : root(rootFolder) {}

    QString root;
    QString indexFile = QStringLiteral("index.html"); // empty also means "index.html"
    bool listDirectories = false; // HTML listing for a folder without index file
    bool appRoutes = true; // built-in front end: entry redirects, no trailing-slash redirect, no-cache pages
};
