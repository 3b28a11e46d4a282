#pragma once
#include <QMessageBox>
#include <QString>

#include <functional>

class QWidget;

// Every message box of the console goes through one function, so that tests can answer
// the modal boxes. The default shows a real QMessageBox.
struct MessageBoxRequest {
    QWidget* parent = nullptr;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    QString informativeText;
    bool yesNo = false; // Yes ("是", default) and No ("否"); otherwise one OK button
    QString okText;     // the OK button's label when not the default
};

using AskFunction = std::function<QMessageBox::StandardButton(const MessageBoxRequest&)>;

void setAskFunction(AskFunction ask); // an empty function restores the real boxes
QMessageBox::StandardButton showMessageBox(const MessageBoxRequest& request);

QMessageBox::StandardButton askYesNo(QWidget* parent, const QString& title, const QString& text);
void showWarning(QWidget* parent, const QString& title, const QString& text);
