/*
 * Writes the client's log and turns a crash into final log lines and a report file. logLine stores
 * a line in a small in-memory ring, then emit sends it to the console and, once openLogFile has
 * opened it, to the log file. A fatal signal, abort or std::terminate sets crashing, logs the
 * ring's lines and calls writeMinidump. That flag limits how long emit and recentLines wait for
 * their locks, since a thread that holds one may not go on.
 */
#include "relay/tunnel/client_log.h"

#include "relay/tunnel/client_config.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cxxabi.h>
#include <dirent.h>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <typeinfo>
#include <ucontext.h>
#include <unistd.h>

namespace portix {

// The levels are five characters wide to align the columns. logLine picks stderr by the first
// letter, and kCrashMarker contains the error level, so a change here affects both.
const char kLevelInfo[] = "INFO ";
const char kLevelDebug[] = "DEBUG";
const char kLevelError[] = "ERROR";
const char kClientBanner[] = "portix client 1.0.0";

namespace {

constexpr unsigned kRingSlots = 24;
constexpr size_t kRingSlotBytes = 220;
constexpr size_t kTailScanBytes = 65536;
constexpr int kKeptCrashLogs = 5;
constexpr int kCrashExitCode = 3;
constexpr size_t kAltStackBytes = 65536;
const char kLogName[] = "portix-client.log";
const char kKeptLogPrefix[] = "portix-client.crash-";
// Matches what logError writes for a text starting with "[crash] ". The info line "[crash]
// handlers on" does not match, so an ordinary run is not taken for a crashed one.
const char kCrashMarker[] = " ERROR [crash] ";

// The ring has its own small lock, apart from the output lock, so a line is recorded
// before it is written out; the crash hooks wait for it only briefly.
std::mutex ringMutex;
char ring[kRingSlots][kRingSlotBytes];
uint32_t linesWritten = 0;

// Recursive, so a thread that crashes while holding the lock can still log from its own signal
// handler. Created on first use, so it is ready even during static initialisation.
std::recursive_mutex& outputMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

std::mutex fileMutex;
FILE* logFile = nullptr;

char dumpDirectory[1024];
std::atomic<bool> dumpTaken{false};
std::atomic<bool> crashing{false};

int processId()
{
    static const int pid = static_cast<int>(::getpid());
    return pid;
}

void writeOut(FILE* stream, const char* line)
{
    std::fputs(line, stream);
    std::fflush(stream);
}

// The crash hooks may run while another thread holds the output lock; they wait a
// moment for it and then write regardless.
void emit(bool toError, const char* line)
{
    std::unique_lock<std::recursive_mutex> lock(outputMutex(), std::defer_lock);
    if (crashing.load()) {
        // At most 100 tries 10 ms apart, about one second; waiting without a limit could hang the
        // crash report.
        for (int i = 0; i < 100 && !lock.try_lock(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else {
        lock.lock();
    }
    writeOut(toError ? stderr : stdout, line);
    FILE* file = logFile;
    if (file)
        writeOut(file, line);
}

// Rethrows the active exception to learn its type, giving text such as "std::runtime_error:
// message", or empty when none is active. The demangled name comes from malloc and is released
// with free; the raw name stands in when demangling fails.
std::string exceptionDescription()
{
    const std::exception_ptr active = std::current_exception();
    if (!active)
        return std::string();
    try {
        std::rethrow_exception(active);
    } catch (const std::exception& e) {
        int status = 0;
        char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
        std::string text = std::string(status == 0 && name ? name : typeid(e).name()) + ": " + e.what();
        std::free(name);
        return text;
    } catch (...) {
        return "non-std exception";
    }
}

// Reads only the last 64 KiB, because a crash is logged at the end: a file of 100000 bytes is read
// from offset 34464.
std::string readTail(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return std::string();
    std::string tail;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        const long size = std::ftell(f);
        const long from = size > static_cast<long>(kTailScanBytes) ? size - static_cast<long>(kTailScanBytes) : 0;
        std::fseek(f, from, SEEK_SET);
        tail.resize(static_cast<size_t>(size - from));
        tail.resize(std::fread(&tail[0], 1, tail.size(), f));
    }
    std::fclose(f);
    return tail;
}

std::string timestampForFile()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

// Only the newest few kept logs stay, so a crash loop cannot fill the disk.
void pruneKeptLogs(const std::string& dir)
{
    std::vector<std::string> kept;
    if (DIR* handle = ::opendir(dir.c_str())) {
        while (dirent* entry = ::readdir(handle)) {
            if (std::strncmp(entry->d_name, kKeptLogPrefix, std::strlen(kKeptLogPrefix)) == 0)
                kept.push_back(entry->d_name);
        }
        ::closedir(handle);
    }
    std::sort(kept.begin(), kept.end());
    // The names carry the time from year to second, so sorting puts older ones first: of 7 logs, 0
    // and 1 are deleted. Adding on the left avoids an unsigned underflow when fewer than 5 exist.
    for (size_t i = 0; i + kKeptCrashLogs < kept.size(); ++i)
        ::unlink((dir + "/" + kept[i]).c_str());
}

// A restart after a crash would truncate the report; move that log aside instead.
std::string keepCrashedLog(const std::string& dir, const std::string& path)
{
    if (readTail(path).find(kCrashMarker) == std::string::npos)
        return std::string();
    std::string name = std::string(kKeptLogPrefix) + timestampForFile() + ".log";
    // Counts up while the name is taken, since rename would replace an earlier report from the
    // same second.
    for (int n = 1; ::access((dir + "/" + name).c_str(), F_OK) == 0; ++n)
        name = std::string(kKeptLogPrefix) + timestampForFile() + "-" + std::to_string(n) + ".log";
    if (::rename(path.c_str(), (dir + "/" + name).c_str()) != 0)
        return std::string();
    pruneKeptLogs(dir);
    return name;
}

// --- crash report ----------------------------------------------------------------

void writeText(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

void copyFileInto(int fd, const char* path)
{
    const int source = ::open(path, O_RDONLY | O_CLOEXEC);
    if (source < 0)
        return;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(source, buffer, sizeof buffer)) > 0)
        writeText(fd, std::string(buffer, static_cast<size_t>(n)));
    ::close(source);
}

} // namespace

// In place of a minidump: a text report with the crash, the stack and the memory map.
void writeMinidump(const std::string& crashText, bool stackOverflow)
{
    // Only the first caller gets past the exchange, so a second crash, even one during reporting,
    // starts no other report.
    if (dumpDirectory[0] == '\0' || dumpTaken.exchange(true))
        return;
    // A stack overflow uses up the one report without creating a file; it leaves only its log
    // lines.
    if (stackOverflow)
        return;
    const std::string name = std::string(dumpDirectory) + "/portix-client-" + timestampForFile() + "-"
        + std::to_string(processId()) + ".dmp";
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        logError("[crash] cannot create minidump, err=" + std::to_string(errno));
        return;
    }
    writeText(fd, std::string(kClientBanner) + " crash report\npid " + std::to_string(processId()) + "\n" + crashText
                      + "\n\nstack:\n");
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, fd);
    writeText(fd, "\nrecent lines:\n");
    for (const std::string& line : recentLines())
        writeText(fd, line + "\n");
    writeText(fd, "\nmemory map:\n");
    copyFileInto(fd, "/proc/self/maps");
    ::close(fd);
    logError("[crash] minidump written to " + name);
}

namespace {

// The flag is set first so that the log calls cannot block for good on a lock. _Exit skips
// destructors and atexit handlers, which could trip over the state that caused the crash.
[[noreturn]] void endAfterCrash(const std::string& text)
{
    crashing.store(true);
    logRecentLines(text);
    writeMinidump(text, false);
    std::_Exit(kCrashExitCode);
}

void onAbortSignal(int)
{
    std::string text = "abort";
    const std::string active = exceptionDescription();
    if (!active.empty())
        text += ", active exception -> " + active;
    endAfterCrash(text);
}

// Gives the name that onFatalSignal prints beside the number from signalExceptionCode, as in
// "ACCESS_VIOLATION (0xC0000005)". A newly handled signal needs a case in both.
const char* signalCodeName(int signal, int code)
{
    switch (signal) {
    case SIGSEGV: return "ACCESS_VIOLATION";
    case SIGBUS: return "IN_PAGE_ERROR";
    case SIGILL: return "ILLEGAL_INSTRUCTION";
    case SIGFPE: return code == FPE_FLTDIV ? "FLT_DIVIDE_BY_ZERO" : code == FPE_INTDIV ? "INT_DIVIDE_BY_ZERO" : "SEH";
    default: return "SEH";
    }
}

unsigned long signalExceptionCode(int signal, int code)
{
    switch (signal) {
    case SIGSEGV: return 0xC0000005UL;
    case SIGBUS: return 0xC0000006UL;
    case SIGILL: return 0xC000001DUL;
    case SIGFPE: return code == FPE_FLTDIV ? 0xC000008EUL : 0xC0000094UL;
    default: return 0;
    }
}

// The faulting address lies right beside the stack pointer when the stack ran out.
bool looksLikeStackOverflow(const siginfo_t* info, const ucontext_t* context)
{
#if defined(__x86_64__)
    if (!context || info->si_code <= 0)
        return false;
    const auto sp = static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RSP]);
    const auto fault = reinterpret_cast<uintptr_t>(info->si_addr);
    // Distance in either direction: with the stack pointer at 0x7FFD0000, a fault at 0x7FFCFFF8 is
    // 8 bytes away and counts, while a null pointer access is far off and does not.
    const uintptr_t distance = fault > sp ? fault - sp : sp - fault;
    return distance < 65536;
#else
    (void)info;
    (void)context;
    return false;
#endif
}

unsigned long long addressValue(const void* address)
{
    return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address));
}

void onFatalSignal(int signal, siginfo_t* info, void* rawContext)
{
    const auto* context = static_cast<const ucontext_t*>(rawContext);
    const unsigned long code = signalExceptionCode(signal, info->si_code);
    const char* name = signalCodeName(signal, info->si_code);
    // A signal sent by another process carries no fault address or context.
    const bool fault = info->si_code > 0;
    const void* ip = nullptr;
    const void* address = fault ? info->si_addr : nullptr;
    const char* access = "read";
#if defined(__x86_64__)
    if (context && fault) {
        ip = reinterpret_cast<const void*>(context->uc_mcontext.gregs[REG_RIP]);
        // Page-fault error bits of x86: 0x10 marks an instruction fetch and 0x2 a write. The fetch
        // is tested first, so 0x14 gives "exec", 0x6 "write" and 0x4 "read".
        const long error = context->uc_mcontext.gregs[REG_ERR];
        access = (error & 0x10) ? "exec" : (error & 0x2) ? "write" : "read";
    }
#endif
    const unsigned long thread = static_cast<unsigned long>(::syscall(SYS_gettid));
    char text[320];
    const bool stackOverflow = signal == SIGSEGV && looksLikeStackOverflow(info, context);
    if (stackOverflow) {
        std::snprintf(text, sizeof text, "STACK_OVERFLOW (0x%08lX) at 0x%llX, thread %lu", 0xC00000FDUL,
                      addressValue(ip), thread);
    } else if (signal == SIGSEGV) {
        std::snprintf(text, sizeof text, "%s (0x%08lX) %s at 0x%llX, ip=0x%llX, thread %lu", name, code, access,
                      addressValue(address), addressValue(ip), thread);
    } else {
        std::snprintf(text, sizeof text, "%s (0x%08lX) at 0x%llX, thread %lu", name, code, addressValue(ip), thread);
    }
    crashing.store(true);
    logRecentLines(text);
    // The signal is blocked while its handler runs, so the raise below takes effect on return, and
    // the parent process sees death by that signal.
    writeMinidump(text, stackOverflow);
    // End the way the fault would have ended the process.
    std::signal(signal, SIG_DFL);
    ::raise(signal);
}

// Frees the thread's alternate signal stack when the thread ends.
struct AltStack {
    void* memory = nullptr;
    // The stack is switched off before its memory is freed, so a signal during thread exit cannot
    // run on released memory.
    ~AltStack()
    {
        if (!memory)
            return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        std::free(memory);
    }
};

// An alternate stack serves only the thread that sets it, while signal handlers are process-wide,
// so each thread that should report its own stack overflow must call this. A second call on the
// same thread does nothing.
void installAltStack()
{
    thread_local AltStack alt;
    if (alt.memory)
        return;
    alt.memory = std::malloc(kAltStackBytes);
    if (!alt.memory)
        return;
    stack_t stack{};
    stack.ss_sp = alt.memory;
    stack.ss_size = kAltStackBytes;
    ::sigaltstack(&stack, nullptr);
}

} // namespace

// Line breaks and zero bytes become '?', so an entry stays on one line and c_str() covers all of
// it. Bytes from 0x80 up are kept, which leaves UTF-8 intact.
std::string printable(const std::string& text)
{
    std::string out = text;
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    }
    return out;
}

void logLine(const char* level, const std::string& raw)
{
    const std::string text = printable(raw);
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const int millis = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);

    {
        std::lock_guard<std::mutex> lock(ringMutex);
        std::snprintf(ring[linesWritten++ % kRingSlots], kRingSlotBytes, "%s %s", level, text.c_str());
    }

    // The 48 spare bytes hold everything around the text: the time, a 7-digit process id, the
    // level, separators, newline and terminating zero need 29.
    std::string line(text.size() + 48, '\0');
    const int length = std::snprintf(&line[0], line.size(), "%s.%03d %5d %s %s\n", clock, millis, processId(), level,
                                     text.c_str());
    line.resize(length > 0 ? std::min(static_cast<size_t>(length), line.size() - 1) : 0);
    emit(level[0] == 'E', line.c_str());
}

void logInfo(const std::string& text) { logLine(kLevelInfo, text); }
void logError(const std::string& text) { logLine(kLevelError, text); }
void logDebug(const std::string& text)
{
    if (isVerbose())
        logLine(kLevelDebug, text);
}

std::string logFilePath() { return logsDir() + "/" + kLogName; }

void openLogFile()
{
    const std::string dir = logsDir();
    const std::string path = logFilePath();
    // Must come before fopen, whose "w" mode empties the log and with it the report of the last
    // crash.
    const std::string kept = keepCrashedLog(dir, path);
    FILE* file = std::fopen(path.c_str(), "we");
    if (file) {
        std::lock_guard<std::mutex> lock(fileMutex);
        // emit uses logFile under the output lock, so holding it here keeps another thread from
        // writing to a stream that is being closed.
        std::lock_guard<std::recursive_mutex> output(outputMutex());
        if (logFile)
            std::fclose(logFile);
        logFile = file;
    } else {
        std::fputs("cannot open log file, logging to console only\n", stderr);
    }
    logInfo(kClientBanner);
    if (!kept.empty())
        logInfo("[crash] previous log holds a crash report, kept as " + kept);
    installCrashHandlers(dir);
}

std::vector<std::string> recentLines()
{
    std::unique_lock<std::mutex> lock(ringMutex, std::defer_lock);
    if (crashing.load()) {
        for (int i = 0; i < 100 && !lock.try_lock(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else {
        lock.lock();
    }
    // Lines come out oldest first. After 30 lines count is 24 and i runs from 6 to 29, visiting
    // slots 6 to 23 and then 0 to 5.
    const uint32_t written = linesWritten;
    const uint32_t count = std::min<uint32_t>(written, kRingSlots);
    std::vector<std::string> lines;
    for (uint32_t i = written - count; i != written; ++i)
        lines.emplace_back(ring[i % kRingSlots], ::strnlen(ring[i % kRingSlots], kRingSlotBytes));
    return lines;
}

void logRecentLines(const std::string& crashText)
{
    std::string joined;
    // Collected before the crash itself is logged, because logError would push older lines out of
    // the ring.
    for (const std::string& line : recentLines())
        joined += (joined.empty() ? "" : " || ") + line;
    logError("[crash] " + crashText);
    if (!joined.empty())
        logError("[crash] recent: " + joined);
}

void installCrashHandlers(const std::string& dumpDir)
{
    std::set_terminate(onTerminate);
    std::signal(SIGABRT, onAbortSignal);
    // An empty dumpDir keeps the directory set earlier; when none was ever set, writeMinidump does
    // nothing.
    if (!dumpDir.empty())
        std::snprintf(dumpDirectory, sizeof dumpDirectory, "%s", dumpDir.c_str());
    installAltStack();
    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    // SA_ONSTACK selects the alternate stack, without which a stack overflow could not be handled.
    // SA_RESETHAND restores the default action on entry, so the same fault inside the handler ends
    // the process instead of recursing.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE})
        ::sigaction(signal, &action, nullptr);
    logInfo(std::string("[crash] handlers on, dumps in ") + (dumpDirectory[0] ? dumpDirectory : "(none)"));
}

void installTerminateHandler()
{
    std::set_terminate(onTerminate);
    installAltStack();
}

void onTerminate()
{
    const std::string active = exceptionDescription();
    endAfterCrash("std::terminate: " + (active.empty() ? std::string("no active exception") : active));
}

} // namespace portix
