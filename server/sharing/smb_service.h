#pragma once
#include "server/sharing/smb_guest.h"
#include "server/storage/share_config.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

class QSocketNotifier;
class QTimer;

// Publishes the shares whose protocols include "smb" through the Windows file server: each
// becomes a disk share with the remark "LUMO:<summary>", a share descriptor and a protected
// folder list from its access entries. Guest shares switch the machine's guest settings on
// while they exist; a health tick keeps LanmanServer running and republishes drifted shares.
// Lives on the Qt thread; only the LanmanServer check of the tick runs on the global pool.
class SmbService : public QObject {
    Q_OBJECT
public:
    explicit SmbService(QObject* parent = nullptr);
    ~SmbService() override;

    void configure(bool enabled, int port, const QString& workgroup, bool allowAnonymous);
    bool isEnabled() const { return enabled_; }
    void setShares(const ShareList& shares);
    bool start();
    void stop();
    bool publishAll();
    QJsonObject statusJson() const;

    bool publishShare(const ShareConfig& share, QString* error = nullptr, QString* warning = nullptr);
    bool removeShare(const QString& name, QString* error = nullptr);

    // "/" kept: relative paths are made absolute against the current directory, then cleaned.
    static QString canonicalSharePath(const QString& path);
    static bool protocolsIncludeSmb(const ShareConfig& share);
    // Why SMB cannot serve the share under its name (smb.conf would misread it); empty when it
    // can, or when the share does not go out over SMB.
    static QString smbNameProblem(const ShareConfig& share);
    // Why a share of that name would stand in for an account over SMB (smbd takes a share of a
    // signed-in account's name for his home): a member's name (`members`), a marked account the
    // machine holds, or one smbd itself knows (the guest's, root's). Empty when none.
    static QString accountNameClash(const QString& shareName, const QStringList& members);
    static QString shareRemark(const ShareConfig& share);
    // Why smb.conf would misread the workgroup (a line break, '%', a backslash, stray blanks);
    // empty when it can hold it. Such a workgroup is refused when set, and WORKGROUP stands for
    // one already stored.
    static QString workgroupProblem(const QString& workgroup);
    // Why smbd could not serve the household's shares (homes, media, public) under a storage
    // root at `root` while SMB is on; empty when it could, or when SMB is off. Such a root would
    // be answered ok and take SMB from everyone.
    QString storageRootProblem(const QString& root) const;
    // Why SMB would not serve the member's home now: SMB not running, a storage root it cannot
    // serve, no homes share, his home folder a link or no folder, or smbd not letting him into
    // homes (his group, `group`, has no home there). Empty when it would.
    QString memberHomeProblem(const QString& name, const QString& group) const;

public slots:
    void onHealthTick();

private:
    // The reason smbd cannot serve a root at `root` with the Samba backend; empty when it can.
    static QString rootProblemText(const QString& root);
    // The same for the storage root in use, whether SMB runs or not.
    QString servedRootProblem() const;
    void refreshStatusMessage();
    // A share of that name exists, on that folder, with the "LUMO:" remark.
    bool ownShareMatches(const QString& name, const QString& canonicalPath) const;
    void closeShareFilesAndSessions(const QString& name, const QString& path);
    void unpublishOwnShares();
    bool applyGuestEnvironment(const QStringList& names, QString* error = nullptr);
    bool restoreGuestEnvironment(QString* error = nullptr);
    void onHealthResult(bool ok, const QString& error);
    // The storage root may come to lead where smbd cannot serve (its link changed): then the
    // status says why, and nothing else is checked, until it can be served again, when the
    // shares are published anew. False while it cannot, or when that republishing failed.
    bool followServedRoot();
    void checkShareDrift();
    // The status follows smbd between ticks: its end is seen at once through a descriptor
    // that wakes when the process ends.
    void watchSmbd();
    void dropSmbdWatch();
    void onSmbdExited();

    bool enabled_ = false;
    bool running_ = false;
    // A start got as far as touching Samba or the machine: only then does destruction stop.
    bool startAttempted_ = false;
    bool healthCheckInFlight_ = false;
    bool degraded_ = false;
    bool allowAnonymous_ = true;
    bool guestEnvApplied_ = false;
    SmbGuestSnapshot guestSnapshot_;
    QString guestSystemImpact_;
    int configuredPort_ = 445;
    QString workgroup_ = QStringLiteral("WORKGROUP");
    QString message_;
    QString lastError_;
    int healthFailures_ = 0;
    bool retryStart_ = false; // a start failed for a reason that may pass (a busy port)
    bool smbdDown_ = false;   // smbd ended; the health tick starts it again
    QString errorBeforeDown_;
    QString rootProblemShown_; // why the health tick found the root unservable, until it is again
    QSocketNotifier* smbdWatch_ = nullptr;
    int watchedPid_ = 0;
    ShareList shares_;
    QHash<QString, QString> published_;
    QTimer* healthTimer_ = nullptr;
};
