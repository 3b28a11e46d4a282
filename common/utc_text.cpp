#include "common/utc_text.h"

#include <cstring>

namespace {
constexpr long long kSecondsPerDay = 86400;
constexpr long long kDaysPer400Years = 146097;
// Beyond these the year cannot be 1..9999 anyway, and the sums below stay far from overflow.
constexpr long long kFirstDay = -800000; // before 0001-01-01
constexpr long long kLastDay = 3000000;  // after 9999-12-31

// The broken-down time, for the years both forms can write. Worked out from the count of days
// (the proleptic Gregorian calendar, as gmtime counts): gmtime takes a lock every process shares,
// and listings write a time for each of their entries, on several threads at once.
bool utcFields(time_t seconds, struct tm* parts, long* year)
{
    long long days = (long long)(seconds) / kSecondsPerDay;
    long long rest = (long long)(seconds) % kSecondsPerDay;
    if (rest < 0) {
        rest += kSecondsPerDay;
        --days;
    }
    if (days < kFirstDay || days > kLastDay)
        return false;
    parts->tm_hour = int(rest / 3600);
    parts->tm_min = int(rest % 3600 / 60);
    parts->tm_sec = int(rest % 60);
    parts->tm_wday = int((days % 7 + 11) % 7); // 1970-01-01 was a Thursday
    // Days counted from 0000-03-01, in eras of 400 years, years starting in March.
    const long long shifted = days + 719468;
    const long long era = (shifted >= 0 ? shifted : shifted - kDaysPer400Years + 1) / kDaysPer400Years;
    const long long dayOfEra = shifted - era * kDaysPer400Years;
    const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long monthFromMarch = (5 * dayOfYear + 2) / 153;
    parts->tm_mday = int(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    parts->tm_mon = int(monthFromMarch < 10 ? monthFromMarch + 2 : monthFromMarch - 10);
    *year = long(yearOfEra + era * 400 + (parts->tm_mon < 2 ? 1 : 0));
    return *year >= 1 && *year <= 9999;
}

// `value` as `count` decimal digits at `at`, with leading zeros.
void putDigits(char* text, int at, long value, int count)
{
    for (int index = at + count - 1; index >= at; --index, value /= 10)
        text[index] = char('0' + value % 10);
}

// "HH:MM:SS" at `at`.
void putClock(char* text, int at, const struct tm& parts)
{
    putDigits(text, at, parts.tm_hour, 2);
    text[at + 2] = ':';
    putDigits(text, at + 3, parts.tm_min, 2);
    text[at + 5] = ':';
    putDigits(text, at + 6, parts.tm_sec, 2);
}
} // namespace

int writeIsoSecondsUtc(time_t seconds, char (&text)[kIsoSecondsLength])
{
    struct tm parts {};
    long year = 0;
    if (!utcFields(seconds, &parts, &year))
        return 0;
    putDigits(text, 0, year, 4);
    text[4] = '-';
    putDigits(text, 5, parts.tm_mon + 1, 2);
    text[7] = '-';
    putDigits(text, 8, parts.tm_mday, 2);
    text[10] = 'T';
    putClock(text, 11, parts);
    text[19] = 'Z';
    return kIsoSecondsLength;
}

int writeHttpDate(time_t seconds, char (&text)[kHttpDateLength])
{
    static const char kDays[] = "SunMonTueWedThuFriSat";
    static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    struct tm parts {};
    long year = 0;
    if (!utcFields(seconds, &parts, &year))
        return 0;
    std::memcpy(text, kDays + 3 * parts.tm_wday, 3);
    std::memcpy(text + 3, ", ", 2);
    putDigits(text, 5, parts.tm_mday, 2);
    text[7] = ' ';
    std::memcpy(text + 8, kMonths + 3 * parts.tm_mon, 3);
    text[11] = ' ';
    putDigits(text, 12, year, 4);
    text[16] = ' ';
    putClock(text, 17, parts);
    std::memcpy(text + 25, " GMT", 4);
    return kHttpDateLength;
}
