#pragma once
// Times as text in UTC, written into a fixed buffer without QDateTime's time zone lookups:
// listings write one or two per entry. Each writer returns the text's length, or 0 for a year
// outside 1..9999, which QDateTime writes in a form of its own.
#include <ctime>

// "2024-05-01T08:30:00Z"
constexpr int kIsoSecondsLength = 20;
int writeIsoSecondsUtc(time_t seconds, char (&text)[kIsoSecondsLength]);

// "Wed, 01 May 2024 08:30:00 GMT", as HTTP dates are written
constexpr int kHttpDateLength = 29;
int writeHttpDate(time_t seconds, char (&text)[kHttpDateLength]);
