#pragma once
#include <QString>
#include <QVector>

// One access entry of a share: who ("user" or "group") gets "ro", "rw" or "deny".
struct ShareAclEntry {
    QString principal;
    QString type;
    QString access;

    bool operator==(const ShareAclEntry& other) const
    {
        return principal == other.principal && type == other.type && access == other.access;
    }
};

// One named shared folder. The empty record stands for a missing share.
struct ShareConfig {
    QString name;
    QString path;
    QString protocols; // comma-separated, e.g. "smb,webdav"
    QString permissionSummary;
    bool allowGuest = false;
    QVector<ShareAclEntry> acl;

    bool isEmpty() const { return name.isEmpty() && path.isEmpty() && protocols.isEmpty() && acl.isEmpty(); }
};

using ShareList = QVector<ShareConfig>;
