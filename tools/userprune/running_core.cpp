/*
 * Decides whether a core is running and words the refusal that runUserprune prints. The data
 * directory lock is tried first because its holder can supply a process number and address; the
 * service state is the second test and does not depend on that directory.
 */
#include "tools/userprune/running_core.h"

#include "common/data_dir_lock.h"
#include "common/paths.h"
#include "platform/service_control.h"

#include <QDir>

namespace {

const char kCoreServiceName[] = "KOVA";
const char kNothingDeleted[] = "，未删除任何账户。userprune 用于卸载 KOVA：请先停止 KOVA 再运行。";

std::string lockHolderText(const QString& dataDir, const DataDirHolder& holder)
{
    // A process number of 0 or less is shown as unknown, and an empty address as a core that is
    // still starting.
    const QString process = holder.pid > 0 ? QStringLiteral("进程 %1").arg(holder.pid) : QStringLiteral("进程号未知");
    const QString address = holder.address.isEmpty() ? QStringLiteral("正在启动") : holder.address;
    return QStringLiteral("KOVA 核心正在数据目录 %1 上运行（%2，%3）")
        .arg(QDir::toNativeSeparators(dataDir), process, address)
        .toStdString();
}

// The chain stops at the first call that fails, so a service that cannot be opened or queried
// counts as inactive. Pending states count as active.
bool coreServiceActive()
{
    using namespace platform;
    ScHandle manager;
    ScHandle service;
    ServiceStatus status;
    return openScManager(kScManagerConnect, &manager) == 0 &&
           openService(manager, kCoreServiceName, kServiceQueryStatus, &service) == 0 &&
           queryServiceStatus(service, &status) == 0 && status.currentState != kServiceStopped;
}

} // namespace

std::string runningCoreRefusal()
{
    const QString dataDir = defaultDataDir();
    DataDirHolder holder;
    if (dataDirHeld(dataDir, &holder))
        return lockHolderText(dataDir, holder) + kNothingDeleted;
    if (coreServiceActive())
        return std::string("KOVA 系统服务正在运行") + kNothingDeleted;
    return std::string();
}
