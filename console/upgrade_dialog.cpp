/*
 * Builds a fixed-size window with a picture on the left and a column of text, progress and buttons
 * on the right, and switches that column between states. Each state method sets titles, body,
 * progress area and buttons together, so states can follow one another in any order.
 * setProgressVisible() shifts the free height between body and spacers, while
 * setDownloadProgress() feeds the bar. The window starts no work itself: Close and Cancel reject
 * the dialog, and UpdateApplier connects the primary button.
 */
#include "console/upgrade_dialog.h"

#include "console/installer_download.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

constexpr int kSideWidth = 148;
constexpr int kSideHeight = 300;

// The #upgradePrimary rules match the object name passed to makeButton(), so renaming the button
// there drops its blue look.
const char kStyle[] =
    "QPushButton { height: 24px; min-height: 24px; max-height: 24px; padding: 0 12px; border-radius: 4px;"
    " border: 1px solid #C8D0D4; background: #FFFFFF; color: #2F3E44; }"
    "QPushButton:hover { background: #F3F7F9; border-color: #9AAEB6; }"
    "QPushButton:pressed { background: #E7EEF1; border-color: #7E949C; }"
    "QPushButton:disabled { color: #9AA7AD; background: #F7F7F7; border-color: #E2E6E8; }"
    "QPushButton#upgradePrimary { border: 1px solid #0B6BCB; background: #0F6CBD; color: #FFFFFF; }"
    "QPushButton#upgradePrimary:hover { border-color: #0A5CAE; background: #115EA3; }"
    "QPushButton#upgradePrimary:pressed { border-color: #0A4F95; background: #0C4A85; }"
    "QPushButton#upgradePrimary:disabled { border-color: #A9C7E0; background: #B7D2EA; color: #F5FAFE; }"
    "QPushButton#upgradePrimary:focus { border-color: #084B96; }"
    "QProgressBar { height: 8px; min-height: 8px; max-height: 8px; border: none; border-radius: 4px;"
    " background: #E4E9EC; padding: 0; margin: 0; text-align: center; }"
    "QProgressBar::chunk { border: none; border-radius: 4px; background: #0F6CBD; }";

QPixmap sidePixmap()
{
    QPixmap pixmap(QStringLiteral(":/images/left.png"));
    if (pixmap.isNull()) {
        QIcon icon(QStringLiteral(":/icons/update.ico"));
        if (icon.isNull())
            icon = QIcon(QStringLiteral(":/icons/kova.ico"));
        pixmap = icon.pixmap(96, 96);
    }
    // With no picture at all, the null pixmap is returned before scaling, and the label shows just
    // its background colour.
    if (pixmap.isNull())
        return pixmap;
    // Scales until both sides are covered, then cuts out the middle. A square source becomes
    // 300x300, so left is (300 - 148) / 2 = 76, top is 0, and the copy is exactly 148x300.
    const QPixmap scaled =
        pixmap.scaled(kSideWidth, kSideHeight, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    const int left = qMax(0, (scaled.width() - kSideWidth) / 2);
    const int top = qMax(0, (scaled.height() - kSideHeight) / 2);
    return scaled.copy(left, top, kSideWidth, kSideHeight);
}

QPushButton* makeButton(const QString& text, const char* name, int minimumWidth, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QLatin1String(name));
    // In a QDialog, auto-default buttons take over the Enter key when focused. Turning that off
    // leaves the choice to the explicit setDefault() calls of each state.
    button->setAutoDefault(false);
    button->setMinimumWidth(minimumWidth);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

} // namespace

UpgradeDialog::UpgradeDialog(QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("检查更新"));
    setModal(false);
    // Replaces the default flags, so the title bar offers closing but no minimise or maximise
    // button.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
    // The picture takes 148 of the 460 pixels and the side margins 2 x 22, which leaves 268 for
    // text and buttons.
    setFixedSize(460, 300);
    setStyleSheet(QLatin1String(kStyle));

    sideImage_ = new QLabel(this);
    sideImage_->setFixedWidth(kSideWidth);
    sideImage_->setMinimumHeight(kSideHeight);
    sideImage_->setAlignment(Qt::AlignCenter);
    sideImage_->setScaledContents(false);
    sideImage_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    sideImage_->setStyleSheet(QStringLiteral("QLabel { background: #E8EEF2; border: none; }"));
    sideImage_->setPixmap(sidePixmap());

    titleLabel_ = new QLabel(this);
    titleLabel_->setWordWrap(true);
    QFont bold = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    bold.setWeight(QFont::Bold);
    titleLabel_->setFont(bold);
    bodyLabel_ = new QLabel(this);
    bodyLabel_->setWordWrap(true);
    bodyLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    bodyLabel_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    bodyLabel_->setStyleSheet(QStringLiteral("color: #44555A;"));
    progressLabel_ = new QLabel(this);
    progressLabel_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    progressLabel_->setStyleSheet(QStringLiteral("color: #44555A;"));
    progressLabel_->hide();
    progressBar_ = new QProgressBar(this);
    progressBar_->setRange(0, 100);
    progressBar_->setValue(0);
    progressBar_->setTextVisible(false);
    progressBar_->hide();
    // Empty widgets above and below the progress area; shown only with it, they share the spare
    // height and centre it between body and buttons.
    topSpacer_ = new QWidget(this);
    bottomSpacer_ = new QWidget(this);
    for (QWidget* spacer : {topSpacer_, bottomSpacer_}) {
        spacer->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
        spacer->hide();
    }

    primaryButton_ = makeButton(QStringLiteral("下载更新"), "upgradePrimary", 92, this);
    primaryButton_->setDefault(true);
    primaryButton_->hide();
    closeButton_ = makeButton(QStringLiteral("关闭"), "upgradeSecondary", 72, this);
    cancelButton_ = makeButton(QStringLiteral("取消"), "upgradeSecondary", 72, this);
    cancelButton_->hide();
    // Both buttons end in QDialog::finished, as does the title bar's close button, so
    // UpdateApplier needs a single handler for closing.
    connect(closeButton_, &QPushButton::clicked, this, &QDialog::reject);
    connect(cancelButton_, &QPushButton::clicked, this, &QDialog::reject);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch();
    buttons->addWidget(primaryButton_);
    buttons->addWidget(cancelButton_);
    buttons->addWidget(closeButton_);

    contentLayout_ = new QVBoxLayout;
    contentLayout_->setContentsMargins(22, 20, 22, 16);
    contentLayout_->setSpacing(10);
    contentLayout_->addWidget(titleLabel_);
    // These stretch factors suit the states without progress, where the body takes the spare
    // height; setProgressVisible() changes them later.
    contentLayout_->addWidget(bodyLabel_, 1);
    contentLayout_->addWidget(topSpacer_, 1);
    contentLayout_->addWidget(progressLabel_);
    contentLayout_->addWidget(progressBar_);
    contentLayout_->addWidget(bottomSpacer_, 1);
    contentLayout_->addLayout(buttons);

    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(sideImage_);
    outer->addLayout(contentLayout_, 1);
}

// An empty text hides the label, so it takes no room or spacing in the column.
void UpgradeDialog::setBody(const QString& text)
{
    bodyLabel_->setText(text);
    bodyLabel_->setVisible(!text.isEmpty());
}

// Shared by the states that offer no action. With false, Enter does not trigger Close, which keeps
// a stray key press from dismissing a check in progress; the result pages pass true.
void UpgradeDialog::showOnlyClose(bool closeIsDefault)
{
    primaryButton_->hide();
    cancelButton_->hide();
    closeButton_->setText(QStringLiteral("关闭"));
    closeButton_->setEnabled(true);
    closeButton_->show();
    closeButton_->setDefault(closeIsDefault);
}

void UpgradeDialog::showChecking()
{
    setWindowTitle(QStringLiteral("检查更新"));
    titleLabel_->setText(QStringLiteral("正在检查更新"));
    setBody(QStringLiteral("正在连接更新服务器，请稍候。"));
    setProgressVisible(false);
    progressBar_->setRange(0, 0);
    progressBar_->setValue(0);
    showOnlyClose(false);
}

void UpgradeDialog::showUpToDate(const QString& version)
{
    setWindowTitle(QStringLiteral("检查更新"));
    titleLabel_->setText(QStringLiteral("已是最新版本"));
    setBody(QStringLiteral("当前版本 %1，无需升级。").arg(version));
    setProgressVisible(false);
    showOnlyClose(true);
}

void UpgradeDialog::showCheckFailed(const QString& message)
{
    setWindowTitle(QStringLiteral("检查更新"));
    titleLabel_->setText(QStringLiteral("检查更新失败"));
    setBody(message);
    setProgressVisible(false);
    showOnlyClose(true);
}

// Can follow the download state when the user cancels, so it hides Cancel and brings Close back
// rather than relying on an earlier layout.
void UpgradeDialog::showAvailable(const QString& latest, const QString& current, const QString& notes)
{
    setWindowTitle(QStringLiteral("检查更新"));
    titleLabel_->setText(QStringLiteral("<p style='margin:0 0 12px 0;'>发现新版本</p>"));
    // The body is rich text, so both versions are escaped. Passing them in one arg() call also
    // keeps a percent sign in the first from being read as a placeholder for the second.
    QString body = QStringLiteral("<p style='margin:0 0 6px 0;'>最新版本 %1，当前 %2。</p>"
                                  "<p style='margin:0;'>升级期间服务会临时中断，应用暂时无法访问。</p>")
                       .arg(latest.toHtmlEscaped(), current.toHtmlEscaped());
    if (!notes.isEmpty()) {
        // Escaping has to come before the line breaks are inserted, or the break tags would be
        // escaped too and show up as text. The notes are appended as their own paragraph, so the
        // versions' placeholders are already filled in.
        QString escaped = notes.toHtmlEscaped();
        escaped.replace(QLatin1Char('\n'), QLatin1String("<br/>"));
        body += QStringLiteral("<p style='margin:8px 0 0 0;'>%1</p>").arg(escaped);
    }
    setBody(body);
    setProgressVisible(false);
    cancelButton_->hide();
    closeButton_->setText(QStringLiteral("关闭"));
    closeButton_->setEnabled(true);
    closeButton_->setDefault(false);
    closeButton_->show();
    primaryButton_->setEnabled(true);
    primaryButton_->show();
    primaryButton_->setDefault(true);
    primaryButton_->setFocus();
}

void UpgradeDialog::showDownloading()
{
    setWindowTitle(QStringLiteral("下载更新"));
    titleLabel_->setText(QStringLiteral("正在下载更新"));
    setBody(QStringLiteral("正在下载更新，请勿关闭本窗口。"));
    setProgressVisible(true);
    progressLabel_->setText(QStringLiteral("0 B"));
    // showChecking() leaves the range at 0 to 0, which Qt draws as a busy bar, so the percentage
    // range is restored here.
    progressBar_->setRange(0, 100);
    progressBar_->setValue(0);
    primaryButton_->hide();
    closeButton_->hide();
    cancelButton_->setEnabled(true);
    // Cancel is the one visible button, but not the default, so Enter does not abort the download.
    cancelButton_->setDefault(false);
    cancelButton_->show();
}

void UpgradeDialog::showFailed(const QString& message)
{
    setWindowTitle(QStringLiteral("更新失败"));
    titleLabel_->setText(QStringLiteral("无法完成升级"));
    setBody(message);
    setProgressVisible(false);
    showOnlyClose(true);
}

void UpgradeDialog::setProgressVisible(bool visible)
{
    // The casts give the list a single element type; mixed pointer types would not compile here.
    for (QWidget* widget : {static_cast<QWidget*>(progressLabel_), static_cast<QWidget*>(progressBar_), topSpacer_,
                            bottomSpacer_})
        widget->setVisible(visible);
    // Body and spacers trade the spare height. With progress visible the body shrinks to its text
    // and the spacers get 1 each; without it the body gets everything.
    contentLayout_->setStretchFactor(bodyLabel_, visible ? 0 : 1);
    contentLayout_->setStretchFactor(topSpacer_, visible ? 1 : 0);
    contentLayout_->setStretchFactor(bottomSpacer_, visible ? 1 : 0);
    if (!visible)
        progressLabel_->clear();
}

// A total of 0 or less means the size is unknown: the bar turns into a busy indicator and the
// label shows just the bytes received. The range is set on every call, so a total that becomes
// known later brings percentages back.
void UpgradeDialog::setDownloadProgress(qint64 received, qint64 total)
{
    if (total <= 0) {
        progressBar_->setRange(0, 0);
        progressLabel_->setText(formatByteSize(received));
        return;
    }
    progressBar_->setRange(0, 100);
    // Multiplying first in 64 bits keeps the fraction until the division, which rounds down: 3 of
    // 8 bytes gives 300 / 8 = 37.
    progressBar_->setValue(static_cast<int>(received * 100 / total));
    progressLabel_->setText(QStringLiteral("%1 / %2").arg(formatByteSize(received), formatByteSize(total)));
}

// Leaves the bar as it is, and lasts until the next setDownloadProgress() call or state change
// replaces the text.
void UpgradeDialog::setProgressText(const QString& text) { progressLabel_->setText(text); }

void UpgradeDialog::setProgressFull()
{
    // After a download of unknown size the range is still 0 to 0, so it must be widened before 100
    // can show as full.
    progressBar_->setRange(0, 100);
    progressBar_->setValue(100);
}
