#pragma once
#include <QByteArray>
#include <QString>

// File names on Linux are bytes, mostly UTF-8. A name that is not UTF-8 (an old disk's
// "caf\xe9.txt") must still name its own file, and no other, when it travels as text: each
// byte that is not part of a UTF-8 character is kept as the lone surrogate U+DC80..U+DCFF,
// which no valid UTF-8 text holds. Valid UTF-8 reads exactly as QString::fromUtf8 reads it.

// `bytes` as text, keeping every byte that is not UTF-8.
QString keptBytesText(const QByteArray& bytes);

// The bytes `text` stands for: the inverse of keptBytesText. A surrogate that is not the kept
// form of a byte (or stands for no byte) becomes "?"; see keepsItsBytes.
QByteArray keptBytesOf(const QString& text);

// A C0 control, DEL or a Unicode noncharacter (U+FDD0..U+FDEF, U+xxFFFE, U+xxFFFF): characters
// that XML cannot carry (or carries only to lose them), which no new name may hold.
bool isControlOrNoncharacter(uint code);

// The text holds a character of isControlOrNoncharacter.
bool holdsControlOrNoncharacter(const QString& text);

// The text as people read it: each kept byte (or any other lone surrogate) as U+FFFD, so that
// it can go where only valid Unicode may (a header's filename*, percent-encoded).
QString shownText(const QString& text);

// The same for XML (a WebDAV listing's names), which cannot carry controls or noncharacters
// either: each of those as U+FFFD too.
QString shownXmlText(const QString& text);

// The text is what keptBytesText makes of its own bytes: it names exactly one sequence of bytes
// and no other text names it too. Kept bytes that would join into a UTF-8 character, or a
// surrogate that is no kept byte, fail.
bool keepsItsBytes(const QString& text);

// Makes every local 8-bit conversion of the process (QFile::encodeName and decodeName, and
// with them every file name Qt reads or passes on) keep bytes as above. Once, at start.
void keepBytesInLocalNames();
