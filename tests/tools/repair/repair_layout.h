#pragma once
// kova-repair and a stand-in core copied into one temporary folder (the tool finds
// kova-service beside itself), over a private system drive.
#include "platform/machine_state.h"
#include "platform/scm_test_support.h"
#include "support/temp_system_drive.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <fstream>
#include <string>

struct ToolRun {
    int exitCode = -1;
    QString out;
    QString err;
};

class RepairLayout {
public:
    RepairLayout()
    {
        QFile::copy(QStringLiteral(KOVA_BIN_DIR "/kova-repair"), toolPath());
        QFile::copy(QStringLiteral(KOVA_BIN_DIR "/repair_fake_core_service"), corePath());
    }
    ~RepairLayout() { ServiceProcessGuard::endAll(); }

    QString dir() const { return folder_.path(); }
    QString toolPath() const { return folder_.filePath(QStringLiteral("kova-repair")); }
    QString corePath() const { return folder_.filePath(QStringLiteral("kova-service")); }
    const std::string& drive() const { return drive_.path(); }

    // The data directory by the default rule: the folder lies outside any source tree.
    QString defaultDataDir() const { return QString::fromStdString(drive()) + QStringLiteral("/ProgramData/KOVA"); }

    // What a registered program's command line ends in: the data directory it runs on.
    static std::string dataRootArguments(const QString& dataDir) { return " --data-root \"" + dataDir.toStdString() + "\""; }

    // The arguments the stand-in core was last started with.
    QStringList coreArguments() const
    {
        QFile file(QString::fromStdString(drive() + "/core-args"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts)
                                              : QStringList();
    }

    // KOVA_DATA_ROOT for the tool's runs; empty leaves it unset.
    QString dataRootVariable;

    void setCoreMode(const std::string& mode) const { std::ofstream(drive() + "/core-mode") << mode << "\n"; }

    int coreStarts() const
    {
        std::ifstream in(drive() + "/core-starts");
        int count = 0;
        for (std::string line; std::getline(in, line);)
            ++count;
        return count;
    }

    ToolRun run(const QStringList& arguments, const QString& elevated = QStringLiteral("1")) const
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("KOVA_ELEVATED"), elevated);
        environment.remove(QStringLiteral("KOVA_DATA_ROOT"));
        environment.remove(QStringLiteral("ProgramData"));
        if (!dataRootVariable.isEmpty())
            environment.insert(QStringLiteral("KOVA_DATA_ROOT"), dataRootVariable);
        process.setProcessEnvironment(environment);
        process.start(toolPath(), arguments);
        ToolRun result;
        if (!process.waitForStarted(10000) || !process.waitForFinished(60000))
            return result;
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = QString::fromUtf8(process.readAllStandardOutput());
        result.err = QString::fromUtf8(process.readAllStandardError());
        return result;
    }

    static void inject(const std::string& operation, unsigned code)
    {
        platform::MachineState::update([&](nlohmann::json& state) {
            state["failures"][operation] = code;
            return true;
        });
    }

    static nlohmann::json service(const std::string& name)
    {
        return platform::MachineState::read()["services"].value(name, nlohmann::json::object());
    }

private:
    ServiceProcessGuard guard_;
    TempSystemDrive drive_;
    QTemporaryDir folder_;
};
