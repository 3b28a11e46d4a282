#pragma once
#include <QString>

// The power plan settings the settings window tunes. Kinds: 0/1 screen-off timeout AC/DC,
// 2/3 sleep timeout AC/DC (seconds, 0 = never), 4/5 lid-close action AC/DC.
enum PowerKind { kDisplayAc = 0, kDisplayDc, kSleepAc, kSleepDc, kLidAc, kLidDc };

bool hasBattery();
bool hasLid();
bool hibernationPossible();
bool readPowerValue(int kind, unsigned* value);
bool writeTimeout(int kind, unsigned seconds);
bool writeLidAction(bool ac, unsigned action);
// "%1 小时" for whole hours, else "%1 分钟".
QString formatMinutes(unsigned minutes);
