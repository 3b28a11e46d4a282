/*
 * Starts a headless browser as a child process and runs commands in its page one at a time.
 * start() forks, sets up the pipes and attaches to the page; it has to succeed before the other
 * calls are of use. navigate(), evaluate() and waitFor() all go through command(), which writes
 * one message and reads until the answer with its number arrives, dropping what comes in between.
 * The counter, session and read buffer are shared without a lock, so one object belongs to one
 * thread. The destructor ends the browser.
 */
#pragma once
// Headless Chromium driven through its DevTools pipe: the browser reads commands from its fd 3
// and writes answers and events to its fd 4, each a JSON text ended by a NUL byte.
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

class DevToolsBrowser {
public:
    // Limits the wait for a single command's answer and is also the default for waitFor().
    static constexpr int kCommandWaitMs = 60000;

    DevToolsBrowser() = default;
    ~DevToolsBrowser() { close(); }
    DevToolsBrowser(const DevToolsBrowser&) = delete;
    DevToolsBrowser& operator=(const DevToolsBrowser&) = delete;

    // Starts the browser with an empty page and attaches to that page. The browser prefers
    // Chinese, so the pages open in Chinese.
    bool start(const QString& program = QStringLiteral("/usr/bin/chromium"))
    {
        int toBrowser[2];
        int fromBrowser[2];
        // Close-on-exec keeps our own pipe ends out of the browser. With a copy of the write end
        // it would never see its command pipe close.
        if (::pipe2(toBrowser, O_CLOEXEC) != 0 || ::pipe2(fromBrowser, O_CLOEXEC) != 0)
            return false;
        // Both strings are built before the fork, since allocating memory in the child of a
        // threaded process can deadlock.
        const QByteArray binary = program.toLocal8Bit();
        const QByteArray profile = "--user-data-dir=" + profile_.path().toLocal8Bit();
        pid_ = ::fork();
        if (pid_ == 0) {
            // The browser's fd 3 reads our commands, its fd 4 carries its answers.
            ::dup2(toBrowser[0], 3);
            ::dup2(fromBrowser[1], 4);
            const int devNull = ::open("/dev/null", O_RDWR);
            ::dup2(devNull, 1);
            ::dup2(devNull, 2);
            ::execl(binary.constData(), binary.constData(), "--headless=new", "--remote-debugging-pipe",
                    "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                    "--no-default-browser-check", "--disable-extensions", "--disable-background-networking",
                    "--disable-sync", "--disable-component-update", "--accept-lang=zh-CN,zh", profile.constData(), "about:blank",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(toBrowser[0]);
        ::close(fromBrowser[1]);
        // With the browser's ends closed on our side, read() reports the end of the pipe as soon
        // as the browser is gone instead of waiting for the deadline.
        writeFd_ = toBrowser[1];
        readFd_ = fromBrowser[0];
        if (pid_ < 0)
            return false;
        return attachToPage();
    }

    // Sends a command (to the page session unless `browserLevel`) and returns its "result";
    // an "error" answer or no answer in time comes back as {"error": ...}.
    QJsonObject command(const QString& method, const QJsonObject& params = QJsonObject(), bool browserLevel = false)
    {
        const int id = ++lastId_;
        QJsonObject message{{QStringLiteral("id"), id}, {QStringLiteral("method"), method},
                            {QStringLiteral("params"), params}};
        // Until attachToPage() has stored a session, messages go to the browser itself.
        if (!browserLevel && !sessionId_.isEmpty())
            message.insert(QStringLiteral("sessionId"), sessionId_);
        QByteArray bytes = QJsonDocument(message).toJson(QJsonDocument::Compact);
        bytes.append('\0');
        if (!writeAll(bytes))
            return failure(QStringLiteral("write failed"));
        // One deadline covers the whole wait, so a steady stream of events cannot prolong it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCommandWaitMs);
        while (std::chrono::steady_clock::now() < deadline) {
            QJsonObject answer;
            // False also stands for a closed pipe or a failed poll, so the "no answer" text below
            // does not always mean that the time ran out.
            if (!nextMessage(deadline, &answer))
                break;
            // An event has no id and toInt() then gives 0, which never matches because the first
            // command is number 1.
            if (answer.value(QStringLiteral("id")).toInt() != id)
                continue; // an event, or the answer to an earlier command
            if (answer.contains(QStringLiteral("error")))
                return failure(QJsonDocument(answer.value(QStringLiteral("error")).toObject()).toJson());
            // Many commands succeed with an empty result, so callers must look for the "error" key
            // and not for emptiness.
            return answer.value(QStringLiteral("result")).toObject();
        }
        return failure(QStringLiteral("no answer to ") + method);
    }

    bool navigate(const QString& url)
    {
        // True means the browser accepted the command, not that the page has loaded; follow it
        // with waitFor() on something in the new page.
        return !command(QStringLiteral("Page.navigate"), {{QStringLiteral("url"), url}}).contains(QStringLiteral("error"));
    }

    // The value of a script expression (promises awaited); null on an exception.
    QJsonValue evaluate(const QString& expression)
    {
        // returnByValue is needed to get objects as JSON; without it the browser returns only a
        // handle to them.
        const QJsonObject result = command(QStringLiteral("Runtime.evaluate"),
                                           {{QStringLiteral("expression"), expression},
                                            {QStringLiteral("returnByValue"), true},
                                            {QStringLiteral("awaitPromise"), true}});
        if (result.contains(QStringLiteral("exceptionDetails")) || result.contains(QStringLiteral("error")))
            return QJsonValue::Null;
        // command() has already removed the outer "result"; the one read here belongs to
        // Runtime.evaluate and wraps the value. An expression that yields undefined has no
        // "value", so the caller gets an undefined QJsonValue, not null.
        return result.value(QStringLiteral("result")).toObject().value(QStringLiteral("value"));
    }

    // Polls the expression until it is true; pages load and scripts answer in their own time.
    bool waitFor(const QString& expression, int timeoutMs = kCommandWaitMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            // toBool() accepts only a JSON true: an element, a number or a string counts as false,
            // so write !!document.querySelector(...). An exception gives null and is simply tried
            // again.
            if (evaluate(expression).toBool())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // Can be called repeatedly and before start(): each part runs only if its descriptor or
    // process is set, and resets it afterwards.
    void close()
    {
        if (writeFd_ >= 0) {
            const QByteArray bytes = QJsonDocument(QJsonObject{{QStringLiteral("id"), ++lastId_},
                                                               {QStringLiteral("method"), QStringLiteral("Browser.close")}})
                                         .toJson(QJsonDocument::Compact)
                + QByteArray(1, '\0');
            // The answer is not awaited; the wait for the process below shows whether the browser
            // has left.
            writeAll(bytes);
            ::close(writeFd_);
            writeFd_ = -1;
        }
        if (pid_ > 0) {
            // Bounded: the browser gets ten seconds to leave, then it is killed.
            for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // If the loop has already collected the process, this call returns -1 and not 0, so a
            // number that may belong to another process by now is never killed.
            if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
            pid_ = -1;
        }
        if (readFd_ >= 0) {
            ::close(readFd_);
            readFd_ = -1;
        }
    }

private:
    static QJsonObject failure(const QString& text) { return QJsonObject{{QStringLiteral("error"), text}}; }

    bool attachToPage()
    {
        // A failed command has no targetInfos, so the loop does not run and the empty pageId ends
        // the attempt.
        const QJsonObject targets = command(QStringLiteral("Target.getTargets"), QJsonObject(), true);
        QString pageId;
        for (const QJsonValue& target : targets.value(QStringLiteral("targetInfos")).toArray()) {
            if (target.toObject().value(QStringLiteral("type")).toString() == QLatin1String("page"))
                pageId = target.toObject().value(QStringLiteral("targetId")).toString();
        }
        if (pageId.isEmpty())
            return false;
        // With flatten, the page's messages travel over the same pipe and are told apart by their
        // sessionId.
        const QJsonObject attached = command(QStringLiteral("Target.attachToTarget"),
                                             {{QStringLiteral("targetId"), pageId}, {QStringLiteral("flatten"), true}},
                                             true);
        sessionId_ = attached.value(QStringLiteral("sessionId")).toString();
        // Page.enable is the first command sent with the new session, so the session must be
        // stored before it.
        return !sessionId_.isEmpty() && !command(QStringLiteral("Page.enable")).contains(QStringLiteral("error"));
    }

    bool writeAll(const QByteArray& bytes)
    {
        qint64 done = 0;
        while (done < bytes.size()) {
            // A write may take only part of the bytes, so the loop goes on from where it stopped.
            const ssize_t written = ::write(writeFd_, bytes.constData() + done, size_t(bytes.size() - done));
            if (written <= 0)
                return false;
            done += written;
        }
        return true;
    }

    // Hands out one message and keeps the rest: if the buffer holds {"id":1}, a NUL and {"me, the
    // first part is returned and {"me waits for the next read.
    bool nextMessage(std::chrono::steady_clock::time_point deadline, QJsonObject* message)
    {
        for (;;) {
            const int end = buffer_.indexOf('\0');
            if (end >= 0) {
                *message = QJsonDocument::fromJson(buffer_.left(end)).object();
                buffer_.remove(0, end + 1);
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Must come before poll(), which takes a negative timeout as "wait forever". Less than
            // a millisecond left rounds down to 0 and counts as expired.
            if (left.count() <= 0)
                return false;
            pollfd readable{readFd_, POLLIN, 0};
            if (::poll(&readable, 1, int(left.count())) <= 0)
                return false;
            char chunk[65536];
            const ssize_t got = ::read(readFd_, chunk, sizeof chunk);
            // 0 is the end of the pipe, a negative number an error; neither can complete a
            // message.
            if (got <= 0)
                return false;
            buffer_.append(chunk, int(got));
        }
    }

    // A profile of its own for each browser. Members are destroyed after the destructor's body, so
    // the directory is removed only once close() has ended the browser.
    QTemporaryDir profile_;
    pid_t pid_ = -1;
    int writeFd_ = -1;
    int readFd_ = -1;
    int lastId_ = 0;
    QString sessionId_;
    // Kept between commands, because one read can bring several messages or end in the middle of
    // one.
    QByteArray buffer_;
};
