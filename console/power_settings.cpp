/*
 * Reads and writes three power plan settings, each for mains and battery, and reports some
 * abilities of the machine. A kind number is range-checked, then settingOf() turns it into a pair
 * of GUID strings and isAc() into the power source. Timeouts go to the active scheme alone, while
 * the lid action goes to the schemes that have it.
 */
#include "console/power_settings.h"

#include "platform/power.h"

#include <string>

namespace {

struct PowerSetting {
    const char* subgroup;
    const char* setting;
};

const PowerSetting kDisplay{"7516b95f-f776-4464-8c53-06167f40cc99", "3c0bc021-c8a8-4e07-a973-6b14cbcb2b7e"};
const PowerSetting kSleep{"238c9fa8-0aad-41ed-83f4-97be242c8f20", "29f6c1db-86da-48c5-9fdb-f2b67b1f44da"};
const PowerSetting kLid{"4f971e89-eebd-4455-a8de-9e59040e7347", "5ca83367-6e45-459f-a27b-476b1d01c936"};

// Relies on kinds coming in AC/DC pairs in enum order: 3 (kSleepDc) fails the first test and
// passes the second. Anything above 3 gets the lid, so callers check the range first.
const PowerSetting& settingOf(int kind)
{
    if (kind <= kDisplayDc)
        return kDisplay;
    if (kind <= kSleepDc)
        return kSleep;
    return kLid;
}

bool isAc(int kind) { return kind % 2 == 0; }

} // namespace

bool hasBattery()
{
    unsigned flag = 0;
    return platform::getSystemPowerStatus(&flag) == 0 && flag != platform::kNoSystemBattery;
}

bool hasLid()
{
    platform::PowerCapabilities capabilities;
    return platform::getPwrCapabilities(&capabilities) != 0 || capabilities.lidPresent;
}

bool hibernationPossible()
{
    platform::PowerCapabilities capabilities;
    return platform::getPwrCapabilities(&capabilities) == 0 && capabilities.systemS4 && capabilities.hiberFilePresent;
}

bool readPowerValue(int kind, unsigned* value)
{
    if (kind < kDisplayAc || kind > kLidDc)
        return false;
    std::string scheme;
    if (platform::powerGetActiveScheme(&scheme) != 0)
        return false;
    const PowerSetting& setting = settingOf(kind);
    return platform::powerReadValueIndex(scheme, setting.subgroup, setting.setting, isAc(kind), value) == 0;
}

bool writeTimeout(int kind, unsigned seconds)
{
    if (kind < kDisplayAc || kind > kSleepDc)
        return false;
    std::string scheme;
    if (platform::powerGetActiveScheme(&scheme) != 0)
        return false;
    const PowerSetting& setting = settingOf(kind);
    if (platform::powerWriteValueIndex(scheme, setting.subgroup, setting.setting, isAc(kind), seconds) != 0)
        return false;
    // Activating the same scheme again makes the written value take effect.
    return platform::powerSetActiveScheme(scheme) == 0;
}

bool writeLidAction(bool ac, unsigned action)
{
    std::string active;
    if (platform::powerGetActiveScheme(&active) != 0)
        return false;
    bool enumerated = false;
    bool activeWritten = false;
    bool writeFailed = false;
    for (unsigned index = 0;; ++index) {
        std::string scheme;
        const unsigned code = platform::powerEnumerateSchemes(index, &scheme);
        // Only this code proves that the whole list was seen; another error ends the loop with
        // enumerated still false.
        if (code == platform::kErrorNoMoreItems) {
            enumerated = true;
            break;
        }
        if (code != 0)
            break;
        unsigned current = 0;
        // A scheme whose lid value cannot be read is skipped without counting as a failure, but if
        // it is the active one the result is still false.
        if (platform::powerReadValueIndex(scheme, kLid.subgroup, kLid.setting, ac, &current) != 0)
            continue;
        if (platform::powerWriteValueIndex(scheme, kLid.subgroup, kLid.setting, ac, action) != 0)
            writeFailed = true;
        else if (scheme == active)
            activeWritten = true;
    }
    if (activeWritten)
        (void)platform::powerSetActiveScheme(active);
    // With three schemes of which a non-active one refuses the write, the active one is applied,
    // yet the result is false.
    return enumerated && activeWritten && !writeFailed;
}

QString formatMinutes(unsigned minutes)
{
    // Only whole hours read as hours: 90 minutes stay "90 分钟", not "1 小时".
    if (minutes >= 60 && minutes % 60 == 0)
        return QStringLiteral("%1 小时").arg(minutes / 60);
    return QStringLiteral("%1 分钟").arg(minutes);
}
