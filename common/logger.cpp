#include "common/logger.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace {
constexpr qint64 kRotateAboveBytes = 8388607;
// Text a client chose can reach a log line (a name, a path, an error that quotes them); one
// entry never holds more than this, so no request can push the history out of the rotation.
constexpr int kMaxEntryChars = 8192;

QString cappedEntry(const QString& text)
{
    if (text.size() <= kMaxEntryChars)
        return text;
    int kept = kMaxEntryChars;
    if (text.at(kept - 1).isHighSurrogate())
        --kept;
    return text.left(kept) + QStringLiteral("... (%1 more characters)").arg(text.size() - kept);
}

bool isLineControl(ushort u) { return u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x2028 || u == 0x2029; }

// Control characters as "\xNN": a name holding a line break or an escape sequence cannot split
// one entry into several or act on the terminal that shows it.
QString withEscapedControls(const QString& text)
{
    if (std::none_of(text.begin(), text.end(), [](QChar c) { return isLineControl(c.unicode()); }))
        return text;
    QString safe;
    safe.reserve(text.size() + 8);
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (isLineControl(u))
            safe += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
        else
            safe += c;
    }
    return safe;
}

const char* levelLabel(int level)
{
    switch (level) {
    case Logger::Debug: return "DEBUG";
    case Logger::Warn: return "WARN";
    case Logger::Error: return "ERROR";
    default: return "INFO";
    }
}

bool openForAppend(QFile& file) { return file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered); }

// Appends the whole line or nothing: a line cut short (a full disk) is taken back, so the file
// never holds half a line. 0, or the errno of the failure. The file is opened for appending and
// this process writes it under the logger's lock, so its end is where the line began plus what
// went in.
int appendLine(int fd, const QByteArray& line)
{
    const char* data = line.constData();
    qint64 left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            const int cause = written < 0 ? errno : ENOSPC;
            const off_t end = left < line.size() ? ::lseek(fd, 0, SEEK_END) : -1;
            if (end >= 0)
                (void)::ftruncate(fd, end - (line.size() - left));
            return cause;
        }
        data += written;
        left -= written;
    }
    return 0;
}
} // namespace

Logger& Logger::instance()
{
    static Logger logger;
    return logger;
}

void Logger::write(int level, const QString& text)
{
    const QString line = QStringLiteral("%1 [%2] %3")
                             .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz")),
                                  QLatin1String(levelLabel(level)), withEscapedControls(cappedEntry(text)));
    QMutexLocker lock(&mutex_);
    FILE* console = level < 2 ? stdout : stderr;
    const QByteArray local = line.toLocal8Bit();
    std::fwrite(local.constData(), 1, size_t(local.size()), console);
    std::fputc('\n', console);
    std::fflush(console);

    if (path_.isEmpty())
        return;
    if (!file_.isOpen()) {
        file_.setFileName(path_);
        openForAppend(file_);
    }
    rotateIfNeeded();
    QString reason;
    if (!file_.isOpen())
        reason = file_.errorString();
    else if (const int cause = appendLine(file_.handle(), line.toUtf8() + '\n'))
        reason = QString::fromLocal8Bit(std::strerror(cause));
    if (reason.isEmpty()) {
        fileFailing_ = false;
        return;
    }
    // A line the log file cannot take still reaches standard error, and so does the reason once.
    if (!fileFailing_) {
        const QByteArray notice = QStringLiteral("Cannot write the log file %1: %2").arg(path_, reason).toLocal8Bit();
        std::fprintf(stderr, "%s\n", notice.constData());
        fileFailing_ = true;
    }
    if (console != stderr) {
        std::fwrite(local.constData(), 1, size_t(local.size()), stderr);
        std::fputc('\n', stderr);
    }
    std::fflush(stderr);
}

QString logSafe(const QString& text, int maxChars)
{
    QString safe = withEscapedControls(text.left(maxChars));
    if (text.size() > maxChars)
        safe += QStringLiteral("...");
    return safe;
}

void Logger::rotateIfNeeded()
{
    if (!file_.isOpen() || file_.size() <= kRotateAboveBytes)
        return;
    file_.close();
    QFile::remove(path_ + QStringLiteral(".2"));
    QFile::rename(path_ + QStringLiteral(".1"), path_ + QStringLiteral(".2"));
    QFile::rename(path_, path_ + QStringLiteral(".1"));
    file_.setFileName(path_);
    openForAppend(file_);
}

void Logger::setLogFile(const QString& path)
{
    QMutexLocker lock(&mutex_);
    if (file_.isOpen())
        file_.close();
    path_ = path;
    foundEarlierLines_ = false;
    if (path_.isEmpty())
        return;
    foundEarlierLines_ = QFileInfo(path_).size() > 0 || QFileInfo::exists(path_ + QStringLiteral(".1"));
    QDir().mkpath(QFileInfo(path_).absolutePath());
    file_.setFileName(path_);
    openForAppend(file_);
}

QString Logger::logFile() const
{
    QMutexLocker lock(&mutex_);
    return path_;
}

bool Logger::foundEarlierLines() const
{
    QMutexLocker lock(&mutex_);
    return foundEarlierLines_;
}

void qtMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    const QString category = context.category ? QString::fromLatin1(context.category) : QString();
    if (category == QLatin1String("qt.gui.icc"))
        return;
    QString message = text;
    if (!category.isEmpty() && category != QLatin1String("default"))
        message = category + QStringLiteral(": ") + text;
    switch (type) {
    case QtWarningMsg: Logger::log(Logger::Warn, message); break;
    case QtCriticalMsg: Logger::log(Logger::Error, message); break;
    case QtInfoMsg: Logger::log(Logger::Info, message); break;
    case QtFatalMsg:
        Logger::log(Logger::Error, message);
        std::abort();
    case QtDebugMsg: break;
    }
}

void installQtMessageHandler()
{
    static std::atomic<bool> installed{false};
    if (installed.exchange(true))
        return;
    QLoggingCategory::setFilterRules(QStringLiteral("qt.gui.icc=false"));
    qInstallMessageHandler(qtMessageHandler);
}
