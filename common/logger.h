#pragma once
#include <QFile>
#include <QMutex>
#include <QString>

// Process-wide logger: console plus an optional file rotated at 8 MiB with two old generations.
// A line the file cannot take (a full disk) goes to standard error, with the reason once.
class Logger {
public:
    enum Level { Debug = 0, Info = 1, Warn = 2, Error = 3 };

    static Logger& instance();
    static void log(int level, const QString& text) { instance().write(level, text); }

    void write(int level, const QString& text);
    void setLogFile(const QString& path);
    QString logFile() const;
    // The log file held lines of an earlier run (or older generations) when setLogFile opened it.
    bool foundEarlierLines() const;

private:
    Logger() = default;
    void rotateIfNeeded();

    mutable QMutex mutex_;
    QString path_;
    QFile file_;
    bool fileFailing_ = false; // the last line did not reach the file
    bool foundEarlierLines_ = false;
};

// Short forms used all over the code.
inline void logDebug(const QString& text) { Logger::log(Logger::Debug, text); }
inline void logInfo(const QString& text) { Logger::log(Logger::Info, text); }
inline void logWarn(const QString& text) { Logger::log(Logger::Warn, text); }
inline void logError(const QString& text) { Logger::log(Logger::Error, text); }

// Text a client chose, as it may go into a log line: control characters (line breaks among
// them) become "\xNN", so one entry cannot pose as several, and it is cut at `maxChars`.
QString logSafe(const QString& text, int maxChars = 128);

// Routes Qt's own messages into the logger; later calls do nothing.
void installQtMessageHandler();
void qtMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& text);
