/*
 * Declares a dialog that shows the course of an upgrade and leaves the work to its owner. The
 * owner calls one state method at a time, feeds progress while downloading, and reaches the
 * buttons through accessors to connect them.
 */
#pragma once
#include <QDialog>

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

// The upgrade window with its six states: checking, up to date, check failed, update
// available, downloading, failed.
class UpgradeDialog : public QDialog {
    Q_OBJECT
public:
    explicit UpgradeDialog(QWidget* parent = nullptr);

    void showChecking();
    void showUpToDate(const QString& version);
    void showCheckFailed(const QString& message);
    void showAvailable(const QString& latest, const QString& current, const QString& notes);
    void showDownloading();
    void showFailed(const QString& message);
    // Called by the state methods themselves; it also redistributes the column's free height.
    void setProgressVisible(bool visible);
    // Byte counts; a total of zero or less stands for an unknown size.
    void setDownloadProgress(qint64 received, qint64 total);
    void setProgressText(const QString& text);
    void setProgressFull();

    QLabel* titleLabel() const { return titleLabel_; }
    QLabel* bodyLabel() const { return bodyLabel_; }
    QLabel* progressLabel() const { return progressLabel_; }
    QProgressBar* progressBar() const { return progressBar_; }
    QPushButton* primaryButton() const { return primaryButton_; }
    QPushButton* closeButton() const { return closeButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }

private:
    void setBody(const QString& text);
    void showOnlyClose(bool closeIsDefault);

    // The widgets are children of the dialog and are deleted with it, so accessor results must not
    // outlive it.
    QLabel* sideImage_ = nullptr;
    QLabel* titleLabel_ = nullptr;
    QLabel* bodyLabel_ = nullptr;
    QLabel* progressLabel_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    QWidget* topSpacer_ = nullptr;
    QWidget* bottomSpacer_ = nullptr;
    QPushButton* primaryButton_ = nullptr;
    QPushButton* closeButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    // Kept as a member because setProgressVisible() changes its stretch factors after
    // construction.
    QVBoxLayout* contentLayout_ = nullptr;
};
