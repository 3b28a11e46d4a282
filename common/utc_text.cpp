#include "common/utc_text.h"

#include <cstring>

namespace {
// The broken-down time, for the years both forms can write.
bool utcFields(time_t seconds, struct tm* parts, long* year)
{
    if (!::gmtime_r(&seconds, parts))
        return false;
    *year = long(parts->tm_year) + 1900;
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
