#pragma once
#include "server/sharing/custom_http_site.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QVector>

// The user-defined static sites of `httpSites`: one site object per valid entry, switched
// together by the master switch (the "httpsites" service). Lives on the Qt thread.
class CustomHttpManager : public QObject {
    Q_OBJECT
public:
    explicit CustomHttpManager(QObject* parent = nullptr);
    ~CustomHttpManager() override;

    // Rebuilds every site from the configuration's `httpSites`.
    void reloadFromConfig();
    // Rebuilds every site from `sites`; invalid entries are skipped with a WARN line.
    void applyConfig(const QJsonArray& sites);
    // The master switch: on starts every enabled site, off stops every site.
    void setEnabled(bool on);
    bool isEnabled() const { return masterEnabled_; }
    void startAll();
    void stopAll();
    // "unknown_site", "service_stopped" or the site's message when its listener cannot start.
    bool startSite(const QString& id, QString* error);
    bool stopSite(const QString& id, QString* error);
    CustomHttpSite* findSite(const QString& id) const;

    // Checks the whole list, stores it in the configuration, saves it and applies it. Codes:
    // those of HttpSiteConfig::fromJson, "invalid_name" (a name over its bound), "duplicate_id",
    // "port_in_use"; a failed save leaves the list in force as it was, with saveFailureText
    // (atomic_file.h) as the error.
    bool saveSites(const QJsonArray& sites, QString* error);
    // The port of every stored site (1..65535), in order, duplicates kept.
    QVector<quint16> listenPorts() const;

    QJsonObject statusJson() const;
    QJsonArray sitesJson() const;
    static QString siteUrl(const HttpSiteConfig& config, bool https);
    const QVector<CustomHttpSite*>& sites() const { return sites_; }

private:
    void clearSites();
    void configureSite(CustomHttpSite* site, HttpSiteConfig config) const;

    QVector<CustomHttpSite*> sites_;
    bool masterEnabled_ = false;
};

// Ports no site may take: the API and LAN ports, the WebDAV port and SMB's 445.
QSet<quint16> reservedSitePorts();
