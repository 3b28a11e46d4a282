#pragma once
#include <QJsonObject>
#include <QString>

// One user-defined static site as `httpSites` in the configuration lists it.
struct HttpSiteConfig {
    QString id;   // a letter, then at most 31 letters, digits, "_" or "-"
    QString name; // the id when empty
    bool enabled = true;
    quint16 port = 8080;
    QString root;    // relative to the storage root where possible, "/" separators
    QString rootAbs; // computed: absolute and cleaned; never stored
    QString index = QStringLiteral("index.html");
    QString tls = QStringLiteral("inherit"); // "inherit" or "off"
    bool listDirectories = true;
    QString bindAddress; // empty: the configuration's bindAddress

    // Parses and checks one element; on failure `error` holds "invalid_id", "invalid_port",
    // "root_required", "unsafe_root", "root_outside_storage", "invalid_index" or "invalid_tls".
    static bool fromJson(const QJsonObject& object, HttpSiteConfig* config, QString* error);
    // The folder must lie strictly inside the storage root, also where links lead, and follow
    // the rules of share folders (ShareStore::folderProblem): the trash, the data directory
    // and users' homes and backups are "unsafe_root".
    static bool validateRoot(const QString& text, QString* rootAbs, QString* root, QString* error);
    // The stored form; `bindAddress` is written only when set.
    QJsonObject toJson() const;
};
