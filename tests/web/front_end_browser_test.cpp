// The built front end in a real headless Chromium against the real kova-service: sign in
// through the form, see the dashboard, walk into a folder and fetch an uploaded file, sign out.
// The workflows in depth are the Node suites under web/tests; this one needs no npm package.
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include "devtools_pipe.h"
#include "support/qt_gtest_print.h"
#include "support/service_process.h"
#include "support/temp_data_dir.h"

namespace {

const QString kBrowser = QStringLiteral("/usr/bin/chromium");
const QString kPassword = QStringLiteral("attic-pass-7");

// Turns text into a JavaScript string literal by way of a one-element JSON array: admin becomes
// ["admin"], mid(1) drops the opening bracket and chopped(1) the closing one, leaving "admin" with
// its quotes. Quotes and backslashes inside the text come out escaped, so the result can be pasted
// into a script as it is.
QString quoted(const QString& text)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

// kova-service over a private data directory, serving the built web root.
class FrontEndService {
public:
    // True once the process runs and answers HTTP. The settings file has to be written before the
    // launch, as the service gets its port and admin password from there.
    bool start()
    {
        QJsonObject config = privatePortSettings();
        config.insert(QStringLiteral("serverName"), QStringLiteral("Attic-NAS"));
        config.insert(QStringLiteral("defaultAdminPassword"), kPassword);
        config.insert(QStringLiteral("tls"), QJsonObject{{QStringLiteral("enabled"), false}});
        // The manifest address is on loopback, so an update check during the test stays on this
        // machine.
        config.insert(QStringLiteral("updates"),
                      QJsonObject{{QStringLiteral("manifestUrl"), QStringLiteral("https://127.0.0.1:9/manifest.json")}});
        if (!writeServiceSettings(data_.dataDir(), config))
            return false;
        // Read from the same settings the service is given, so base() and the service agree on the
        // port.
        port_ = quint16(config.value(QStringLiteral("httpPort")).toInt());
        // Merged so that output() also carries what the service wrote to stderr when a start
        // fails.
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(QStringLiteral(KOVA_BIN_DIR "/kova-service"),
                       {QStringLiteral("--console"), QStringLiteral("--data-root"), data_.dataDir(),
                        QStringLiteral("--web-root"), QStringLiteral(KOVA_WEB_ROOT)});
        // The Running check keeps an answer from some other process on that port from counting
        // after this one has exited. qWaitFor handles events between tries, which lets the process
        // state change be noticed.
        return process_.waitForStarted(10000)
            && QTest::qWaitFor([this] { return process_.state() == QProcess::Running && answersHttp(port_, 1000); }, 20000);
    }
    // Asks for an orderly end first and kills after 10 seconds; the last wait collects the killed
    // process before the members are destroyed.
    ~FrontEndService()
    {
        process_.terminate();
        if (!process_.waitForFinished(10000))
            process_.kill();
        process_.waitForFinished(5000);
    }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }
    bool running() const { return process_.state() == QProcess::Running; }
    // Reading drains the buffer: a second call returns just what was written since.
    QByteArray output() { return process_.readAll(); }

private:
    // Declared before process_, so it is destroyed after it and the directory outlives the process
    // that uses it.
    TempDataDir data_{TempDataDir::DefaultStorageRoot};
    QProcess process_;
    quint16 port_ = 0;
};

TEST(FrontEndBrowser, SignsInSeesTheDashboardAndListsAnUploadedFile)
{
    if (!QFileInfo(kBrowser).isExecutable())
        GTEST_SKIP() << "chromium is not installed (scripts/deps.sh installs it)";
    // A missing browser skips the test, but a missing web bundle fails it: the bundle belongs to
    // the build.
    ASSERT_TRUE(QFileInfo(QStringLiteral(KOVA_WEB_ROOT "/web/login/index.html")).isFile()) << "the web bundle is not built";
    FrontEndService service;
    ASSERT_TRUE(service.start()) << service.output().toStdString();
    // Declared after the service, so on an early return the browser is destroyed while the service
    // still runs.
    DevToolsBrowser browser;
    ASSERT_TRUE(browser.start(kBrowser));

    // Without a session the dashboard sends the visitor to the sign-in page.
    ASSERT_TRUE(browser.navigate(service.base() + QStringLiteral("/web/dashboard/")));
    // Waits for the form's button as well as the path, since the fill script below would find
    // nothing in a page that is still loading.
    ASSERT_TRUE(browser.waitFor(QStringLiteral("location.pathname === '/web/login/' && !!document.querySelector('#login button')")));

    // The placeholders stand without quotes because quoted() supplies them. The closing true is
    // reached only if each element was found, so toBool() shows that the form was really
    // submitted.
    const QString fill = QStringLiteral(
        "(() => { const f = document.getElementById('login');"
        " f.querySelector('input[name=username]').value = %1;"
        " f.querySelector('input[name=password]').value = %2;"
        " f.querySelector('button[type=submit]').click(); return true; })()");
    // A wrong password keeps the visitor on the form with a sentence and the code.
    ASSERT_TRUE(browser.evaluate(fill.arg(quoted(QStringLiteral("admin")), quoted(QStringLiteral("wrong")))).toBool());
    // The answer to the sign-in arrives after the click has returned, so the text is waited for
    // and not read at once.
    ASSERT_TRUE(browser.waitFor(QStringLiteral("document.getElementById('error').textContent.includes('用户名或密码不正确')")));
    EXPECT_TRUE(browser.evaluate(QStringLiteral("document.getElementById('error').textContent")).toString().contains(
        QStringLiteral("invalid_credentials")));
    EXPECT_EQ(browser.evaluate(QStringLiteral("location.pathname")).toString(), QStringLiteral("/web/login/"));

    ASSERT_TRUE(browser.evaluate(fill.arg(quoted(QStringLiteral("admin")), quoted(kPassword))).toBool());
    // Waiting for the full row count too keeps the checks below from reading a half-filled table.
    ASSERT_TRUE(browser.waitFor(QStringLiteral(
        "location.pathname === '/web/dashboard/' && document.querySelectorAll('#services tr').length === 7")));
    EXPECT_EQ(browser.evaluate(QStringLiteral("document.getElementById('server-name').textContent")).toString(),
              QStringLiteral("Attic-NAS"));
    const QJsonArray api = browser
                               .evaluate(QStringLiteral(
                                   "Array.from(document.querySelectorAll('#services tr[data-id=api] td'), c => c.textContent)"))
                               .toArray();
    ASSERT_EQ(api.size(), 3);
    EXPECT_EQ(api[1].toString(), QStringLiteral("运行中"));
    EXPECT_EQ(browser.evaluate(QStringLiteral("document.querySelector('#services tr[data-id=smb] .state').textContent"))
                  .toString(),
              QStringLiteral("已停止"));

    // Two files through the API with the page's own session; markup in a file stays text.
    const QByteArray note = "notes for the browser <b>not markup</b>\n";
    // The script yields a promise for the HTTP status, and the token is the one the page stored at
    // sign-in, so the upload runs under the same session.
    const QString upload = QStringLiteral(
        "fetch('/api/files/upload', {method: 'POST', headers: {'Content-Type': 'application/json',"
        " Authorization: 'Bearer ' + localStorage.getItem('kova.token')}, body: JSON.stringify({path: %1, contentBase64: %2})})"
        ".then(r => r.status)");
    // No step creates docs: the upload to a path below it is expected to bring the folder into
    // being.
    ASSERT_EQ(browser.evaluate(upload.arg(quoted(QStringLiteral("/home/docs/read me.txt")),
                                          quoted(QString::fromLatin1(note.toBase64())))).toInt(), 200);
    ASSERT_EQ(browser.evaluate(upload.arg(quoted(QStringLiteral("/home/top.txt")), quoted(QStringLiteral("dG9w")))).toInt(), 200);

    // Files: the folder first, then the file; the folder opens.
    ASSERT_TRUE(browser.evaluate(QStringLiteral("document.querySelector('header nav a[href=\"/web/files/\"]').click(), true")).toBool());
    ASSERT_TRUE(browser.waitFor(QStringLiteral("document.querySelectorAll('#items tr[data-name]').length === 2")));
    EXPECT_EQ(browser.evaluate(QStringLiteral("Array.from(document.querySelectorAll('#items tr[data-name]'), r => r.dataset.name)"))
                  .toArray(),
              (QJsonArray{QStringLiteral("docs"), QStringLiteral("top.txt")}));
    // click() returns undefined; the comma expression makes the script yield true, so the
    // assertion tells a click from a script that threw.
    ASSERT_TRUE(browser.evaluate(QStringLiteral("document.querySelector('#items tr.folder button.open').click(), true")).toBool());
    // The parent listing also holds one file row, top.txt, so the row count alone could be met
    // before the folder opens. The second crumb tells the two listings apart.
    ASSERT_TRUE(browser.waitFor(QStringLiteral("document.querySelectorAll('#crumbs a').length === 2"
                                               " && document.querySelectorAll('#items tr.file').length === 1")));
    EXPECT_EQ(browser.evaluate(QStringLiteral("document.querySelector('#items tr.file .name').textContent")).toString(),
              QStringLiteral("read me.txt"));
    // The file opens in the text viewer, shown as text.
    ASSERT_TRUE(browser.evaluate(QStringLiteral("document.querySelector('#items tr.file button.open').click(), true")).toBool());
    // The ?. gives undefined while the viewer is not there yet, so the wait goes on without a
    // script error. On a timeout the page's markup goes into the failure message.
    ASSERT_TRUE(browser.waitFor(QStringLiteral("document.querySelector('.text-view')?.textContent.includes('not markup')")))
        << browser.evaluate(QStringLiteral("document.querySelector('main').innerHTML")).toString().toStdString();
    // Compared as bytes with the whole upload, tags and final newline included.
    EXPECT_EQ(browser.evaluate(QStringLiteral("document.querySelector('.text-view').textContent")).toString().toUtf8(), note);
    // The default of -1 keeps a result that is not a number from passing as the expected 0.
    EXPECT_EQ(browser.evaluate(QStringLiteral("document.querySelectorAll('.text-view b').length")).toInt(-1), 0);

    // Signing out ends the session and returns to the form.
    ASSERT_TRUE(browser.evaluate(QStringLiteral("document.getElementById('logout').click(), true")).toBool());
    ASSERT_TRUE(browser.waitFor(QStringLiteral("location.pathname === '/web/login/' && !localStorage.getItem('kova.token')")));
    // Closed first, so the check below also covers the service outliving its client.
    browser.close();
    EXPECT_TRUE(service.running());
}

} // namespace
