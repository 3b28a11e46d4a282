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

// The folder is where its text puts it below `root`: no link on the way down from the root leads
// elsewhere, though the root itself may be reached through links. An area (a home, a member's
// backup, public, media, a share) that is a link, or lies behind one, would hand over another
// member's area or a folder outside the root. A folder not below `root` by its text is not there.
bool liesWhereNamedUnder(const QString& folder, const QString& root);

// Each part of `relative` (below `base`) that holds a control or a noncharacter
// (holdsControlOrNoncharacter) is already on disk: a name an old disk holds is still reached,
// but no road makes a new one, since no WebDAV listing could carry it.
bool makesNoUnwritableName(const QString& base, const QString& relative);
