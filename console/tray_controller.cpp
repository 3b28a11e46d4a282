/*
 * Runs the console's tray icon, its context menu and its balloons. Client signals and update
 * reports end in refreshMenu, which rebuilds the menu at once or, while it is open, leaves a flag
 * for the aboutToHide handler. updateAvailable_ holds the update state and picks the icon, the
 * tooltip and the menu text. Icons come from resources, with a drawn picture as the last resort
 * for the tray. The constructor does not show the icon itself; ensureVisible does, from two timers
 * and before a balloon.
 */
#include "console/tray_controller.h"

#include "console/message_boxes.h"
#include "console/service_client.h"
#include "console/system_settings_window.h"
#include "console/update_applier.h"
#include "common/logger.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>

#include <cmath>

namespace {

const int kIconSizes[] = {16, 20, 24, 32, 48, 64};
const char kTooltip[] = "柚光匣 控制台";
const char kTooltipUpdate[] = "柚光匣 控制台 · 有可用更新";

const char kMenuStyle[] =
    "QMenu#trayMenu { background: #FFFFFF; border: 1px solid #E1E5E8; border-radius: 8px; padding: 6px 4px; }"
    "QMenu#trayMenu::item { background: transparent; color: #1F2A2E; padding: 7px 24px 7px 10px;"
    " border-radius: 6px; margin: 1px 4px; min-height: 22px; }"
    "QMenu#trayMenu::item:selected { background: #EEF3F5; color: #1F2A2E; }"
    "QMenu#trayMenu::item:pressed { background: #E3EBEE; }"
    "QMenu#trayMenu::item:disabled { color: #9AA7AD; }"
    "QMenu#trayMenu::icon { padding-left: 4px; padding-right: 2px; }"
    "QMenu#trayMenu::separator { height: 1px; background: #E6EAED; margin: 5px 10px; }";

QPixmap drawIconPixmap(int s)
{
    QPixmap pixmap(s, s);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // c is the margin and corner unit, 22 % of the size: at 64 pixels it is 14.08, which leaves a
    // panel 35.84 wide. The radii have lower bounds for small sizes: at 16 pixels the bar radius
    // would be 0.96 and becomes 1.
    const qreal c = 0.22 * s;
    const QRectF square(1, 1, s - 2, s - 2);
    QLinearGradient gradient(square.topLeft(), square.bottomRight());
    gradient.setColorAt(0, QColor(QStringLiteral("#3FA89A")));
    gradient.setColorAt(1, QColor(QStringLiteral("#0E3D3A")));
    painter.setBrush(gradient);
    painter.drawRoundedRect(square, qMax<qreal>(2, c), qMax<qreal>(2, c));
    painter.setBrush(QColor(255, 255, 255, 230));
    const qreal panelRadius = qMax<qreal>(1, 0.08 * s);
    painter.drawRoundedRect(QRectF(c, 1.15 * c, s - 2 * c, s - 2.3 * c), panelRadius, panelRadius);
    painter.setBrush(QColor(QStringLiteral("#0E3D3A")));
    const qreal barRadius = qMax<qreal>(1, 0.06 * s);
    painter.drawRoundedRect(QRectF(c, 0.85 * c, 0.45 * (s - 2 * c), 0.18 * s), barRadius, barRadius);
    return pixmap;
}

} // namespace

QIcon loadScaledIcon(const QString& resourcePath)
{
    const QIcon source(resourcePath);
    // isNull alone does not prove that the file was loaded, so an icon without sizes is refused as
    // well. Callers rely on the null result to choose their fallback.
    if (source.isNull() || source.availableSizes().isEmpty())
        return QIcon();
    QIcon icon;
    for (int size : kIconSizes) {
        const QPixmap pixmap = source.pixmap(size, size);
        if (!pixmap.isNull())
            icon.addPixmap(pixmap);
    }
    return icon.availableSizes().isEmpty() ? QIcon() : icon;
}

QIcon makeTrayIcon()
{
    const QIcon loaded = loadScaledIcon(QStringLiteral(":/icons/kova.ico"));
    if (!loaded.isNull())
        return loaded;
    QIcon icon;
    for (int size : kIconSizes)
        icon.addPixmap(drawIconPixmap(size));
    return icon;
}

QIcon makeUpdateTrayIcon()
{
    const QIcon loaded = loadScaledIcon(QStringLiteral(":/icons/update.ico"));
    // With the plain icon as fallback, only the tooltip and the menu text tell of the update.
    return loaded.isNull() ? makeTrayIcon() : loaded;
}

QIcon menuIcon(const QString& name)
{
    QPixmap pixmap(QStringLiteral(":/icons/tray/%1.png").arg(name));
    if (pixmap.isNull())
        return QIcon();
    const qreal ratio = qApp->devicePixelRatio();
    // Scales in device pixels: at ratio 1.5 a square picture becomes 24 pixels wide, and setting
    // the ratio afterwards makes it count as 16 logical ones.
    const int target = qMax(1, static_cast<int>(std::lround(16 * ratio)));
    if (pixmap.width() != target || pixmap.height() != target)
        pixmap = pixmap.scaled(target, target, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    pixmap.setDevicePixelRatio(ratio);
    return QIcon(pixmap);
}

TrayController::TrayController(ServiceClient* client, QObject* parent)
    : QObject(parent)
    , client_(client)
{
    const QIcon icon = makeTrayIcon();
    QApplication::setWindowIcon(icon);
    trayIcon_ = new QSystemTrayIcon(icon, this);
    trayIcon_->setToolTip(QString::fromUtf8(kTooltip));

    // Has no parent, since a QMenu takes only a widget as parent and this class is not one; the
    // destructor deletes it.
    menu_ = new QMenu;
    menu_->setTitle(QStringLiteral("柚光匣 Server"));
    menu_->setObjectName(QStringLiteral("trayMenu"));
    menu_->setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
    menu_->setWindowFlags(menu_->windowFlags() | Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    menu_->setAttribute(Qt::WA_TranslucentBackground);
    menu_->setAttribute(Qt::WA_NoSystemBackground);
    menu_->setAutoFillBackground(false);
    menu_->setStyleSheet(QLatin1String(kMenuStyle));
    connect(menu_, &QMenu::aboutToHide, this, [this] {
        if (!menuRebuildPending_)
            return;
        // aboutToHide arrives while the menu is still closing and a picked action may not have
        // been triggered yet, so clearing the menu waits for the event loop. If the menu has been
        // opened again by then, the flag stays set for the next hide.
        QTimer::singleShot(0, this, [this] {
            if (menu_->isVisible())
                return;
            menuRebuildPending_ = false;
            rebuildMenu();
        });
    });
    rebuildMenu();
    trayIcon_->setContextMenu(menu_);

    connect(trayIcon_, &QSystemTrayIcon::messageClicked, this, &TrayController::balloonClicked);
    connect(client_, &ServiceClient::servicesChanged, this, &TrayController::refreshMenu);
    connect(client_, &ServiceClient::sessionChanged, this, &TrayController::refreshMenu);
    connect(client_, &ServiceClient::connectionChanged, this, &TrayController::refreshMenu);

    if (!QSystemTrayIcon::isSystemTrayAvailable())
        Logger::log(Logger::Error, QStringLiteral("QSystemTrayIcon::isSystemTrayAvailable() == false"));
    if (trayIcon_->icon().isNull())
        Logger::log(Logger::Error, QStringLiteral("Tray icon is null — Windows will hide the tray entry"));
    // The first call runs once the event loop does; the second, half a second after construction,
    // gives a tray that was not ready another chance.
    QTimer::singleShot(0, this, &TrayController::ensureVisible);
    QTimer::singleShot(500, this, &TrayController::ensureVisible);
}

TrayController::~TrayController()
{
    delete settingsWindow_;
    delete menu_;
}

void TrayController::rebuildMenu()
{
    // clear deletes the actions the menu owns, so pointers to them do not survive a rebuild; the
    // quit action can be found again by its object name.
    menu_->clear();
    menu_->addAction(menuIcon(QStringLiteral("web")), QStringLiteral("打开 Web 管理页"), this, &TrayController::openWebUi);
    menu_->addAction(menuIcon(QStringLiteral("settings")), QStringLiteral("系统设置工具"), this,
                     &TrayController::openSettings);
    menu_->addAction(menuIcon(QStringLiteral("update")),
                     updateAvailable_ ? QStringLiteral("检查更新（有新版本）") : QStringLiteral("检查更新"), this,
                     &TrayController::requestCheckUpdates);
    menu_->addSeparator();
    QAction* quit = menu_->addAction(menuIcon(QStringLiteral("quit")), QStringLiteral("退出托盘"), this,
                                     &TrayController::confirmQuit);
    quit->setObjectName(QStringLiteral("trayQuitAction"));
}

void TrayController::refreshMenu()
{
    if (menu_->isVisible()) {
        // Rebuilding now would take the entries away under the user's pointer.
        menuRebuildPending_ = true;
        return;
    }
    rebuildMenu();
}

void TrayController::setUpdateApplier(UpdateApplier* applier)
{
    updateApplier_ = applier;
    connect(applier, &UpdateApplier::statusChanged, this, &TrayController::onUpdateStatus);
    // Takes over a status that arrived before the connection was made. The applier must not be
    // null.
    onUpdateStatus(applier->lastStatus());
}

void TrayController::onUpdateStatus(const QJsonObject& status)
{
    // A missing or non-boolean field reads as false, that is, no update.
    const bool available = status.value(QStringLiteral("available")).toBool();
    // The icon is set only on a change or when there is none yet; the menu is refreshed either
    // way.
    if (available != updateAvailable_ || trayIcon_->icon().isNull()) {
        updateAvailable_ = available;
        updateIcon();
    }
    refreshMenu();
}

void TrayController::updateIcon()
{
    trayIcon_->setIcon(updateAvailable_ ? makeUpdateTrayIcon() : makeTrayIcon());
    trayIcon_->setToolTip(QString::fromUtf8(updateAvailable_ ? kTooltipUpdate : kTooltip));
}

void TrayController::ensureVisible()
{
    if (!trayIcon_)
        return;
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        Logger::log(Logger::Warn, QStringLiteral("System tray unavailable; cannot show tray icon"));
        return;
    }
    updateIcon();
    // show does nothing on an icon that already counts as visible, so hiding it first makes the
    // tray entry get registered again.
    if (trayIcon_->isVisible())
        trayIcon_->hide();
    trayIcon_->show();
    trayIcon_->show();
    Logger::log(Logger::Info, QStringLiteral("Tray icon visible=%1 supportsMessages=%2")
                                  .arg(trayIcon_->isVisible() ? QStringLiteral("true") : QStringLiteral("false"),
                                       QSystemTrayIcon::supportsMessages() ? QStringLiteral("true")
                                                                           : QStringLiteral("false")));
}

void TrayController::showBalloon(const QString& title, const QString& text, int milliseconds)
{
    if (!trayIcon_)
        return;
    // showMessage needs a visible icon, so the entry is put back first.
    ensureVisible();
    if (QSystemTrayIcon::supportsMessages())
        trayIcon_->showMessage(title, text, QSystemTrayIcon::Information, milliseconds);
}

void TrayController::openWebUi()
{
    const QString url = client_->webDashboardUrl();
    if (!url.isEmpty()) {
        QDesktopServices::openUrl(QUrl(url));
        return;
    }
    ensureVisible();
    if (QSystemTrayIcon::supportsMessages())
        trayIcon_->showMessage(QStringLiteral("打开Web管理页"), QStringLiteral("HTTP 端口未在监听，无法打开 Web。"),
                               QSystemTrayIcon::Information, 4000);
}

void TrayController::openSettings()
{
    // Created on first use and kept, as closing the window only hides it.
    if (!settingsWindow_)
        settingsWindow_ = new SystemSettingsWindow;
    settingsWindow_->showSettingsWindow();
}

// A yes only emits requestQuit; ending the program is left to the receiver.
void TrayController::confirmQuit()
{
    if (askYesNo(nullptr, QStringLiteral("退出托盘"), QStringLiteral("退出托盘后 NAS 服务会继续运行。是否退出？")) ==
        QMessageBox::Yes)
        emit requestQuit();
}
