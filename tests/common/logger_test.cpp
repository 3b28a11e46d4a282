/*
 * Drives the process-wide logger and checks what reaches the log file and the two standard
 * streams. The fixture gives each test a log path in a temporary folder, but nothing is written
 * there until the test passes that path to setLogFile. Console output is read by pointing a
 * stream's descriptor at a file and putting it back before the checks. The tests cover line format
 * and stream choice, escaping, cutting of long texts, rotation, Qt's own messages and a full disk.
 * Because the logger outlives each test, teardown detaches it from the file.
 */
#include "common/logger.h"

#include <QDir>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "support/app_test_support.h"
#include "support/small_tmpfs.h"

namespace {

constexpr qint64 kRotationSize = 8388608; // 8 MiB

// Captures what this process writes to one of its standard streams.
class StreamCapture {
public:
    // Flushes first, so that text still buffered goes to the real stream and not into the capture.
    // The duplicate keeps the original stream open until restore().
    explicit StreamCapture(int fd) : fd_(fd)
    {
        std::fflush(nullptr);
        path_ = dir_.path() + QStringLiteral("/capture");
        saved_ = ::dup(fd_);
        const int file = ::open(path_.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(file, fd_);
        ::close(file);
    }
    ~StreamCapture() { restore(); }
    // Ends the capture before reading, so later output is not included; a second call returns the
    // same text.
    QString text()
    {
        restore();
        return QString::fromLocal8Bit(readFileBytes(path_));
    }

private:
    // Runs from text() and again from the destructor, and saved_ at -1 makes the second run do
    // nothing. The flush has to come before the descriptor is switched back, or buffered text
    // would miss the capture file.
    void restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(nullptr);
        ::dup2(saved_, fd_);
        ::close(saved_);
        saved_ = -1;
    }
    int fd_;
    int saved_ = -1;
    QTemporaryDir dir_;
    QString path_;
};

class LoggerTest : public ::testing::Test {
protected:
    // Only sets the path. The "logs" folder does not exist yet, and setLogFile is expected to
    // create it.
    void SetUp() override { logPath_ = dir_.path() + QStringLiteral("/logs/lumo.log"); }
    // An empty path stops file logging before the temporary folder is deleted.
    void TearDown() override { Logger::instance().setLogFile(QString()); }
    QString logText() const { return QString::fromUtf8(readFileBytes(logPath_)); }
    QTemporaryDir dir_;
    QString logPath_;
};

} // namespace

TEST_F(LoggerTest, LineFormatLevelsAndStreams)
{
    struct Case {
        int level;
        const char* label;
        bool toStderr;
    };
    // Label and stream are chosen separately. An unknown level is labelled INFO, while the number
    // alone picks the stream: 2 and above go to standard error, so 7 does and -1 does not.
    const std::vector<Case> cases = {{0, "DEBUG", false}, {1, "INFO", false}, {2, "WARN", true},
                                     {3, "ERROR", true},  {7, "INFO", true},  {-1, "INFO", false}};
    // The dot matches no line break, so the pattern accepts exactly one line and fails if the
    // capture holds two.
    const QRegularExpression line(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[([A-Z]+)\\] (.*)\n$"));
    for (const Case& c : cases) {
        StreamCapture out(1);
        StreamCapture err(2);
        Logger::log(c.level, QStringLiteral("level %1 text").arg(c.level));
        // Both captures are read, and so both streams restored, before the first check; a failure
        // message then reaches the real console.
        const QString written = c.toStderr ? err.text() : out.text();
        const QString other = c.toStderr ? out.text() : err.text();
        const QRegularExpressionMatch match = line.match(written);
        ASSERT_TRUE(match.hasMatch()) << written.toStdString();
        EXPECT_EQ(match.captured(1), QLatin1String(c.label));
        EXPECT_EQ(match.captured(2), QStringLiteral("level %1 text").arg(c.level));
        EXPECT_TRUE(other.isEmpty()) << other.toStdString();
    }
}

TEST_F(LoggerTest, FileOnlyAfterSetLogFileAndTextUnchanged)
{
    Logger::instance().setLogFile(QString());
    logInfo(QStringLiteral("console only"));
    EXPECT_FALSE(QFile::exists(logPath_));

    Logger::instance().setLogFile(logPath_);
    EXPECT_TRUE(QFile::exists(logPath_)); // the folder was created
    // A control character (a file name's line break, an escape) is written as "\xNN": one call
    // is one line, which no name can split or forge.
    logWarn(QStringLiteral("two\nlines\x1b[2J\u0085 tab\tend"));
    logError(QStringLiteral("中文 text"));
    const QStringList lines = logText().split(QLatin1Char('\n'));
    // Two entries and the empty piece after the last line break.
    ASSERT_EQ(lines.size(), 3);
    // Only the control characters are replaced, by two hex digits each: the escape becomes \x1b,
    // while the "[2J" after it stays as plain text.
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" [WARN] two\\x0alines\\x1b[2J\\x85 tab\\x09end"))) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(" [ERROR] 中文 text")));
    EXPECT_FALSE(logText().contains(QStringLiteral("console only")));
}

TEST_F(LoggerTest, RotatesFromEightMebibytesOn)
{
    struct Case {
        qint64 size;
        bool rotates;
    };
    // The last size that stays and the first that rotates.
    for (const Case& c : {Case{kRotationSize - 1, false}, Case{kRotationSize, true}}) {
        // Also removes the ".1" file, which would otherwise upset the checks of a following case.
        QDir(dir_.path() + QStringLiteral("/logs")).removeRecursively();
        ASSERT_TRUE(writeFileBytes(logPath_, "x"));
        ASSERT_TRUE(QFile(logPath_).resize(c.size));
        Logger::instance().setLogFile(logPath_);
        logInfo(QStringLiteral("next line"));
        if (c.rotates) {
            EXPECT_EQ(QFileInfo(logPath_ + QStringLiteral(".1")).size(), c.size);
            EXPECT_TRUE(logText().endsWith(QStringLiteral(" [INFO] next line\n")));
            EXPECT_EQ(logText().count(QLatin1Char('\n')), 1);
        } else {
            EXPECT_FALSE(QFile::exists(logPath_ + QStringLiteral(".1")));
            // The size is tested before the line is written: at 8388607 bytes the line still goes
            // into the old file, although that takes it past the limit.
            EXPECT_GT(QFileInfo(logPath_).size(), c.size);
        }
        Logger::instance().setLogFile(QString());
    }
}

// However long a text reaches the logger, its entry stays short: one request cannot turn the
// rotation over and take the earlier history with it.
TEST_F(LoggerTest, LongTextsAreCutSoTheHistoryStays)
{
    Logger::instance().setLogFile(logPath_);
    logInfo(QStringLiteral("earlier history"));
    // Uncut, one such text would exceed the 8388608 bytes at which the log rotates, and two would
    // push the first entry out of the current file.
    const QString longText = QStringLiteral("name ") + QString(10 * 1000 * 1000, QLatin1Char('a'));
    logWarn(longText);
    logWarn(longText);
    // The emoji is two UTF-16 units, at positions 8191 and 8192, so a cut after 8192 units would
    // split it. The cut moves back to 8191, leaving 2 + 4 = 6 characters uncounted in the entry.
    const QString surrogates = QString(8191, QLatin1Char('b')) + QString::fromUtf8("\xF0\x9F\x98\x80") + QStringLiteral("tail");
    logWarn(surrogates);
    Logger::instance().setLogFile(QString());

    EXPECT_FALSE(QFile::exists(logPath_ + QStringLiteral(".1")));
    const QStringList lines = logText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("earlier history")));
    for (const QString& cut : {lines[1], lines[2]}) {
        // 8192 characters of text, 31 for time and level and 29 for the closing note make 8252.
        // The note itself gives 10000005 - 8192 = 9991813.
        EXPECT_LT(cut.size(), 8300);
        EXPECT_TRUE(cut.contains(QStringLiteral("[WARN] name aaa")));
        EXPECT_TRUE(cut.endsWith(QStringLiteral("aaa... (%1 more characters)").arg(longText.size() - 8192))) << cut.right(60).toStdString();
    }
    // A character is never cut in half.
    EXPECT_TRUE(lines[3].endsWith(QStringLiteral("b... (6 more characters)"))) << lines[3].right(60).toStdString();
    // Texts up to the bound are written whole.
    Logger::instance().setLogFile(logPath_);
    logInfo(QString(8192, QLatin1Char('c')));
    EXPECT_TRUE(logText().endsWith(QStringLiteral("[INFO] ") + QString(8192, QLatin1Char('c')) + QLatin1Char('\n')));
}

TEST_F(LoggerTest, KeepsTwoOldGenerations)
{
    Logger::instance().setLogFile(logPath_);
    for (int generation = 1; generation <= 3; ++generation) {
        logInfo(QStringLiteral("generation %1").arg(generation));
        ASSERT_TRUE(QFile(logPath_).resize(kRotationSize)); // the next line rotates
    }
    logInfo(QStringLiteral("current"));
    const QStringList files = QDir(dir_.path() + QStringLiteral("/logs")).entryList(QDir::Files, QDir::Name);
    EXPECT_EQ(files, (QStringList{QStringLiteral("lumo.log"), QStringLiteral("lumo.log.1"), QStringLiteral("lumo.log.2")}));
    EXPECT_TRUE(logText().contains(QStringLiteral("current")));
    EXPECT_TRUE(readFileBytes(logPath_ + QStringLiteral(".1")).contains("generation 3"));
    EXPECT_TRUE(readFileBytes(logPath_ + QStringLiteral(".2")).contains("generation 2"));
}

TEST_F(LoggerTest, QtMessagesAreRoutedIn)
{
    installQtMessageHandler();
    installQtMessageHandler(); // a second call changes nothing
    Logger::instance().setLogFile(logPath_);
    const QLoggingCategory custom("kova.test");
    // Messages of this category are discarded even as warnings. Other named categories appear as a
    // prefix to the text, and the default one adds none.
    const QLoggingCategory icc("qt.gui.icc");
    qWarning("plain warning");
    qCWarning(custom, "category warning");
    qCCritical(custom, "critical one");
    qInfo("informational");
    qDebug("debug is dropped");
    qCWarning(icc, "icc is dropped");
    const QString text = logText();
    EXPECT_TRUE(text.contains(QStringLiteral("[WARN] plain warning\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("[WARN] kova.test: category warning\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("[ERROR] kova.test: critical one\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("[INFO] informational\n")));
    EXPECT_FALSE(text.contains(QStringLiteral("dropped")));
    // Gives Qt its default handler back, so messages from later tests do not go through the
    // logger.
    qInstallMessageHandler(nullptr);
}

// A log file on a full disk takes whole lines or none: a line it cannot take goes to standard
// error (an INFO line too), the reason is told there once, and with room again the file goes on.
TEST_F(LoggerTest, ALineTheFullLogCannotTakeGoesToStandardError)
{
    // Mounted over the log folder before the logger opens its file, so the file lies on the small
    // disk and the capture files do not.
    SmallTmpfs disk(dir_.path() + QStringLiteral("/logs"), QStringLiteral("64k"));
    ASSERT_TRUE(disk.mounted());
    Logger::instance().setLogFile(logPath_);
    logInfo(QStringLiteral("before"));
    ASSERT_TRUE(disk.fill());
    StreamCapture err(2);
    // Below the 8192 at which texts are cut, so each line can be compared whole, yet long enough
    // that a disk with a few bytes left could take just the start of it.
    const QString longText(5000, QLatin1Char('x'));
    for (int i = 0; i < 4; ++i)
        logInfo(QStringLiteral("full %1 %2").arg(i).arg(longText));
    const QString console = err.text();
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(console.contains(QStringLiteral("[INFO] full %1 %2\n").arg(i).arg(longText))) << i;
    // Four lines could not be written, but the reason is given once.
    EXPECT_EQ(console.count(QStringLiteral("Cannot write the log file %1: No space left on device\n").arg(logPath_)), 1)
        << console.toStdString();
    for (const QString& line : logText().split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        EXPECT_TRUE(line.endsWith(QStringLiteral("[INFO] before")) || line.endsWith(longText)) << "a torn line";

    ASSERT_TRUE(disk.release());
    // Goes to the file again without another setLogFile: the logger recovers by itself once there
    // is room.
    logInfo(QStringLiteral("after"));
    EXPECT_TRUE(logText().endsWith(QStringLiteral("[INFO] after\n")));
}
