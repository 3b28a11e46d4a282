/*
 * Shows the machine's power settings in combo boxes and writes a user's choice straight back, with
 * no separate save step. reload checks for battery and lid, hides what the hardware lacks and
 * selects the stored values. A pick goes through onActivated to the write functions, and a failed
 * write triggers reload so that the box returns to the stored state. applyNasPreset writes a fixed
 * set of values, reloads and reports. Entries carry their raw value as item data, seconds for
 * timeouts and an action number for lids, so the visible text is never parsed.
 */
#include "console/system_settings_window.h"

#include "console/message_boxes.h"
#include "console/power_settings.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// The # selectors match object names, so a name set in the constructor, makeCard or addRow has to
// change together with its rule here.
const char kStyle[] =
    "QWidget#systemSettingsWindow { background: #F3F3F3; }"
    "QFrame#presetBar { background: #FFFFFF; border: 1px solid #E6E6E6; border-radius: 8px; }"
    "QLabel#presetHint, QLabel#fieldLabel { color: #3B3B3B; background: transparent; }"
    "QPushButton#presetButton { height: 24px; min-height: 24px; max-height: 24px; padding: 0 12px;"
    " border-radius: 4px; border: 1px solid #0B6BCB; background: #0F6CBD; color: #FFFFFF; }"
    "QPushButton#presetButton:hover { border-color: #0A5CAE; background: #115EA3; color: #FFFFFF; }"
    "QPushButton#presetButton:pressed { border-color: #0A4F95; background: #0C4A85; color: #FFFFFF; }"
    "QFrame#settingsCard, QFrame#settingsCard QWidget { background: #FFFFFF; }"
    "QFrame#settingsCard { border: 1px solid #E6E6E6; border-radius: 8px; }"
    "QLabel#cardTitle { color: #1A1A1A; background: transparent; }"
    "QComboBox { height: 22px; min-height: 22px; max-height: 22px; padding: 1px 20px 1px 8px;"
    " border: 1px solid #D0D0D0; border-radius: 4px; background: #FFFFFF; color: #1A1A1A;"
    " selection-background-color: #E8F2FC; selection-color: #1A1A1A; }"
    "QComboBox:hover { border-color: #8A8A8A; background: #FAFAFA; }"
    "QComboBox:focus, QComboBox:on { border-color: #0F6CBD; background: #FFFFFF; }"
    "QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: center right; width: 18px;"
    " border: none; background: transparent; }"
    "QComboBox QAbstractItemView { border: 1px solid #D0D0D0; border-radius: 4px; background: #FFFFFF;"
    " outline: none; padding: 2px; selection-background-color: #E8F2FC; selection-color: #0F6CBD; }"
    "QComboBox QAbstractItemView::item { height: 20px; min-height: 20px; padding: 0 8px; margin: 0;"
    " border-radius: 3px; color: #1A1A1A; }"
    "QComboBox QAbstractItemView::item:hover { background: #F3F3F3; }"
    "QComboBox QAbstractItemView::item:selected { background: #E8F2FC; color: #0F6CBD; }"
    "QScrollBar:vertical { width: 10px; margin: 4px 2px 4px 0; background: transparent; }"
    "QScrollBar:horizontal { height: 10px; margin: 0 4px 2px 4px; background: transparent; }"
    "QScrollBar::handle { border-radius: 4px; background: rgba(0, 0, 0, 0.28); min-height: 28px; min-width: 28px; }"
    "QScrollBar::handle:hover { background: rgba(0, 0, 0, 0.42); }"
    "QScrollBar::handle:pressed { background: rgba(0, 0, 0, 0.52); }"
    "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }"
    "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }"
    "QScrollArea, QScrollArea > QWidget > QWidget { border: none; background: transparent; }";

// The popup gets a view of its own so that its scrolling and frame can be set here and the item
// rules in kStyle apply; setView hands the view over to the combo box.
void styleCombo(QComboBox* combo)
{
    combo->setMinimumWidth(160);
    combo->setMaxVisibleItems(7);
    auto* view = new QListView(combo);
    view->setUniformItemSizes(true);
    view->setSpacing(0);
    view->setFrameShape(QFrame::NoFrame);
    view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    combo->setView(view);
}

QComboBox* timeoutCombo(QWidget* window)
{
    auto* combo = new QComboBox(window);
    styleCombo(combo);
    // Item data is in seconds, the unit that loadTimeout looks up and onActivated writes: 5
    // minutes is stored as 300, 2 hours as 7200.
    for (unsigned minutes : {1u, 2u, 3u, 5u, 10u, 15u, 20u, 25u, 30u, 45u})
        combo->addItem(QStringLiteral("%1 分钟").arg(minutes), minutes * 60);
    for (unsigned hours : {1u, 2u, 3u, 4u, 5u})
        combo->addItem(QStringLiteral("%1 小时").arg(hours), hours * 3600);
    combo->addItem(QStringLiteral("从不"), 0u);
    return combo;
}

QComboBox* lidActionCombo(QWidget* window)
{
    auto* combo = new QComboBox(window);
    styleCombo(combo);
    combo->setMinimumWidth(168);
    fillLidCombo(combo, 0);
    return combo;
}

// Builds a titled card and returns through rows the layout that addRow fills. The card is not yet
// in a layout, so the caller must add it to one.
QFrame* makeCard(const QString& title, QVBoxLayout** rows, QWidget* parent)
{
    auto* card = new QFrame(parent);
    card->setObjectName(QStringLiteral("settingsCard"));
    card->setAutoFillBackground(true);
    QPalette palette = card->palette();
    palette.setColor(QPalette::Window, QColor(QStringLiteral("#FFFFFF")));
    palette.setColor(QPalette::Base, QColor(QStringLiteral("#FFFFFF")));
    card->setPalette(palette);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(20, 18, 20, 18);
    layout->setSpacing(14);
    auto* titleLabel = new QLabel(title, card);
    titleLabel->setObjectName(QStringLiteral("cardTitle"));
    QFont bold = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    bold.setWeight(QFont::Bold);
    titleLabel->setFont(bold);
    layout->addWidget(titleLabel);
    auto* inner = new QWidget(card);
    inner->setAutoFillBackground(true);
    inner->setPalette(palette);
    *rows = new QVBoxLayout(inner);
    (*rows)->setContentsMargins(0, 0, 0, 0);
    (*rows)->setSpacing(12);
    layout->addWidget(inner);
    return card;
}

// Puts a label and a box on one line. The layouts reparent the row and the box, so the box moves
// from the window into the row and is hidden and deleted with it.
QWidget* addRow(QVBoxLayout* rows, const QString& text, QComboBox* combo, QLabel** labelOut = nullptr)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    auto* label = new QLabel(text, row);
    label->setObjectName(QStringLiteral("fieldLabel"));
    label->setWordWrap(true);
    label->setMinimumWidth(240);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    layout->addWidget(label, 1);
    layout->addWidget(combo, 0, Qt::AlignRight | Qt::AlignVCenter);
    rows->addWidget(row);
    if (labelOut)
        *labelOut = label;
    return row;
}

} // namespace

// Rebuilds the whole list around the action now in force, so that the box can show it even when it
// would not normally be offered.
void fillLidCombo(QComboBox* combo, unsigned currentAction)
{
    // Hibernate stays in the list while it is the current action, even if the machine cannot
    // hibernate now.
    const bool hibernate = hibernationPossible() || currentAction == 2;
    // clear and setCurrentIndex would otherwise emit index changes for something that is no user
    // choice.
    const QSignalBlocker blocker(combo);
    combo->clear();
    combo->addItem(QStringLiteral("不采取任何操作"), 0u);
    combo->addItem(QStringLiteral("睡眠"), 1u);
    if (hibernate)
        combo->addItem(QStringLiteral("休眠"), 2u);
    combo->addItem(QStringLiteral("关机"), 3u);
    if (currentAction == 4)
        combo->addItem(QStringLiteral("关闭显示器"), 4u);
    int index = combo->findData(currentAction);
    // An action outside the list is shown as it is: 7 becomes a first entry with the text 当前值 7
    // and the data 7, so picking it writes 7 back.
    if (index < 0) {
        combo->insertItem(0, QStringLiteral("当前值 %1").arg(currentAction), currentAction);
        index = 0;
    }
    combo->setCurrentIndex(index);
}

// Restates in words what applyNasPreset writes, under the same battery and lid conditions, so the
// two must be changed together. With neither battery nor lid the text holds the screen item, the
// mains sleep item and the note that battery items were skipped.
QString nasPresetText(bool battery, bool lid)
{
    QString text = QStringLiteral("已应用适合 Nas 运行的电源设置：\n- 关闭屏幕：3 分钟\n- 接通电源时睡眠：从不");
    if (battery)
        text += QStringLiteral("\n- 使用电池时睡眠：1 小时");
    if (lid)
        text += QStringLiteral("\n- 接通电源时关闭盖子：不采取任何操作");
    if (lid && battery)
        text += QStringLiteral("\n- 使用电池时关闭盖子：睡眠");
    if (!battery)
        text += QStringLiteral("\n本机无电池，已跳过电池相关项。");
    return text;
}

SystemSettingsWindow::SystemSettingsWindow(QWidget* parent)
    : QWidget(parent)
{
    setWindowTitle(QStringLiteral("系统设置工具"));
    setObjectName(QStringLiteral("systemSettingsWindow"));
    // Closing this window must not end the tray program, and the same instance is shown again
    // later, so Qt may neither quit nor delete it on close.
    setAttribute(Qt::WA_QuitOnClose, false);
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
    setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
    setMinimumSize(500, 360);
    resize(560, 560);
    setStyleSheet(QLatin1String(kStyle));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(16);
    scroll->setWidget(content);

    auto* presetBar = new QFrame(content);
    presetBar->setObjectName(QStringLiteral("presetBar"));
    auto* presetLayout = new QHBoxLayout(presetBar);
    presetLayout->setContentsMargins(16, 12, 16, 12);
    presetLayout->setSpacing(12);
    auto* hint = new QLabel(QStringLiteral("点击右侧的“一键设置”将电脑设置为适合Nas运行的环境"), presetBar);
    hint->setObjectName(QStringLiteral("presetHint"));
    hint->setWordWrap(true);
    hint->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    presetLayout->addWidget(hint, 1);
    auto* presetButton = new QPushButton(QStringLiteral("一键设置"), presetBar);
    presetButton->setObjectName(QStringLiteral("presetButton"));
    presetButton->setCursor(Qt::PointingHandCursor);
    presetButton->setAutoDefault(false);
    presetButton->setDefault(false);
    presetLayout->addWidget(presetButton, 0, Qt::AlignRight | Qt::AlignVCenter);
    connect(presetButton, &QPushButton::clicked, this, &SystemSettingsWindow::applyNasPreset);
    layout->addWidget(presetBar);

    // Created before the cards because addRow takes finished boxes; the window is only their first
    // parent.
    displayAcCombo_ = timeoutCombo(this);
    displayDcCombo_ = timeoutCombo(this);
    sleepAcCombo_ = timeoutCombo(this);
    sleepDcCombo_ = timeoutCombo(this);
    lidAcCombo_ = lidActionCombo(this);
    lidDcCombo_ = lidActionCombo(this);

    // Each makeCard call points rows at its own layout, so addRow calls must follow the card they
    // belong to.
    QVBoxLayout* rows = nullptr;
    layout->addWidget(makeCard(QStringLiteral("屏幕"), &rows, content));
    addRow(rows, QStringLiteral("使用电池时，在以下时间后关闭屏幕"), displayDcCombo_, &displayDcLabel_);
    addRow(rows, QStringLiteral("接通电源时，在以下时间后关闭屏幕"), displayAcCombo_);
    layout->addWidget(makeCard(QStringLiteral("睡眠"), &rows, content));
    addRow(rows, QStringLiteral("使用电池时，在以下时间后使电脑进入睡眠状态"), sleepDcCombo_, &sleepDcLabel_);
    addRow(rows, QStringLiteral("接通电源时，在以下时间后使电脑进入睡眠状态"), sleepAcCombo_);
    lidCard_ = makeCard(QStringLiteral("关闭盖子"), &rows, content);
    layout->addWidget(lidCard_);
    lidDcRow_ = addRow(rows, QStringLiteral("使用电池时，关闭盖子"), lidDcCombo_, &lidDcLabel_);
    addRow(rows, QStringLiteral("接通电源时，关闭盖子"), lidAcCombo_);
    layout->addStretch();

    const std::pair<QComboBox*, int> controls[] = {{displayAcCombo_, kDisplayAc}, {displayDcCombo_, kDisplayDc},
                                                   {sleepAcCombo_, kSleepAc},     {sleepDcCombo_, kSleepDc},
                                                   {lidAcCombo_, kLidAc},         {lidDcCombo_, kLidDc}};
    for (const auto& control : controls) {
        QComboBox* box = control.first;
        const int kind = control.second;
        // activated is emitted for a user's pick and not for setCurrentIndex, unlike
        // currentIndexChanged, so filling the boxes in reload writes nothing back.
        connect(box, QOverload<int>::of(&QComboBox::activated), this, [this, box, kind] { onActivated(box, kind); });
    }
}

QComboBox* SystemSettingsWindow::combo(int kind) const
{
    // The order must match the values of the kind constants, from kDisplayAc to kLidDc; a kind
    // outside 0 to 5 yields a null pointer.
    QComboBox* const combos[] = {displayAcCombo_, displayDcCombo_, sleepAcCombo_, sleepDcCombo_, lidAcCombo_, lidDcCombo_};
    return kind >= 0 && kind < 6 ? combos[kind] : nullptr;
}

QLabel* SystemSettingsWindow::batteryLabel(int kind) const
{
    if (kind == kDisplayDc)
        return displayDcLabel_;
    if (kind == kSleepDc)
        return sleepDcLabel_;
    return kind == kLidDc ? lidDcLabel_ : nullptr;
}

void SystemSettingsWindow::showSettingsWindow()
{
    // Centred only on the first showing, so a place the user chose later is kept.
    if (!positioned_) {
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame = rect();
            frame.moveCenter(screen->availableGeometry().center());
            move(frame.topLeft());
        }
        positioned_ = true;
    }
    reload();
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
}

void SystemSettingsWindow::loadTimeout(QComboBox* box, int kind)
{
    unsigned value = 0;
    // A value that cannot be read leaves the box as it was.
    if (!readPowerValue(kind, &value))
        return;
    const QSignalBlocker blocker(box);
    int index = box->findData(value);
    // A stored timeout that is not offered becomes a first entry, rounded up to whole minutes for
    // display: 200 seconds gives (200 + 59) / 60 = 4 minutes. Its data stays 200, so picking it
    // writes the exact value.
    if (index < 0) {
        const unsigned minutes = qMax(1u, (value + 59) / 60);
        box->insertItem(0, formatMinutes(minutes) + QStringLiteral("（当前）"), value);
        index = 0;
    }
    box->setCurrentIndex(index);
}

void SystemSettingsWindow::reload()
{
    // While set, loading_ makes onActivated and applyNasPreset return at once, so no write can
    // start from half-filled boxes.
    loading_ = true;
    hasBattery_ = hasBattery();
    hasLid_ = hasLid();
    for (QWidget* widget : {static_cast<QWidget*>(displayDcLabel_), static_cast<QWidget*>(displayDcCombo_),
                            static_cast<QWidget*>(sleepDcLabel_), static_cast<QWidget*>(sleepDcCombo_)})
        widget->setVisible(hasBattery_);
    lidCard_->setVisible(hasLid_);
    lidDcRow_->setVisible(hasLid_ && hasBattery_);
    loadTimeout(displayAcCombo_, kDisplayAc);
    if (hasBattery_)
        loadTimeout(displayDcCombo_, kDisplayDc);
    loadTimeout(sleepAcCombo_, kSleepAc);
    if (hasBattery_)
        loadTimeout(sleepDcCombo_, kSleepDc);
    unsigned action = 0;
    // The lid boxes are refilled rather than just set to an index, as their entries depend on the
    // current action.
    if (hasLid_ && readPowerValue(kLidAc, &action))
        fillLidCombo(lidAcCombo_, action);
    if (hasLid_ && hasBattery_ && readPowerValue(kLidDc, &action))
        fillLidCombo(lidDcCombo_, action);
    loading_ = false;
}

void SystemSettingsWindow::onActivated(QComboBox* box, int kind)
{
    if (loading_)
        return;
    const unsigned value = box->currentData().toUInt();
    // The test relies on both lid kinds being numbered after the timeouts. writeLidAction takes
    // true for mains and false for battery.
    const bool written = kind >= kLidAc ? writeLidAction(kind == kLidAc, value) : writeTimeout(kind, value);
    // The box already shows the new choice, so after a failed write the stored value is loaded
    // back.
    if (!written)
        reload();
}

void SystemSettingsWindow::applyNasPreset()
{
    if (loading_)
        return;
    hasBattery_ = hasBattery();
    hasLid_ = hasLid();
    bool ok = true;
    // The write stands left of && so that it runs even after an earlier one failed, while ok stays
    // false from the first failure on. Values are seconds: 180 is 3 minutes, 3600 one hour and 0
    // never.
    ok = writeTimeout(kDisplayAc, 180) && ok;
    if (hasBattery_)
        ok = writeTimeout(kDisplayDc, 180) && ok;
    ok = writeTimeout(kSleepAc, 0) && ok;
    if (hasBattery_)
        ok = writeTimeout(kSleepDc, 3600) && ok;
    // Action 0 is "do nothing" on mains, and the 1 below is sleep on battery, numbered as in
    // fillLidCombo.
    if (hasLid_)
        ok = writeLidAction(true, 0) && ok;
    if (hasLid_ && hasBattery_)
        ok = writeLidAction(false, 1) && ok;
    // Reloaded before the message, so the boxes behind it show what was really stored, also after
    // a partial failure.
    reload();

    MessageBoxRequest request;
    request.parent = this;
    request.title = QStringLiteral("一键设置");
    request.icon = ok ? QMessageBox::Information : QMessageBox::Warning;
    request.text = ok ? QStringLiteral("设置完成") : QStringLiteral("设置未全部成功");
    request.informativeText =
        ok ? nasPresetText(hasBattery_, hasLid_) : QStringLiteral("一键设置未全部成功，请确认当前用户有权修改电源方案。");
    request.okText = QStringLiteral("确定");
    showMessageBox(request);
}

// Hides the window and refuses the close, so TrayController can show the same instance again.
void SystemSettingsWindow::closeEvent(QCloseEvent* event)
{
    hide();
    event->ignore();
}

// Reads the settings again on showing, since they may have been changed elsewhere while the window
// was hidden.
void SystemSettingsWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    reload();
}
