/*
 * Drives the power page of SystemSettingsWindow against a simulated machine whose power settings
 * live as JSON in platform::MachineState. The fixture seeds that JSON, a test edits it and calls
 * reload(), and the checks then read either the combos or the JSON that applyNasPreset() wrote
 * back. Message boxes are diverted through setAskFunction() into boxes_, so nothing waits for a
 * user and the texts can be compared. Injected entries under "failures" make single power calls
 * fail, which covers the error message and the fallback to stored values.
 */
#include "console/message_boxes.h"
#include "console/power_settings.h"
#include "console/system_settings_window.h"
#include "platform/machine_state.h"
#include "support/temp_system_drive.h"

#include <QComboBox>
#include <QFrame>
#include <QLabel>

#include <gtest/gtest.h>

namespace {

const char kActive[] = "381b4222-f694-41f0-9685-ff5bb260df2e";
const char kOther[] = "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c";
const char kThird[] = "a1841308-3541-4fab-bc81-f71556f20b4a";
// A setting's key is two GUIDs joined by a slash, used as one flat key inside a scheme's object.
const char kDisplay[] = "7516b95f-f776-4464-8c53-06167f40cc99/3c0bc021-c8a8-4e07-a973-6b14cbcb2b7e";
const char kSleep[] = "238c9fa8-0aad-41ed-83f4-97be242c8f20/29f6c1db-86da-48c5-9fdb-f2b67b1f44da";
const char kLid[] = "4f971e89-eebd-4455-a8de-9e59040e7347/5ca83367-6e45-459f-a27b-476b1d01c936";

using nlohmann::json;

class PowerSettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The default machine is a laptop with battery and lid; a test that needs another one
        // calls seed() again before it builds the window.
        seed(true, true, 1);
        setAskFunction([this](const MessageBoxRequest& request) {
            boxes_.push_back(request);
            return QMessageBox::Ok;
        });
    }
    void TearDown() override
    {
        // The handler from SetUp() captures this fixture, so it has to be replaced before the
        // fixture is destroyed.
        setAskFunction([](const MessageBoxRequest&) { return QMessageBox::No; });
    }

    // A laptop (or a desktop) with three schemes; the third has no lid setting.
    void seed(bool battery, bool lid, unsigned lidAction)
    {
        platform::MachineState::update([&](json& state) {
            // Timeouts are in seconds, so 600 is the 10 minutes seen in the combo. The lidAction
            // parameter sets the ac side alone; dc starts at 1 in each scheme that has the lid
            // setting.
            json scheme = {{kDisplay, {{"ac", 600}, {"dc", 300}}},
                           {kSleep, {{"ac", 1800}, {"dc", 900}}},
                           {kLid, {{"ac", lidAction}, {"dc", 1}}}};
            json third = scheme;
            third.erase(kLid);
            // Replaces the whole "power" object, so a second seed() also discards values a test
            // wrote and sets the activation counter back to 0.
            state["power"] = {{"activeScheme", kActive},
                              {"schemes", {{kActive, scheme}, {kOther, scheme}, {kThird, third}}},
                              {"battery", {{"batteryFlag", battery ? 1 : 128}}},
                              {"capabilities", {{"lidPresent", lid}, {"systemS4", true}, {"hiberFilePresent", false}}},
                              {"activations", 0}};
            return true;
        });
    }

    // Changes the active scheme only, behind the window's back; the tests call reload() afterwards
    // to make the window read it.
    static void setValue(const char* setting, const char* side, unsigned value)
    {
        platform::MachineState::update([&](json& state) {
            state["power"]["schemes"][kActive][setting][side] = value;
            return true;
        });
    }

    // Reads the state anew on each call, so a check made after a write sees that write.
    static json power() { return platform::MachineState::read()["power"]; }

    TempSystemDrive drive_;
    std::vector<MessageBoxRequest> boxes_;
};

TEST_F(PowerSettingsTest, CurrentTimeoutsAreShownOrInserted)
{
    struct Case {
        unsigned seconds;
        const char* shown;
    };
    // Values without the "（当前）" mark are regular choices; the others are added for the machine's
    // own value. 90 seconds is 1.5 minutes and is shown rounded up as 2, while 21600 / 3600 gives
    // exactly 6 hours.
    const Case cases[] = {
        {90, "2 分钟（当前）"}, {7200, "2 小时"}, {0, "从不"}, {600, "10 分钟"},
        {5400, "90 分钟（当前）"}, // not a whole hour: never "1 小时"
        {21600, "6 小时（当前）"},
    };
    // One window serves all cases, so an entry added for 90 seconds must not disturb the selection
    // when 7200 is loaded next.
    SystemSettingsWindow window;
    for (const Case& c : cases) {
        setValue(kSleep, "ac", c.seconds);
        window.reload();
        EXPECT_EQ(window.combo(kSleepAc)->currentText(), QString::fromUtf8(c.shown)) << c.seconds;
        // The label may be rounded but the item's data may not: the entry reading 2 minutes still
        // carries 90.
        EXPECT_EQ(window.combo(kSleepAc)->currentData().toUInt(), c.seconds);
    }
    // The argument is in minutes, not seconds: 120 is a whole number of hours, 45 is not.
    EXPECT_EQ(formatMinutes(120), QStringLiteral("2 小时"));
    EXPECT_EQ(formatMinutes(45), QStringLiteral("45 分钟"));
}

TEST_F(PowerSettingsTest, LidChoicesFollowTheMachine)
{
    struct Case {
        unsigned action;
        QStringList items;
        const char* selected;
    };
    // Hibernation is left out because the seeded machine has no hibernation file, yet it appears
    // in its usual place when it is the current value. Action 4 is likewise added only when set,
    // at the end, and an unknown action such as 9 is put first with its number.
    const Case cases[] = {
        {1, {"不采取任何操作", "睡眠", "关机"}, "睡眠"},
        {2, {"不采取任何操作", "睡眠", "休眠", "关机"}, "休眠"},
        {4, {"不采取任何操作", "睡眠", "关机", "关闭显示器"}, "关闭显示器"},
        {9, {"当前值 9", "不采取任何操作", "睡眠", "关机"}, "当前值 9"},
    };
    SystemSettingsWindow window;
    for (const Case& c : cases) {
        setValue(kLid, "ac", c.action);
        window.reload();
        QStringList items;
        for (int i = 0; i < window.combo(kLidAc)->count(); ++i)
            items << window.combo(kLidAc)->itemText(i);
        // QStringList equality includes the order, so a choice in the wrong position fails as
        // well.
        EXPECT_EQ(items, c.items) << c.action;
        EXPECT_EQ(window.combo(kLidAc)->currentText(), QString::fromUtf8(c.selected));
    }
}

TEST_F(PowerSettingsTest, ThePresetOnALaptop)
{
    SystemSettingsWindow window;
    window.applyNasPreset();
    // The preset turns the seeded ac/dc pairs of 600/300 for the display and 1800/900 for sleep
    // into 180/180 and 0/3600, where 0 means never. The lid's ac action goes from 1 to 0.
    const json scheme = power()["schemes"][kActive];
    EXPECT_EQ(scheme[kDisplay], json({{"ac", 180}, {"dc", 180}}));
    EXPECT_EQ(scheme[kSleep], json({{"ac", 0}, {"dc", 3600}}));
    EXPECT_EQ(scheme[kLid], json({{"ac", 0}, {"dc", 1}}));
    EXPECT_EQ(power()["schemes"][kOther][kLid], json({{"ac", 0}, {"dc", 1}})) << "lid action on every scheme";
    EXPECT_FALSE(power()["schemes"][kThird].contains(kLid)) << "a scheme without the setting is skipped";
    EXPECT_EQ(power()["schemes"][kOther][kSleep]["ac"], 1800) << "timeouts only on the active scheme";
    // The count starts at 0 in seed(); a lower bound leaves the exact number of activations open.
    EXPECT_GE(power()["activations"].get<int>(), 4);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, QStringLiteral("设置完成"));
    EXPECT_EQ(boxes_[0].informativeText, nasPresetText(true, true));
    EXPECT_TRUE(boxes_[0].informativeText.endsWith(QStringLiteral("\n- 使用电池时关闭盖子：睡眠")));
    EXPECT_EQ(window.combo(kSleepAc)->currentText(), QStringLiteral("从不"));
}

TEST_F(PowerSettingsTest, ADesktopWithoutBatteryOrLid)
{
    seed(false, false, 1);
    SystemSettingsWindow window;
    window.reload();
    // isHidden() reports a child that was hidden explicitly. isVisible() would also be false
    // merely because the window is not on screen.
    EXPECT_TRUE(window.combo(kDisplayDc)->isHidden());
    EXPECT_TRUE(window.batteryLabel(kSleepDc)->isHidden());
    EXPECT_TRUE(window.lidCard()->isHidden());
    window.applyNasPreset();
    const json scheme = power()["schemes"][kActive];
    // Without a battery the dc side keeps its seeded 300 while the ac side is still set to 180.
    EXPECT_EQ(scheme[kDisplay], json({{"ac", 180}, {"dc", 300}}));
    EXPECT_EQ(scheme[kLid]["ac"], 1) << "no lid action written";
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_TRUE(boxes_[0].informativeText.endsWith(QStringLiteral("\n本机无电池，已跳过电池相关项。")));

    // A machine that cannot report its capabilities is taken to have a lid.
    platform::MachineState::update([](json& state) {
        // The state still says lidPresent is false, so the card can come back only through the
        // failed query.
        state["failures"]["GetPwrCapabilities"] = 50;
        return true;
    });
    window.reload();
    EXPECT_FALSE(window.lidCard()->isHidden());
}

TEST_F(PowerSettingsTest, FailedWritesAreReportedAndReread)
{
    platform::MachineState::update([](json& state) {
        // Only writes of the ac side fail; dc writes go through, which is why the sleep timeout on
        // battery can still reach 3600 below.
        state["failures"]["PowerWriteACValueIndex"] = 5;
        return true;
    });
    SystemSettingsWindow window;
    window.reload();
    window.applyNasPreset();
    // The preset has several ac values to write, but the failures are gathered into a single box.
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].icon, QMessageBox::Warning);
    EXPECT_EQ(boxes_[0].informativeText, QStringLiteral("一键设置未全部成功，请确认当前用户有权修改电源方案。"));
    EXPECT_EQ(power()["schemes"][kActive][kSleep]["dc"], 3600) << "what could be written stays written";

    // A control whose write fails falls back to the stored value.
    QComboBox* combo = window.combo(kDisplayAc);
    // setCurrentIndex() does not emit activated(), which Qt reserves for a choice by the user, so
    // the test emits it by hand.
    combo->setCurrentIndex(combo->findData(60u));
    emit combo->activated(combo->currentIndex());
    EXPECT_EQ(combo->currentData().toUInt(), 600u);
}

} // namespace
