#pragma once
#include <QString>

// Text rules for logical and absolute paths. None of these touch the file system.
// File paths are case-exact; only the root names of logical paths ignore case.

// Collapses "." and "..", doubled and trailing "/" (backslashes stay: on Linux they
// are part of a name).
QString cleanAbsolutePath(const QString& path);

// The text without the white space it starts with. Paths keep what they end with: a name may end
// in a blank, and trimming it would name another file.
QString withoutLeadingBlanks(const QString& text);

// "/"-separated logical path with one leading "/" (drive and network forms kept), or
// empty for blank text. Backslashes are part of names, except in drive and network forms.
QString normalizeLogicalPath(const QString& text);

// A drive path ("X:..."), a network path ("//..."), or a path inside the storage
// root or the data directory: the three texts that are not logical paths.
bool isAbsolutePathLike(const QString& text);

// No part "." or "..", and no part with a colon or a NUL, or whose stray bytes are not kept as
// keptBytesText keeps them; empty text is safe.
bool isSafeRelativePath(const QString& text);

// The longest name a Linux file system takes, in bytes of its UTF-8 form.
constexpr int kMaxNameBytes = 255;

// Some "/"-separated part is longer than any file system takes.
bool hasOverlongName(const QString& text);

// The form of a user name that names per-user folders and files.
QString sanitizeName(const QString& text);

// The path is the base, or lies below it ("/" after the base).
bool isSameOrUnder(const QString& path, const QString& base);

// True when the path is the base or below it; `relative` receives the part below.
bool relativePathUnder(const QString& base, const QString& path, QString* relative);

// Logical paths name the same item: root names ignore case, the rest does not.
bool sameLogicalPath(const QString& a, const QString& b);

// The logical path is the base or lies below it (same case rule); `rest` receives
// the part after the base, with its leading "/".
bool logicalPathUnder(const QString& path, const QString& base, QString* rest = nullptr);
