#pragma once
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

// Learns whether a newer version exists: fetches the update manifest with the own HTTPS client
// on the global pool, compares versions, keeps the outcome in update-state.json and reports it
// for the update API. Lives on the Qt thread; downloads and installs nothing.
class UpdateChecker : public QObject {
    Q_OBJECT
public:
    explicit UpdateChecker(QObject* parent = nullptr);

    void start();
    void stop();
    // Re-arms the first check after a settings change while running.
    void reloadConfig();
    // Starts a check unless one is under way.
    void checkNow();
    void setApplyRequested(bool requested);
    QJsonObject statusJson() const;

    bool isChecking() const { return checking_; }
    bool firstCheckArmed() const { return firstTimer_.isActive(); }
    int periodicIntervalArmedMs() const { return periodicTimer_.isActive() ? periodicTimer_.interval() : -1; }

    // The three-minute wait before the first check (tests shorten it).
    static void setFirstCheckDelayMsForTests(int ms);

    // A fetch's outcome, delivered back on the Qt thread.
    struct FetchResult {
        QString url;
        int generation = 0;
        bool ok = false;
        int status = 0;
        QByteArray body;
        QString error;
    };

signals:
    void statusChanged();

private:
    void scheduleFirstCheck();
    void rescheduleCheck();
    void startCheck();
    void fetchNextCandidate();
    void startManifestFetchTask(const QString& url);
    void onManifestFetched(const FetchResult& result);
    void applyManifest(const QJsonObject& manifest);
    void setCheckError(const QString& code, const QString& detail);
    void loadState();
    void saveState();

    QTimer firstTimer_;
    QTimer periodicTimer_;
    int generation_ = 0;
    QStringList candidates_;
    QString lastFetchError_;
    QJsonObject state_;
    bool running_ = false;
    bool checking_ = false;
};

QJsonObject defaultUpdateState();
// The manifest URLs to try: the configured one, then its mirror copy for the code host.
QStringList manifestCandidateUrls();
struct VersionNumber {
    int major = 0, minor = 0, patch = 0;
};
VersionNumber parseVersion(const QString& text);
bool isVersionOlder(const QString& a, const QString& b);
QJsonObject parseUpdateAsset(const QJsonObject& asset);
QString normaliseAssetUrl(const QString& text);
// The periodic timer's interval for a configured number of hours (clamped to the timer's range).
int periodicCheckIntervalMs(int hours);
QString updateStatePath();
