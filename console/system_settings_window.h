#pragma once
#include <QWidget>

class QComboBox;
class QFrame;
class QLabel;

// "系统设置工具": screen-off and sleep timeouts and the lid action, on mains and on
// battery, with a one-click preset for a machine that serves as a NAS.
class SystemSettingsWindow : public QWidget {
    Q_OBJECT
public:
    explicit SystemSettingsWindow(QWidget* parent = nullptr);

    void showSettingsWindow();
    void reload();
    void applyNasPreset();

    QComboBox* combo(int kind) const;
    QLabel* batteryLabel(int kind) const;
    QFrame* lidCard() const { return lidCard_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void loadTimeout(QComboBox* combo, int kind);
    void onActivated(QComboBox* combo, int kind);

    bool positioned_ = false;
    bool loading_ = false;
    bool hasBattery_ = false;
    bool hasLid_ = false;
    QLabel* displayDcLabel_ = nullptr;
    QLabel* sleepDcLabel_ = nullptr;
    QLabel* lidDcLabel_ = nullptr;
    QWidget* lidDcRow_ = nullptr;
    QFrame* lidCard_ = nullptr;
    QComboBox* displayAcCombo_ = nullptr;
    QComboBox* displayDcCombo_ = nullptr;
    QComboBox* sleepAcCombo_ = nullptr;
    QComboBox* sleepDcCombo_ = nullptr;
    QComboBox* lidAcCombo_ = nullptr;
    QComboBox* lidDcCombo_ = nullptr;
};

void fillLidCombo(QComboBox* combo, unsigned currentAction);
QString nasPresetText(bool battery, bool lid);
