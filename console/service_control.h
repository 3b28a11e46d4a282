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

// The data directory of the installation this console belongs to (defaultDataDir: its
// --data-root, KOVA_DATA_ROOT, or the default rule); kova-repair inherits it.
QString consoleDataDir();
// True when KOVA is registered to run on that data directory.
bool isServiceRegisteredForDataDir();
// The kova-repair argument that starts the core on the console's data directory:
// "--start" when KOVA is registered for it, otherwise "--repair" (register, then start).
QString serviceStartArgument();
// Nothing starts the core without the user's "是": the question names the data directory.
bool confirmServiceStart(QWidget* parent, const QString& text);
