/*
 * Hashes passwords, makes salts and derives a session's stamp. The stamp is built from the stored
 * salt and hash, so it can be computed again without the password.
 */
#include "server/accounts/password_hash.h"

#include <QCryptographicHash>
#include <QUuid>

QString hashPassword(const QString& password, const QString& salt)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(salt.toUtf8());
    hash.addData(password.toUtf8());
    return QString::fromLatin1(hash.result().toHex());
}

QString newSalt() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

QString passwordStamp(const UserRecord& user)
{
    // Without this, an empty record would still hash to an ordinary-looking stamp.
    if (user.username.isEmpty())
        return QString();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(user.salt.toUtf8());
    hash.addData("\n");
    hash.addData(user.passwordHash.toUtf8());
    return QString::fromLatin1(hash.result().toHex().left(16));
}
