/*
 * Shows the administrator login form, submits the account to the core service and offers to start
 * that service when it is down. The constructor pre-fills the form, then probes the service and
 * sets the callout and start button from what it finds. A login sends an asynchronous request and
 * waits for it in a local event loop; success saves or clears the remembered credentials, and
 * onLogin then closes the dialog. Starting the service goes through the repair tool and leaves the
 * login itself to the user.
 */
#include "console/login_dialog.h"

#include "console/credentials.h"
#include "console/service_client.h"
#include "console/service_control.h"

#include <QCheckBox>
#include <QCursor>
#include <QEventLoop>
#include <QFormLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

namespace {

constexpr int kProbeMs = 1500;
constexpr int kLoginWaitMs = 12000;
constexpr int kLoginTickMs = 50;

// `done` tells a missing reply from a refusal, since `ok` is false in both cases.
struct LoginOutcome {
    bool done = false;
    bool ok = false;
    QString error;
};

} // namespace

LoginDialog::LoginDialog(ServiceClient* client, QWidget* parent)
    : QDialog(parent)
    , client_(client)
{
    setWindowTitle(QStringLiteral("柚光匣 — 管理员登录"));
    setModal(true);
    setMinimumWidth(420);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);

    auto* title = new QLabel(QStringLiteral("管理员登录"), this);
    title->setObjectName(QStringLiteral("loginTitle"));
    title->setAlignment(Qt::AlignHCenter);
    calloutLabel_ = new QLabel(this);
    calloutLabel_->setObjectName(QStringLiteral("callout"));
    calloutLabel_->setWordWrap(true);
    calloutLabel_->hide();
    userEdit_ = new QLineEdit(this);
    passwordEdit_ = new QLineEdit(this);
    passwordEdit_->setEchoMode(QLineEdit::Password);
    passwordEdit_->setPlaceholderText(QStringLiteral("密码"));

    QString savedUser;
    QString savedPassword;
    const bool loaded = loadSavedCredentials(&savedUser, &savedPassword);
    if (loaded) {
        userEdit_->setText(savedUser);
        passwordEdit_->setText(savedPassword);
    } else {
        userEdit_->setText(QStringLiteral("admin"));
    }

    // Probed first, so that connected() is asked after a fresh attempt to reach the service.
    client_->probeHealthBlocking(kProbeMs);
    const bool connected = client_->connected();
    const bool running = isServiceRunning();
    // Both signs must be missing. A core started by hand with --console answers without a running
    // system service, and then there is nothing to offer.
    const bool down = !running && !connected;
    if (down) {
        calloutLabel_->setText(isServiceInstalled()
                                   ? QStringLiteral("KOVA 系统服务当前未运行，可点「启动系统服务」（调用修复工具）。")
                                   : QStringLiteral("未检测到已注册的系统服务。可点「启动系统服务」注册，或开发时运行 kova-service --console。"));
        calloutLabel_->show();
    }

    rememberBox_ = new QCheckBox(QStringLiteral("记住密码（仅预填，不自动登录）"), this);
    // Ticked when credentials were loaded, so logging in again without touching the box keeps
    // them.
    rememberBox_->setChecked(loaded);
    errorLabel_ = new QLabel(this);
    errorLabel_->setObjectName(QStringLiteral("error"));
    errorLabel_->setWordWrap(true);

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("管理员账号"), userEdit_);
    form->addRow(QStringLiteral("密码"), passwordEdit_);

    auto* loginButton = new QPushButton(QStringLiteral("登录"), this);
    loginButton->setObjectName(QStringLiteral("primary"));
    // Pressing Enter in either field then triggers the login.
    loginButton->setDefault(true);
    connect(loginButton, &QPushButton::clicked, this, &LoginDialog::onLogin);
    startButton_ = new QPushButton(QStringLiteral("启动系统服务"), this);
    connect(startButton_, &QPushButton::clicked, this, &LoginDialog::onStartService);
    startButton_->setVisible(down);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(title);
    layout->addSpacing(20);
    layout->addWidget(calloutLabel_);
    layout->addLayout(form);
    layout->addWidget(rememberBox_);
    layout->addWidget(errorLabel_);
    layout->addWidget(startButton_);
    layout->addWidget(loginButton);
    // Hidden widgets take no room in the layout, so the size is settled after the callout and
    // start button have been shown or hidden.
    adjustSize();
}

void LoginDialog::onLogin()
{
    // Only the name is trimmed; spaces may be part of a password.
    if (attemptLogin(userEdit_->text().trimmed(), passwordEdit_->text()))
        accept();
}

// Turns the asynchronous login into a plain result while the window stays responsive. On failure
// the reason is in errorLabel_ and the dialog stays open.
bool LoginDialog::attemptLogin(const QString& user, const QString& password)
{
    // Shared with the callback, which may arrive after the wait has given up.
    auto outcome = std::make_shared<LoginOutcome>();
    client_->login(user, password, [outcome](bool ok, const QJsonObject&, const QString& error) {
        outcome->done = true;
        outcome->ok = ok;
        outcome->error = error;
    });
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    QTimer tick;
    // Polling lets a reply that arrived before loop.exec() be noticed at the first tick. It also
    // spares the callback a pointer to the loop, which is gone once this call returns.
    connect(&tick, &QTimer::timeout, &loop, [&loop, outcome] {
        if (outcome->done)
            loop.quit();
    });
    limit.start(kLoginWaitMs);
    tick.start(kLoginTickMs);
    loop.exec();

    // Tests the reply and not the timer, so an answer that lands just as the limit expires still
    // counts.
    if (!outcome->done) {
        errorLabel_->setText(QStringLiteral("无法连接系统服务（超时）。请确认 KOVA 服务已启动。"));
        return false;
    }
    if (outcome->ok) {
        // Credentials are stored only after the service has accepted them. An unticked box also
        // deletes those kept from an earlier login.
        if (rememberBox_->isChecked())
            saveCredentials(user, password);
        else
            clearSavedCredentials();
        return true;
    }
    // Two error codes get a text of their own; the rest, an empty one included, are reported as a
    // connection problem.
    if (outcome->error == QLatin1String("not_administrator"))
        errorLabel_->setText(QStringLiteral("需要管理员账号。"));
    else if (outcome->error == QLatin1String("invalid_credentials"))
        errorLabel_->setText(QStringLiteral("账号或密码错误。"));
    else
        errorLabel_->setText(QStringLiteral("无法连接 NAS 核心（%1）。若使用 kova-service --console，请确认它已启动。")
                                 .arg(outcome->error.isEmpty() ? QStringLiteral("连接失败") : outcome->error));
    return false;
}

void LoginDialog::onStartService()
{
    errorLabel_->clear();
    if (!confirmServiceStart(this, QStringLiteral("是否用修复工具启动 KOVA 系统服务？")))
        return;
    QString error;
    const QStringList arguments{serviceStartArgument()};
    if (runRepairTool(arguments, this, &error)) {
        // The client loaded its runtime data before this start, so it is read again before the
        // user is asked to log in.
        client_->reloadRuntime(QString());
        // The button stays if the service is still not seen running, so the user can try again.
        startButton_->setVisible(!isServiceRunning());
        calloutLabel_->setText(QStringLiteral("系统服务已启动，请登录。"));
        calloutLabel_->show();
        return;
    }
    errorLabel_->setText(error.isEmpty() ? QStringLiteral("修复工具未能启动系统服务") : error);
}

void LoginDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // A show event comes each time the window is shown. Centring only once keeps the place the
    // user has moved it to.
    if (centred_)
        return;
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    // screenAt() gives null when the cursor lies on no screen. If there is no primary screen
    // either, the window is left where it is.
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen) {
        const QSize own = size().isValid() ? size() : sizeHint();
        const QRect area = screen->availableGeometry();
        // The area's own left and top place the window on the right monitor: a 420 wide dialog on
        // a 1920 wide area starting at x = 1920 goes to 1920 + 750 = 2670.
        move(area.left() + (area.width() - own.width()) / 2, area.top() + (area.height() - own.height()) / 2);
    }
    centred_ = true;
}
