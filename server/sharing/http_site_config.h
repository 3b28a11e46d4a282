#pragma once
#include <QJsonObject>
#include <QString>

// One user-defined static site as `httpSites` in the configuration lists it.
struct HttpSiteConfig {
    // Bounds of what a site is told: its id names it in logs, status lines and the list's
    // answers, its name is a label beside the shares', its index is one file name, and its
    // address is an IPv6 address with a zone at the most.
    static constexpr int kMaxIdLength = 32;
    static constexpr int kMaxNameLength = 80;
    static constexpr int kMaxIndexBytes = 255;
    static constexpr int kMaxBindAddressLength = 64;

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
    // "root_required", "unsafe_root", "root_outside_storage", "invalid_index", "invalid_tls" or
    // "invalid_bind_address". The name's bound is the saved list's (a longer stored one loads).
    static bool fromJson(const QJsonObject& object, HttpSiteConfig* config, QString* error);
    // The folder must lie strictly inside the storage root, also where links lead, and follow
    // the rules of share folders (ShareStore::folderProblem): the trash, the data directory
    // and users' homes and backups are "unsafe_root".
    static bool validateRoot(const QString& text, QString* rootAbs, QString* root, QString* error);
    // The stored form; `bindAddress` is written only when set.
    QJsonObject toJson() const;
};
