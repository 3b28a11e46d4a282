#pragma once
// Runs a program to its end while the test's event loop keeps turning, so that a server in the
// test's own process can answer it meanwhile.
#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <QTest>

struct ProgramResult {
    bool finished = false; // false: it did not start, or was killed at the time limit
    bool crashed = false;
    int exitCode = -1; // -1 unless it finished normally
    QByteArray out;
    QByteArray err;
};

// `input`, when not null, is written to the program's standard input, which is then closed.
inline ProgramResult runProgram(const QString& program, const QStringList& arguments,
                                const QByteArray& input = QByteArray(), int timeoutMs = 30000)
{
    constexpr int kStartWaitMs = 10000;
    QProcess process;
    process.start(program, arguments);
    ProgramResult result;
    if (!process.waitForStarted(kStartWaitMs))
        return result;
    if (!input.isNull()) {
        process.write(input);
        process.closeWriteChannel();
    }
    (void)QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, timeoutMs);
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(kStartWaitMs);
        return result;
    }
    result.finished = true;
    result.crashed = process.exitStatus() != QProcess::NormalExit;
    result.exitCode = result.crashed ? -1 : process.exitCode();
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}
