#pragma once
#include <QString>

// Where a path really leads, for containment tests. Paths that do not exist yet are
// resolved from their nearest existing ancestor, so a missing folder behind a link
// cannot hide where a write would land.

// True when something is at the path, a dangling link included (lstat).
bool entryExists(const QString& path);

// True when the path itself is a symbolic link.
bool isSymLinkEntry(const QString& path);

// The nearest existing ancestor with every link resolved, followed by the parts
// below it that do not exist yet. Empty when a link on the way cannot be resolved
// (a loop, a chain too long).
QString resolvedPathOf(const QString& path);

// The target, once resolved, is the base or lies below the resolved base.
// Unresolvable paths are outside.
bool staysInside(const QString& target, const QString& base);

// The same test against a base resolved once with resolvedPathOf, for many targets under
// one base. An empty base holds nothing.
bool staysInsideResolved(const QString& target, const QString& resolvedBase);
