#pragma once
#include <QJsonObject>
#include <QStringList>
#include <QVector>

// The marked Windows accounts found on the machine, and which of them have no
// counterpart in the account store (stray accounts left by an earlier installation).

struct OwnedWindowsUser {
    QString username;
    QStringList groups; // its direct "kova_"/"lumo_" local groups
    bool disabled = false;
};

struct OwnedLocalGroup {
    QString id;
    int memberCount = 0;
};

// Marked, non-reserved normal accounts; a failing enumeration ends the list.
QVector<OwnedWindowsUser> listOwnedWindowsUsers();
// Groups prefixed "kova_"/"lumo_" whose comment is empty or marked.
QVector<OwnedLocalGroup> listOwnedLocalGroups();
// The user's direct local groups prefixed "kova_"/"lumo_"; empty on error.
QStringList ownedGroupsOfUser(const QString& name);

// {"ok": true, "users": [{username, disabled, groups}], "groups": [{id, memberCount}]}
// with the owned accounts whose names match none of the known names, ignoring case.
QJsonObject windowsAccountsJson(const QStringList& knownUsers, const QStringList& knownGroups);
