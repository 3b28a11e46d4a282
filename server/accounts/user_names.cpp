/*
 * Judges user names, turns them into folder names and decides when two spellings mean one account.
 * A name that fails the safety check gets an empty home path, while the names of the other folders
 * are altered rather than refused. Comparison rests on a normalized, case-folded key, computed
 * only when a plain compare cannot settle it.
 */
#include "server/accounts/user_names.h"

#include "common/paths.h"

#include <QDir>

#include <algorithm>

bool isSafeUserName(const QString& name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty() || trimmed == QLatin1String(".") || trimmed == QLatin1String(".."))
        return false;
    for (const QChar c : trimmed) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

QString userHomeDir(const QString& name)
{
    if (!isSafeUserName(name))
        return QString();
    return QDir::cleanPath(homesDir() + QLatin1Char('/') + name);
}

QString userFolderName(const QString& name)
{
    constexpr int kMaxLength = 80;
    static const QString kInvalidChars = QStringLiteral("\\/:*?\"<>|");
    QString text = name.trimmed();
    for (QChar& c : text) {
        if (c.unicode() < 32 || kInvalidChars.contains(c))
            c = QLatin1Char('_');
    }
    // The ends are stripped after the replacement: ".a:b. " is trimmed to ".a:b.", becomes ".a_b."
    // and ends as "a_b", while "..." leaves nothing and gives "user".
    auto strippable = [](QChar c) { return c == QLatin1Char('.') || c == QLatin1Char(' '); };
    while (!text.isEmpty() && strippable(text.front()))
        text.remove(0, 1);
    while (!text.isEmpty() && strippable(text.back()))
        text.chop(1);
    if (text.isEmpty())
        return QStringLiteral("user");
    return text.left(kMaxLength);
}

QString accountKey(const QString& name) { return name.normalized(QString::NormalizationForm_C).toCaseFolded(); }

namespace {
bool isAscii(const QString& text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
}
} // namespace

bool isSameAccount(const QString& a, const QString& b)
{
    // Most names are ASCII: their case alone is set aside, with no normalization per record.
    if (a.compare(b, Qt::CaseInsensitive) == 0)
        return true;
    // Two ASCII names have no accents to compose, so the first compare was final for them.
    return !(isAscii(a) && isAscii(b)) && accountKey(a) == accountKey(b);
}
