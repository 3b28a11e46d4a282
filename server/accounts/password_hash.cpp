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
