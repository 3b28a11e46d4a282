/*
 * Checks how the service reads its command line, from single switches up to what the built program
 * prints and returns. Args turns a list of strings into the argc and argv that argValue, hasArg
 * and selectCommand take, and those three are called in this process over tables of cases.
 * runService starts the real kova-service for the help and worker switches, where exit code and
 * output streams matter. The in-process usage test and the help runs compare against the same
 * kExpectedUsage, so a change to the usage text has to be made there too.
 */
#include "server/app/command_line.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/program_run.h"

using entry::Command;

namespace {

// argv for a list of arguments after the program name.
class Args {
public:
    // pointers_ refers to the characters held in texts_, so argv() is valid only while this object
    // lives, and a copied Args would still point into the strings of the one it came from.
    explicit Args(std::vector<std::string> args) : texts_(std::move(args))
    {
        // The program name has to go in before the loop below takes addresses: inserting at the
        // front moves the strings, and a short string may keep its characters inside the object,
        // so earlier pointers would go stale.
        texts_.insert(texts_.begin(), "kova-service");
        for (std::string& text : texts_)
            pointers_.push_back(text.data());
        // As in main, argv[argc] is null. argc() counts texts_ and so leaves this entry out: for
        // {"--console"} it is 2 while pointers_ holds 3.
        pointers_.push_back(nullptr);
    }
    int argc() const { return int(texts_.size()); }
    char** argv() { return pointers_.data(); }

private:
    std::vector<std::string> texts_;
    std::vector<char*> pointers_;
};

const char kExpectedUsage[] =
    "KOVA NAS system service (name: KOVA)\n"
    "  --install              Register with SCM (requires admin). Then start via --start or services.msc\n"
    "  --uninstall            Stop and remove the Windows service (requires admin)\n"
    "  --start                Start the installed service (same as services.msc / net start KOVA)\n"
    "  --stop                 Stop the installed service (same as services.msc / net stop KOVA)\n"
    "  --console              Run in the foreground (not SCM)\n"
    "  --still-worker         Decode one HEIC/DNG to JPEG (internal)\n"
    "  --data-root <path>     Data directory (default: %ProgramData%\\KOVA, or <exe>/data in a source tree)\n"
    "  --web-root <path>      Static Web UI root\n";

ProgramResult runService(const QStringList& arguments)
{
    // The path is joined from adjacent literals at compile time, so KOVA_BIN_DIR has to be defined
    // as a string literal.
    return runProgram(QStringLiteral(KOVA_BIN_DIR "/kova-service"), arguments, QByteArray(), 10000);
}

} // namespace

TEST(ArgValue, ExactOrJoinedCaseSensitiveFirstHit)
{
    struct Case {
        std::vector<std::string> args;
        const char* expected; // nullptr: no value
    };
    // In the two-argument form the next argument is the value even if it looks like a switch,
    // hence "--console" as a result. A joined "--data-root=" ends the search with an empty value
    // and does not fall through to "x".
    const std::vector<Case> cases = {
        {{"--data-root=D:/nas"}, "D:/nas"},
        {{"--data-root", "D:/nas"}, "D:/nas"},
        {{"--Data-Root", "D:/nas"}, nullptr},
        {{"--data-root"}, nullptr},
        {{"--console", "--data-root"}, nullptr},
        {{"--data-root", "--console"}, "--console"},
        {{"--data-root=", "x"}, ""},
        {{"--data-root=a", "--data-root=b"}, "a"},
        {{"--data-rootx", "a"}, nullptr},
        {{"/data-root", "a"}, nullptr},
    };
    for (const Case& c : cases) {
        Args args(c.args);
        const QString value = entry::argValue(args.argc(), args.argv(), QStringLiteral("--data-root"));
        if (c.expected)
            EXPECT_EQ(value.toStdString(), c.expected) << testing::PrintToString(c.args);
        else
            EXPECT_TRUE(value.isEmpty()) << testing::PrintToString(c.args);
    }
    // The program name itself is never read.
    Args self({});
    EXPECT_TRUE(entry::argValue(self.argc(), self.argv(), QStringLiteral("kova-service")).isNull());
}

TEST(HasArg, AnyDashesOrSlashesAnyCase)
{
    struct Case {
        const char* arg;
        const char* name;
        bool matches;
    };
    // Leading dashes and slashes in any mix and outer spaces do not count, but the rest must equal
    // the name as a whole. "--data-root=x" therefore does not match "data-root".
    const std::vector<Case> cases = {
        {"--install", "install", true}, {"-INSTALL", "install", true}, {"/install", "install", true},
        {"install", "install", true},   {"-/-/install", "install", true}, {"  --install ", "install", true},
        {"--installx", "install", false}, {"-h", "h", true},            {"/h", "h", true},
        {"h", "h", true},               {"/?", "?", true},               {"?", "?", true},
        {"--help", "h", false},         {"--data-root=x", "data-root", false},
    };
    for (const Case& c : cases) {
        Args args({c.arg});
        EXPECT_EQ(entry::hasArg(args.argc(), args.argv(), QLatin1String(c.name)), c.matches)
            << c.arg << " vs " << c.name;
    }
}

TEST(SelectCommand, FirstSwitchInOrderOfPrecedence)
{
    struct Case {
        std::vector<std::string> args;
        Command expected;
    };
    // The precedence is OnnxWorker, StillWorker, Help, Install, Uninstall, Start, Stop, Console,
    // then Service when no switch matches. Each neighbouring pair of switches appears with the
    // weaker one first, so picking by position on the command line would fail.
    const std::vector<Case> cases = {
        {{}, Command::Service},
        {{"--data-root", "x"}, Command::Service},
        {{"--console", "--onnx-worker"}, Command::OnnxWorker},
        {{"--still-worker", "--onnx-worker"}, Command::OnnxWorker},
        {{"--help", "--still-worker"}, Command::StillWorker},
        {{"--install", "-h"}, Command::Help},
        {{"/?", "--install"}, Command::Help},
        {{"--help"}, Command::Help},
        {{"--uninstall", "--install"}, Command::Install},
        {{"--install", "--start"}, Command::Install},
        {{"install"}, Command::Install},
        {{"/INSTALL"}, Command::Install},
        {{"--start", "--uninstall"}, Command::Uninstall},
        {{"--stop", "--start"}, Command::Start},
        {{"--console", "--stop"}, Command::Stop},
        {{"--console", "--data-root", "x"}, Command::Console},
        {{"--data-root", "install"}, Command::Install}, // the value is an argument like any other
    };
    for (const Case& c : cases) {
        Args args(c.args);
        EXPECT_EQ(entry::selectCommand(args.argc(), args.argv()), c.expected) << testing::PrintToString(c.args);
    }
}

TEST(Usage, TextIsByteExact)
{
    EXPECT_EQ(entry::usageText().toStdString(), kExpectedUsage);
    // Every description starts in column 26.
    const QList<QByteArray> lines = entry::usageText().split('\n');
    for (int i = 1; i < lines.size() - 1; ++i) {
        EXPECT_TRUE(lines[i].startsWith("  --")) << lines[i].toStdString();
        // Index 25 is column 26 counted from one. Together with the space at index 24 this catches
        // a description shifted either way.
        EXPECT_NE(lines[i].at(25), ' ') << lines[i].toStdString();
        EXPECT_EQ(lines[i].at(24), ' ') << lines[i].toStdString();
    }
}

TEST(Usage, HelpSwitchesPrintItToStandardErrorAndExitZero)
{
    for (const char* helpSwitch : {"--help", "-h", "/?", "H"}) {
        // Help outranks --install, so the run prints the usage and does not go on to register the
        // service.
        const ProgramResult ran = runService({QLatin1String(helpSwitch), QStringLiteral("--install")});
        ASSERT_TRUE(ran.finished) << helpSwitch;
        EXPECT_FALSE(ran.crashed);
        EXPECT_EQ(ran.exitCode, 0) << helpSwitch;
        EXPECT_EQ(ran.err.toStdString(), kExpectedUsage) << helpSwitch;
        EXPECT_TRUE(ran.out.isEmpty()) << helpSwitch;
    }
}

TEST(WorkerSwitches, AreRecognisedBeforeEveryOtherSwitch)
{
    // Both workers run before any other switch, and without their options say so.
    const ProgramResult still = runService({QStringLiteral("--help"), QStringLiteral("--still-worker")});
    ASSERT_TRUE(still.finished);
    // Exit code 2 tells the worker's refusal apart from help, which would have returned 0 and
    // printed the usage.
    EXPECT_EQ(still.exitCode, 2);
    EXPECT_EQ(still.err.toStdString(), "still_worker_args\n");
    const ProgramResult onnx = runService({QStringLiteral("--help"), QStringLiteral("--onnx-worker")});
    ASSERT_TRUE(onnx.finished);
    EXPECT_EQ(onnx.exitCode, 2);
    EXPECT_EQ(onnx.err.toStdString(), "onnxruntime_missing\n");
}
