// The stand-in front end in a real headless Chromium against the real kova-service: log in
// through the form, see the dashboard, walk into a folder and fetch an uploaded file.
#include "server/api/router_service_support.h"

#include <QFileInfo>

#include "devtools_pipe.h"

using namespace servicetest;

namespace {

const QString kBrowser = QStringLiteral("/usr/bin/chromium");

QString quoted(const QString& text)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

TEST(FrontEndBrowser, LogsInSeesTheDashboardAndListsAnUploadedFile)
{
    if (!QFileInfo(kBrowser).isExecutable())
        GTEST_SKIP() << "chromium is not installed (scripts/deps.sh installs it)";
    ServiceRun service;
    ASSERT_TRUE(service.start(QJsonObject{{QStringLiteral("serverName"), QStringLiteral("Attic-NAS")}}))
        << service.output().toStdString();
    const QString token = service.login(QStringLiteral("admin"), QStringLiteral("maple735"));
    ASSERT_FALSE(token.isEmpty());
    const QByteArray note = "notes for the browser <b>not markup</b>\n";
    auto upload = [&](const QString& path, const QByteArray& bytes) {
        return service.post(QStringLiteral("/api/files/upload"),
                            {{QStringLiteral("path"), path},
                             {QStringLiteral("contentBase64"), QString::fromLatin1(bytes.toBase64())}},
                            token)
            .status;
    };
    ASSERT_EQ(upload(QStringLiteral("/home/docs/read me.txt"), note), 200);
    ASSERT_EQ(upload(QStringLiteral("/home/top.txt"), "top"), 200);

    DevToolsBrowser browser;
    ASSERT_TRUE(browser.start(kBrowser));
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(service.port());

    // Without a session the dashboard sends the visitor to the login page.
    ASSERT_TRUE(browser.navigate(base + QStringLiteral("/web/dashboard/")));
    ASSERT_TRUE(browser.waitFor(QStringLiteral("location.pathname === '/web/login/' && document.readyState === 'complete'")));

    // A wrong password keeps the visitor on the form with a message.
    const QString fill = QStringLiteral(
        "(() => { const f = document.querySelector('form');"
        " f.querySelector('input[name=username]').value = %1;"
        " f.querySelector('input[name=password]').value = %2;"
        " f.querySelector('button[type=submit]').click(); return true; })()");
    ASSERT_TRUE(browser.evaluate(fill.arg(quoted(QStringLiteral("admin")), quoted(QStringLiteral("wrong")))).toBool());
    ASSERT_TRUE(browser.waitFor(QStringLiteral("document.getElementById('error').textContent.startsWith('登录失败')")));
    EXPECT_EQ(browser.evaluate(QStringLiteral("location.pathname")).toString(), QStringLiteral("/web/login/"));

    ASSERT_TRUE(browser.evaluate(fill.arg(quoted(QStringLiteral("admin")), quoted(QStringLiteral("maple735")))).toBool());
    ASSERT_TRUE(browser.waitFor(QStringLiteral(
        "location.pathname === '/web/dashboard/' && document.querySelectorAll('#services tr').length === 7")));
    EXPECT_EQ(browser.evaluate(QStringLiteral("document.getElementById('server-name').textContent")).toString(),
              QStringLiteral("Attic-NAS"));
    EXPECT_TRUE(browser.evaluate(QStringLiteral("document.getElementById('storage').textContent")).toString().contains(
        QStringLiteral("存储")));
    const QJsonArray api = browser
                               .evaluate(QStringLiteral(
                                   "Array.from(document.querySelectorAll('#services tr[data-id=api] td'), c => c.textContent)"))
                               .toArray();
    ASSERT_EQ(api.size(), 3);
    EXPECT_EQ(api[0].toString(), QStringLiteral("文件服务 API"));
    EXPECT_EQ(api[1].toString(), QStringLiteral("运行中"));
    EXPECT_EQ(api[2].toString(), QStringLiteral("HTTP ready"));
    EXPECT_EQ(browser.evaluate(QStringLiteral("document.querySelector('#services tr[data-id=smb] .state').textContent"))
                  .toString(),
              QStringLiteral("已停止"));

    // Files: /home lists the folder first, then the file; the folder opens.
    ASSERT_TRUE(browser.evaluate(QStringLiteral("document.querySelector('nav a[href=\"/web/files/\"]').click(), true")).toBool());
    ASSERT_TRUE(browser.waitFor(QStringLiteral("document.querySelectorAll('#items tr').length === 2")));
    EXPECT_EQ(browser.evaluate(QStringLiteral("Array.from(document.querySelectorAll('#items a'), a => a.textContent)"))
                  .toArray(),
              (QJsonArray{QStringLiteral("docs/"), QStringLiteral("top.txt")}));
    ASSERT_TRUE(browser.evaluate(QStringLiteral("document.querySelector('#items tr.folder a').click(), true")).toBool());
    // /home already shows one file: wait for the folder's own path, not only the count.
    ASSERT_TRUE(browser.waitFor(QStringLiteral("document.getElementById('path').textContent === '/home/docs'"
                                               " && document.querySelectorAll('#items tr.file').length === 1")));
    EXPECT_EQ(browser.evaluate(QStringLiteral("document.getElementById('path').textContent")).toString(),
              QStringLiteral("/home/docs"));
    EXPECT_EQ(browser.evaluate(QStringLiteral("document.querySelector('#items tr.file a').textContent")).toString(),
              QStringLiteral("read me.txt"));
    EXPECT_EQ(browser.evaluate(QStringLiteral("document.querySelectorAll('#items b').length")).toInt(-1), 0);
    // The file's link downloads its bytes.
    EXPECT_EQ(browser.evaluate(QStringLiteral("fetch(document.querySelector('#items tr.file a').href).then(r => r.text())"))
                  .toString()
                  .toUtf8(),
              note);
    // Up again.
    ASSERT_TRUE(browser.evaluate(QStringLiteral("document.querySelector('#items a.parent').click(), true")).toBool());
    ASSERT_TRUE(browser.waitFor(QStringLiteral("document.getElementById('path').textContent === '/home'"
                                               " && document.querySelectorAll('#items tr').length === 2")));

    // Logging out ends the session and returns to the form.
    ASSERT_TRUE(browser.evaluate(QStringLiteral("document.getElementById('logout').click(), true")).toBool());
    ASSERT_TRUE(browser.waitFor(QStringLiteral("location.pathname === '/web/login/' && !sessionStorage.getItem('kovaToken')")));
    browser.close();
    EXPECT_TRUE(service.running());
}

} // namespace
