/*
 * Turns a filled-in request into a modal box and returns the button pressed. askYesNo() and
 * showWarning() build requests and pass them to showMessageBox(), which hands them to the
 * installed function if there is one and otherwise builds a QMessageBox. The installed function is
 * one shared value for the whole process.
 */
#include "console/message_boxes.h"

#include <QAbstractButton>

namespace {

// The local static is built on first use, so it exists however early setAskFunction() is called.
AskFunction& askFunction()
{
    static AskFunction ask;
    return ask;
}

QMessageBox::StandardButton runRealBox(const MessageBoxRequest& request)
{
    QMessageBox box(request.icon, request.title, request.text, QMessageBox::NoButton, request.parent);
    if (!request.informativeText.isEmpty())
        box.setInformativeText(request.informativeText);
    if (request.yesNo) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::Yes);
        // button() finds a button only after setStandardButtons() has created it, so the labels
        // come second.
        box.button(QMessageBox::Yes)->setText(QStringLiteral("是"));
        box.button(QMessageBox::No)->setText(QStringLiteral("否"));
    } else {
        box.setStandardButtons(QMessageBox::Ok);
        if (!request.okText.isEmpty())
            box.button(QMessageBox::Ok)->setText(request.okText);
    }
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

} // namespace

void setAskFunction(AskFunction ask) { askFunction() = std::move(ask); }

QMessageBox::StandardButton showMessageBox(const MessageBoxRequest& request)
{
    if (askFunction())
        return askFunction()(request);
    return runRealBox(request);
}

QMessageBox::StandardButton askYesNo(QWidget* parent, const QString& title, const QString& text)
{
    MessageBoxRequest request;
    request.parent = parent;
    request.icon = QMessageBox::Question;
    request.title = title;
    request.text = text;
    request.yesNo = true;
    return showMessageBox(request);
}

void showWarning(QWidget* parent, const QString& title, const QString& text)
{
    MessageBoxRequest request;
    request.parent = parent;
    request.icon = QMessageBox::Warning;
    request.title = title;
    request.text = text;
    showMessageBox(request);
}
