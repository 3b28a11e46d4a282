#pragma once
#include <QString>

// Folders of the host itself, as the administrator's folder picker walks them: absolute POSIX
// paths, "/" the one drive. A "\" reads as "/"; UNC-style paths ("//server/share") and the
// device namespaces ("\\.\", "\\?\") are refused.

// Cleaned, "/" separators, no trailing "/" except on the root itself.
QString nativeFolderPath(const QString& path);
QString normalizeFolderPath(const QString& path);

// True when `path` is the current storage root.
bool isStorageRootFolder(const QString& path);

// True when renaming `path` would move the storage root or the data directory: it is one of
// them or holds one, by the path as given or as it resolves through links.
bool holdsServiceFolders(const QString& path);

// Checks a requested folder. Empty (after trimming) yields the empty folder, which stands for
// the list of drives. Otherwise the path must be absolute and name an existing directory;
// `folder` gets its cleaned absolute form. Errors: "路径无效", "目录不存在".
bool validateHostFolder(const QString& input, QString* folder, QString* error);

// The folder one level up; empty for the empty folder and for "/".
QString parentFolderPath(const QString& folder);

// A name a new or renamed folder may take, also from Windows clients reaching it over SMB:
// not empty, "." or "..", not ending in a space or ".", at most 255 characters, none of
// \ / : * ? " < > | or a control character, and not a device name (CON, PRN, AUX, NUL,
// COM1-9, LPT1-9) before its first ".". Error: "名称无效".
bool validateFolderName(const QString& name, QString* error);

// Makes "新建文件夹", else "新建文件夹 (2)" ... "(999)", whichever is free first, in
// `directory`. Error: "无法创建文件夹".
bool makeNewFolder(const QString& directory, QString* name, QString* error);

// Renames the folder `from` in `directory` to `to` (both already valid names) without ever
// replacing an existing entry; a change of letter case alone is allowed where the file system
// sees both spellings as one folder. Errors: "不能重命名当前存储根目录", "目录不存在",
// "文件夹已存在", "无法重命名". `created` gets the folder's path afterwards.
bool renameHostFolder(const QString& directory, const QString& from, const QString& to, QString* created,
                      QString* error);
