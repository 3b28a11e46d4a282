#pragma once
#include <QString>
#include <QStringList>

class QWidget;

// The console's hold on the core service KOVA: state and plain start/stop through the
// Service Control Manager, and kova-repair (re-run elevated when it lacks rights) for
// anything that may need an administrator.
bool isServiceInstalled();
bool isServiceRunning();
bool startCoreService(QString* error = nullptr);
bool stopCoreService(QString* error = nullptr);
QString win32ErrorText(unsigned code);
QString quoteArgument(const QString& argument);
bool runRepairTool(const QStringList& arguments, QWidget* parent = nullptr, QString* error = nullptr);
bool runRepairToolElevated(const QString& exePath, const QStringList& arguments, QString* error = nullptr);

// The console's own program folder (where kova-repair and kova-service lie).
QString consoleProgramDir();
