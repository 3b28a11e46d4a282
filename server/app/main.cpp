// kova-service: the core service of the home NAS.
#include "common/kept_bytes_text.h"
#include "common/logger.h"
#include "common/machine_log.h"
#include "server/app/command_line.h"
#include "server/app/service_host.h"
#include "server/app/service_install.h"
#include "server/http/descriptor_budget.h"
#include "server/media/still_decode.h"
#include "server/photos/onnx_session.h"

#include "platform/console.h"

#include <csignal>
#include <cstdio>
#include <malloc.h>

namespace {
// Blocks this large are mapped on their own and unmapped when freed. glibc would otherwise raise
// its threshold to the largest block freed so far, after which a large listing's answer and
// entries stay with the allocator's arenas once freed, tens of MiB held for nothing.
constexpr int kOwnMappingBytes = 4 * 1024 * 1024;
// Free memory at an arena's end is kept up to this much, as glibc's own rule keeps twice its
// mapping threshold: a listing's chunks of a few hundred KiB, made one after another, reuse it
// instead of faulting fresh pages in each time.
constexpr int kKeptFreeBytes = 2 * kOwnMappingBytes;
} // namespace

int main(int argc, char** argv)
{
    // Before any thread starts, so every arena follows it.
    ::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
    ::mallopt(M_TRIM_THRESHOLD, kKeptFreeBytes);
    // A peer that goes away mid-write ends that connection, never the process.
    std::signal(SIGPIPE, SIG_IGN);
    // A file name that is not UTF-8 still names its own file, and no other, as text.
    keepBytesInLocalNames();
    // A shell's default soft limit (1024) is far below what the hard limit allows; the listeners
    // keep their connections within whatever is in force.
    descriptorbudget::raiseSoftLimit();
    routeMachineErrorsIntoLog();
    const QString dataRoot = entry::argValue(argc, argv, QStringLiteral("--data-root"));
    const QString webRoot = entry::argValue(argc, argv, QStringLiteral("--web-root"));
    QString error;
    switch (entry::selectCommand(argc, argv)) {
    case entry::Command::OnnxWorker:
        return onnxWorkerMain(argc, argv);
    case entry::Command::StillWorker:
        return stillWorkerMain(argc, argv);
    case entry::Command::Help: {
        platform::attachParentConsole();
        const QByteArray usage = entry::usageText();
        std::fwrite(usage.constData(), 1, size_t(usage.size()), stderr);
        return 0;
    }
    case entry::Command::Install: {
        const bool ok = entry::installService(&error, dataRoot);
        return entry::printCommandResult(ok, QStringLiteral("Installed service KOVA. Start with: kova-service --start"),
                                         error);
    }
    case entry::Command::Uninstall: {
        const bool ok = entry::uninstallService(&error);
        return entry::printCommandResult(ok, QStringLiteral("Removed service KOVA"), error);
    }
    case entry::Command::Start: {
        const bool ok = entry::startService(&error);
        return entry::printCommandResult(ok, QStringLiteral("Started service KOVA"), error);
    }
    case entry::Command::Stop: {
        const bool ok = entry::stopService(&error);
        return entry::printCommandResult(ok, QStringLiteral("Stopped service KOVA"), error);
    }
    case entry::Command::Console:
        return entry::runConsole(argc, argv, dataRoot, webRoot);
    case entry::Command::Service:
        break;
    }
    entry::setCommandLineRoots(dataRoot, webRoot);
    return entry::runServiceDispatcher();
}
