#pragma once
#include <QByteArray>
#include <QString>

// Remembered administrator credentials (credentials.json in the per-user data folder):
// they only pre-fill the login form. The password is XOR-scrambled, not encrypted, so
// the file is private to its owner (0600).
QString credentialsFilePath();
bool loadSavedCredentials(QString* user, QString* password);
bool saveCredentials(const QString& user, const QString& password);
void clearSavedCredentials();
QByteArray scramblePassword(const QByteArray& password);
QByteArray unscramblePassword(const QByteArray& base64);
