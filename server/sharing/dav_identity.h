#pragma once
#include <QString>

// Who one WebDAV request acts as: an account of the store, or the guest.
struct DavIdentity {
    QString username; // the stored record's name, or "guest"
    QString group;    // the account's group, or "kova_guests"
    bool guest = true;

    static DavIdentity guestIdentity()
    {
        return DavIdentity{QStringLiteral("guest"), QStringLiteral("kova_guests"), true};
    }
};
