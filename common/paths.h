#pragma once
#include <QString>

// The one place that spells every path of the data directory and the storage root.
// All texts use forward slashes.

void initPaths(const QString& dataRoot, const QString& webRoot);
// The data directory when a program's command line names none: $KOVA_DATA_ROOT when set
// (see adoptDataRoot), else defaultDataDirFor the program's own folder. Every program
// (core, console, repair tool, relay client) finds its data directory this way.
QString defaultDataDir();
// A --data-root given to a program becomes the default of this process and of the
// programs it starts; an empty text changes nothing.
void adoptDataRoot(const QString& given);
bool isSourceTree(const QString& folder);
QString programDir();

// The rules behind defaultDataDir and the default web root, for a given program folder:
// <program>/data in a source tree (a folder or one of its five nearest ancestors holding
// both "server" and "web"), else KOVA in the ProgramData folder, into which an old LUMO
// folder there is moved once; the web root is the first folder of ../../web and ../web,
// else <program>/web.
QString defaultDataDirFor(const QString& programFolder);
QString defaultWebRootFor(const QString& programFolder);

QString dataDir();
QString webRoot();

void setStorageRoot(const QString& path);
QString storageRoot();
QString defaultStorageRoot();
QString legacyStorageRoot();
void migrateDefaultStorageRoot();
void ensureDataLayout();
bool pathWithin(const QString& root, const QString& path);

// Data directory.
QString configFilePath();
QString usersFilePath();
QString groupsFilePath();
QString sessionsFilePath();
QString terminalsFilePath();
QString sharesFilePath();
QString runtimeFilePath();
QString logFilePath();
QString runtimeDir();
// Notes of the temporaries written in the storage tree, for the sweep after a crash.
QString temporariesJournalDir();
QString certsDir();
QString syncMetaDir();
QString thumbsCacheDir();
QString transcodeCacheDir();
QString photoIndexDir();
QString photoIndexFile(const QString& user, const QString& device);
QString captureFile();
QString faceThumbFile(const QString& user, const QString& device, const QString& id);
QString modelsDir();

// Storage root.
QString homesDir();
QString publicDir();
QString mediaDir();
QString backupDir();
QString wwwDir();
