/*
 * Decides from a request's conditional headers whether it proceeds, is answered as not modified or
 * fails, and whether its range may be served. weighConditions() works in two stages, and in each
 * the mere presence of the entity tag header sets the date header aside. entityTagList() cuts tags
 * from a header for listHasTag() to compare, while parseHttpDate() turns dates into seconds since
 * 1970. No state is kept between calls; only the two-digit year form looks beyond the arguments,
 * at the current date.
 */
#include "server/http/request_conditions.h"

#include <QDate>
#include <QStringList>

namespace {
const QString kIfMatch = QStringLiteral("if-match");
const QString kIfNoneMatch = QStringLiteral("if-none-match");
const QString kIfModifiedSince = QStringLiteral("if-modified-since");
const QString kIfUnmodifiedSince = QStringLiteral("if-unmodified-since");
const QString kIfRange = QStringLiteral("if-range");

bool isReadMethod(const HttpRequest& request)
{
    return request.method == QLatin1String("GET") || request.method == QLatin1String("HEAD");
}

// "If-Match" and "If-None-Match" name either "*" (any current item) or a list of entity tags.
bool namesAnyItem(const QString& value) { return value.trimmed() == QLatin1String("*"); }

// The entity tags of a list ("W/\"a\", \"b\""), each as written ("W/" kept); a list that cannot be
// read gives what was read before the fault.
QStringList entityTagList(const QString& value)
{
    // Commas and spaces are skipped alike, so empty list elements do no harm. In W/"a", "b" the
    // first tag spans positions 0 to 4 and the second 7 to 9.
    QStringList tags;
    int at = 0;
    const int size = value.size();
    while (at < size) {
        while (at < size && (value.at(at).isSpace() || value.at(at) == QLatin1Char(',')))
            ++at;
        if (at >= size)
            break;
        const int start = at;
        if (value.midRef(at, 2) == QLatin1String("W/"))
            at += 2;
        if (at >= size || value.at(at) != QLatin1Char('"'))
            break;
        // The search runs to the closing quote, so a comma inside the quotes stays part of the
        // tag.
        const int close = value.indexOf(QLatin1Char('"'), at + 1);
        if (close < 0)
            break;
        at = close + 1;
        tags.append(value.mid(start, at - start));
    }
    return tags;
}

bool isWeakTag(const QString& tag) { return tag.startsWith(QLatin1String("W/")); }
QString opaqueTag(const QString& tag) { return isWeakTag(tag) ? tag.mid(2) : tag; }

// Strong comparison: both strong and the same; weak comparison: the same once "W/" is set aside.
bool listHasTag(const QString& value, const QString& current, bool strong)
{
    if (current.isEmpty())
        return false;
    for (const QString& tag : entityTagList(value)) {
        // If the current tag is "a", a listed W/"a" matches weakly but not strongly. A weak
        // current tag can never match strongly, since an equal listed tag is weak too.
        if (strong ? (!isWeakTag(tag) && tag == current) : opaqueTag(tag) == opaqueTag(current))
            return true;
    }
    return false;
}

int monthNumber(const QString& name)
{
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i) {
        if (name == QLatin1String(kMonths[i]))
            return i + 1;
    }
    // Zero makes the QDate in makeSeconds() invalid, so an unknown month name fails the whole
    // date.
    return 0;
}

bool readNumber(const QString& text, int digits, int* value)
{
    if (text.size() != digits)
        return false;
    bool ok = false;
    *value = text.toInt(&ok, 10);
    // toInt() accepts a sign, so "+6" would pass as a two-digit number if the first character were
    // not checked.
    return ok && text.at(0).isDigit();
}

// "08:49:37"
bool readClock(const QString& text, int* hour, int* minute, int* second)
{
    const QStringList parts = text.split(QLatin1Char(':'));
    // Second 60 is let through for a leap second; makeSeconds() then counts it as the first second
    // of the next minute.
    return parts.size() == 3 && readNumber(parts[0], 2, hour) && readNumber(parts[1], 2, minute)
           && readNumber(parts[2], 2, second) && *hour < 24 && *minute < 60 && *second < 61;
}

// Adds the time of day to the whole days since 1970: 06 Nov 1994 08:49:37 is 9075 days and 31777
// seconds, giving 784111777. On failure `seconds` is left as it was.
bool makeSeconds(int year, int month, int day, const QString& clock, qint64* seconds)
{
    int hour = 0;
    int minute = 0;
    int second = 0;
    const QDate date(year, month, day);
    if (!date.isValid() || !readClock(clock, &hour, &minute, &second))
        return false;
    *seconds = date.toJulianDay() * 86400 - QDate(1970, 1, 1).toJulianDay() * 86400 + hour * 3600 + minute * 60
               + second;
    return true;
}
} // namespace

bool parseHttpDate(const QString& text, qint64* secondsSinceEpoch)
{
    // simplified() folds runs of spaces, so the padded day of the asctime form does not produce an
    // empty word and the word counts below hold.
    const QStringList words = text.simplified().split(QLatin1Char(' '));
    int day = 0;
    int year = 0;
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    if (words.size() == 6 && words[0].endsWith(QLatin1Char(',')) && words[5] == QLatin1String("GMT")
        && readNumber(words[1], 2, &day) && readNumber(words[3], 4, &year))
        return makeSeconds(year, monthNumber(words[2]), day, words[4], secondsSinceEpoch);
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT", the two-digit year within 50 years of now
    if (words.size() == 4 && words[0].endsWith(QLatin1Char(',')) && words[3] == QLatin1String("GMT")) {
        const QStringList parts = words[1].split(QLatin1Char('-'));
        if (parts.size() != 3 || !readNumber(parts[0], 2, &day) || !readNumber(parts[2], 2, &year))
            return false;
        const int thisYear = QDate::currentDate().year();
        // The year is first placed in the current century, then moved back if it lies more than 50
        // years ahead. In 2025, 94 becomes 2094 and then 1994, while 75 stays 2075.
        year += thisYear / 100 * 100;
        if (year > thisYear + 50)
            year -= 100;
        return makeSeconds(year, monthNumber(parts[1]), day, words[2], secondsSinceEpoch);
    }
    // asctime: "Sun Nov  6 08:49:37 1994"
    if (words.size() == 5 && (readNumber(words[2], 1, &day) || readNumber(words[2], 2, &day))
        && readNumber(words[4], 4, &year))
        return makeSeconds(year, monthNumber(words[1]), day, words[3], secondsSinceEpoch);
    return false;
}

ConditionOutcome weighConditions(const HttpRequest& request, const ConditionSubject& subject)
{
    const bool hasDate = subject.exists && subject.modifiedSecs >= 0;
    qint64 date = 0;
    if (request.headers.contains(kIfMatch)) {
        const QString value = request.headers.value(kIfMatch);
        // A missing item fails even "*", and an item without a tag can pass only with "*".
        if (!subject.exists || !(namesAnyItem(value) || listHasTag(value, subject.entityTag, true)))
            return ConditionOutcome::PreconditionFailed;
    } else if (hasDate && parseHttpDate(request.headers.value(kIfUnmodifiedSince), &date)
               && subject.modifiedSecs > date) {
        return ConditionOutcome::PreconditionFailed;
    }
    // A reader whose copy still matches needs no body, while for other methods a match means the
    // action must not be carried out.
    const ConditionOutcome unchanged =
        isReadMethod(request) ? ConditionOutcome::NotModified : ConditionOutcome::PreconditionFailed;
    if (request.headers.contains(kIfNoneMatch)) {
        const QString value = request.headers.value(kIfNoneMatch);
        // A missing item passes, so "*" lets a request proceed only where nothing exists yet.
        if (subject.exists && (namesAnyItem(value) || listHasTag(value, subject.entityTag, false)))
            return unchanged;
    } else if (isReadMethod(request) && hasDate
               && parseHttpDate(request.headers.value(kIfModifiedSince), &date) && subject.modifiedSecs <= date) {
        return ConditionOutcome::NotModified;
    }
    return ConditionOutcome::Proceed;
}

bool rangeConditionHolds(const HttpRequest& request, const ConditionSubject& subject)
{
    const auto found = request.headers.constFind(kIfRange);
    if (found == request.headers.constEnd())
        return true;
    const QString value = found->trimmed();
    if (value.startsWith(QLatin1Char('"')) || value.startsWith(QLatin1String("W/")))
        return !subject.entityTag.isEmpty() && value == subject.entityTag; // a weak tag never matches
    qint64 date = 0;
    // With the date and the modification both at second 100, a change at 99 holds and one at 100
    // does not. An unknown modification or change time, below zero, refuses the range.
    return subject.modifiedSecs >= 0 && parseHttpDate(value, &date) && date == subject.modifiedSecs
           && subject.changedSecs >= 0 && subject.changedSecs < date;
}

QString entityTagOf(const QString& versionText)
{
    // An empty version must give no tag at all: a bare pair of quotes would be compared like a
    // real one.
    return versionText.isEmpty() ? QString() : QLatin1Char('"') + versionText + QLatin1Char('"');
}

bool hasConditionHeaders(const HttpRequest& request)
{
    return request.headers.contains(kIfMatch) || request.headers.contains(kIfNoneMatch)
           || request.headers.contains(kIfModifiedSince) || request.headers.contains(kIfUnmodifiedSince)
           || request.headers.contains(kIfRange);
}
