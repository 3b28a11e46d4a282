#pragma once
#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class ServiceClient;

// The administrator login window; offers to start or register the core service when it
// is down. Remembered credentials only pre-fill the form.
class LoginDialog : public QDialog {
    Q_OBJECT
public:
    LoginDialog(ServiceClient* client, QWidget* parent = nullptr);

    bool attemptLogin(const QString& user, const QString& password);

public slots:
    void onLogin();
    void onStartService();

protected:
    void showEvent(QShowEvent* event) override;

private:
    ServiceClient* client_;
    QLineEdit* userEdit_ = nullptr;
    QLineEdit* passwordEdit_ = nullptr;
    QCheckBox* rememberBox_ = nullptr;
    QLabel* calloutLabel_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QPushButton* startButton_ = nullptr;
    bool centred_ = false;
};
