// A second kova-service next to a running one, as real processes on one simulated machine: on
// the same data directory it stops at once and changes nothing; on another data directory whose
// port is taken it fails its start without undoing what the running core published.
#include "platform/machine_state.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>

#include <gtest/gtest.h>

#include <string>

#include "support/program_run.h"
#include "support/qt_gtest_print.h"
#include "support/service_process.h"
#include "support/temp_system_drive.h"

namespace {

using nlohmann::json;

// What a core may change on the machine: shares, the guest settings in the registry and the
// accounts, the firewall rules and the certificate stores.
json machineParts()
{
    const json state = platform::MachineState::read();
    json parts = json::object();
    for (const char* key : {"shares", "registry", "users", "firewall", "certStores", "folderAcls"})
        parts[key] = state.value(key, json());
    return parts;
}

std::vector<std::string> shareNames()
{
    std::vector<std::string> names;
    for (const json& share : platform::MachineState::read().value("shares", json::array()))
        names.push_back(share.value("name", std::string()));
    return names;
}

// Every file and folder below `root` with its size and modification time, the running core's own
// log aside (it keeps writing).
QMap<QString, QString> treeState(const QString& root, const QString& skipped)
{
    QMap<QString, QString> files;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.startsWith(skipped))
            continue;
        const QFileInfo info(path);
        files.insert(path, QStringLiteral("%1 %2 %3")
                               .arg(info.isDir() ? QStringLiteral("dir") : QString::number(info.size()))
                               .arg(info.lastModified().toMSecsSinceEpoch())
                               .arg(info.permissions()));
    }
    return files;
}

QJsonObject runtimeOf(const QString& dataDir)
{
    QFile file(dataDir + QStringLiteral("/runtime.json"));
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
}

class SecondCoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = QString::fromStdString(drive_.path());
        dataDir_ = root_ + QStringLiteral("/data");
        // SMB goes into machine.json alone: no smbd is needed to see what a core publishes.
        qputenv("KOVA_SMB_BACKEND", "off");
        qputenv("KOVA_ELEVATED", "1");
    }
    void TearDown() override
    {
        qunsetenv("KOVA_SMB_BACKEND");
        qunsetenv("KOVA_ELEVATED");
    }

    // The first core: TLS on (its certificate goes into the machine's store), SMB on, running
    // once runtime.json names it.
    void startFirstCore()
    {
        QJsonObject settings = privatePortSettings(true);
        settings.insert(QStringLiteral("smb"), QJsonObject{{QStringLiteral("enabled"), true}});
        settings.insert(QStringLiteral("updates"), QJsonObject{{QStringLiteral("manifestUrl"),
                                                                QStringLiteral("https://127.0.0.1:9/manifest.json")}});
        ASSERT_TRUE(writeServiceSettings(dataDir_, settings));
        port_ = quint16(settings.value(QStringLiteral("httpPort")).toInt());
        ASSERT_TRUE(first_.launch(dataDir_));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return runtimeOf(dataDir_).value(QStringLiteral("pid")).toInt() == int(first_.process()->processId()); },
            ServiceProcess::kStartWaitMs))
            << first_.output().toStdString();
        ASSERT_EQ(shareNames(), (std::vector<std::string>{"homes", "media", "public"}));
    }

    ProgramResult runCore(const QString& dataDir)
    {
        return runProgram(QStringLiteral(KOVA_BIN_DIR "/kova-service"),
                          {QStringLiteral("--console"), QStringLiteral("--data-root"), dataDir});
    }

    TempSystemDrive drive_;
    QString root_;
    QString dataDir_;
    quint16 port_ = 0;
    ServiceProcess first_;
};

} // namespace

TEST_F(SecondCoreTest, OnTheSameDataDirectoryItStopsAtOnceAndChangesNothing)
{
    startFirstCore();
    const json machineBefore = machineParts();
    ASSERT_FALSE(machineBefore["firewall"].is_null());
    const QString ownLog = dataDir_ + QStringLiteral("/logs");
    const QString machineFolder = root_ + QStringLiteral("/Windows");
    const QMap<QString, QString> treeBefore = treeState(root_, ownLog);
    const QByteArray logBefore = first_.output();

    const ProgramResult second = runCore(dataDir_);
    ASSERT_TRUE(second.finished);
    EXPECT_NE(second.exitCode, 0);
    const qint64 pid = first_.process()->processId();
    EXPECT_EQ(QString::fromLocal8Bit(second.err),
              QStringLiteral("Another KOVA core (process %1, https://127.0.0.1:%2) already runs on the data directory "
                             "%3; this one does not start\n")
                  .arg(pid)
                  .arg(port_)
                  .arg(dataDir_));

    // kova-repair next to it registers the service and says who runs there instead of starting it.
    const ProgramResult repair = runProgram(QStringLiteral(KOVA_BIN_DIR "/kova-repair"),
                                            {QStringLiteral("--repair"), QStringLiteral("--data-root"), dataDir_});
    ASSERT_TRUE(repair.finished);
    EXPECT_EQ(repair.exitCode, 1);
    EXPECT_EQ(repair.err, second.err);
    EXPECT_FALSE(repair.err.contains("服务启动失败"));

    EXPECT_EQ(machineParts(), machineBefore);
    // machine.json is rewritten whole (kova-repair registered the service in it): its parts are
    // compared above, the rest of the drive file by file.
    const QMap<QString, QString> treeAfter = treeState(root_, ownLog);
    QStringList changed;
    for (auto it = treeBefore.cbegin(); it != treeBefore.cend(); ++it) {
        if (treeAfter.value(it.key()) != it.value())
            changed << it.key();
    }
    for (auto it = treeAfter.cbegin(); it != treeAfter.cend(); ++it) {
        if (!treeBefore.contains(it.key()))
            changed << it.key();
    }
    changed.removeAll(machineFolder);
    changed.removeAll(machineFolder + QStringLiteral("/machine.json"));
    changed.removeAll(machineFolder + QStringLiteral("/machine.json.prev"));
    EXPECT_TRUE(changed.isEmpty()) << changed.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(runtimeOf(dataDir_).value(QStringLiteral("pid")).toInt(), int(pid));
    EXPECT_TRUE(first_.running());

    // And the running core heard nothing of it.
    const QByteArray later = first_.output().mid(logBefore.size());
    EXPECT_FALSE(later.contains("SMB share removed")) << later.toStdString();
    EXPECT_FALSE(later.contains("listen failed")) << later.toStdString();
}

TEST_F(SecondCoreTest, AStartThatFailsOnATakenPortUndoesNothingItDidNotDo)
{
    startFirstCore();
    const json machineBefore = machineParts();

    // Another installation on this machine, configured onto the running core's port.
    const QString otherData = root_ + QStringLiteral("/other-data");
    QJsonObject settings = privatePortSettings();
    settings.insert(QStringLiteral("httpPort"), int(port_));
    settings.insert(QStringLiteral("tls"), QJsonObject{{QStringLiteral("enabled"), false}});
    ASSERT_TRUE(writeServiceSettings(otherData, settings));
    const ProgramResult other = runCore(otherData);
    ASSERT_TRUE(other.finished);
    EXPECT_NE(other.exitCode, 0);
    EXPECT_TRUE((other.out + other.err).contains("HTTP start failed")) << (other.out + other.err).toStdString();

    EXPECT_EQ(shareNames(), (std::vector<std::string>{"homes", "media", "public"}));
    EXPECT_EQ(machineParts()["shares"], machineBefore["shares"]);
    EXPECT_EQ(machineParts()["registry"], machineBefore["registry"]);
    EXPECT_FALSE((other.out + other.err).contains("SMB share removed")) << other.out.toStdString();
    EXPECT_TRUE(first_.running());
}
