// The SMB publisher in this process on a simulated machine: what it keeps when Windows refuses
// to take a guest setting back, and the values it takes from the settings.
#include "platform/machine_state.h"
#include "platform/registry.h"
#include "server/sharing/smb_guest.h"
#include "server/sharing/smb_service.h"

#include <QFile>

#include <gtest/gtest.h>

#include "support/temp_data_dir.h"

namespace {

using nlohmann::json;

// Both the seeding in the first test and forceGuest() read this path, so they look at the same
// simulated value.
const char kLsaKey[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Lsa";

// Replaces the whole failure table and adds nothing to it, so passing an empty object lifts a
// failure set earlier.
void injectFailures(const json& failures)
{
    platform::MachineState::update([&](json& state) {
        state["failures"] = failures;
        return true;
    });
}

// A failed read gives a null json, which equals none of the expected objects, so a missing value
// fails the comparison.
json forceGuest()
{
    platform::RegistryValue value;
    if (platform::queryRegistryValue(kLsaKey, "ForceGuest", &value) != 0)
        return json();
    return json{{"type", value.type}, {"data", value.data}};
}

TEST(SmbServiceInProcess, AGuestSettingWindowsWillNotTakeBackIsTriedAgainFromTheSnapshot)
{
    TempDataDir data;
    platform::createRegistryKey(kLsaKey);
    // Seeded with 1 because start() writes 0: the two values tell an applied setting from a
    // restored one.
    platform::setRegistryValue(kLsaKey, "ForceGuest", {"REG_DWORD", 1});
    ShareConfig share;
    share.name = QStringLiteral("pub");
    share.path = storageRoot() + QStringLiteral("/pub");
    share.protocols = QStringLiteral("smb");
    share.allowGuest = true;
    share.acl = {{QStringLiteral("kova_guests"), QStringLiteral("group"), QStringLiteral("ro")}};

    SmbService smb;
    smb.configure(true, 445, QString(), true);
    smb.setShares({share});
    ASSERT_TRUE(smb.start());
    ASSERT_TRUE(smb.statusJson().value(QStringLiteral("guestEnvApplied")).toBool());
    ASSERT_EQ(forceGuest(), json({{"type", "REG_DWORD"}, {"data", 0}}));

    // With the write refused, stop() cannot put the 1 back. The value stays 0 and the snapshot
    // file must stay too, since it holds what is still to be restored.
    injectFailures({{"RegSetValueEx:ForceGuest", 5}});
    smb.stop();
    EXPECT_EQ(forceGuest(), json({{"type", "REG_DWORD"}, {"data", 0}}));
    EXPECT_TRUE(QFile::exists(guestSnapshotPath()));

    injectFailures(json::object());
    // No start() comes between the two stops: a stop on a service already stopped still finds the
    // snapshot, writes 1 back and only then drops the file.
    smb.stop();
    EXPECT_EQ(forceGuest(), json({{"type", "REG_DWORD"}, {"data", 1}}));
    EXPECT_FALSE(QFile::exists(guestSnapshotPath()));
}

TEST(SmbServiceInProcess, SettingsFallBackToTheFixedPortAndWorkgroup)
{
    TempDataDir data;
    SmbService smb;
    // Port 0 and an empty workgroup stand for settings left out; they come back as 445 and
    // WORKGROUP.
    smb.configure(false, 0, QString(), false);
    QJsonObject status = smb.statusJson();
    EXPECT_EQ(status.value(QStringLiteral("configuredPort")).toInt(), 445);
    EXPECT_EQ(status.value(QStringLiteral("workgroup")).toString(), QStringLiteral("WORKGROUP"));
    EXPECT_EQ(status.value(QStringLiteral("message")).toString(), QString::fromUtf8("已停止，局域网无法通过 SMB 访问共享"));
    // Nothing wanted for SMB is no failure: running, with nothing published.
    ShareConfig webdavOnly;
    webdavOnly.name = QStringLiteral("dav");
    webdavOnly.path = data.root() + QStringLiteral("/dav");
    // Neither entry is SMB: "smbx" only begins like it. The share is therefore not counted, and
    // its allowGuest must not switch the guest setting on.
    webdavOnly.protocols = QStringLiteral(" WebDAV , smbx");
    webdavOnly.allowGuest = true;
    smb.setShares({webdavOnly});
    smb.configure(true, 8445, QStringLiteral("HOME"), true);
    ASSERT_TRUE(smb.start());
    status = smb.statusJson();
    EXPECT_TRUE(status.value(QStringLiteral("running")).toBool());
    EXPECT_EQ(status.value(QStringLiteral("shareCount")).toInt(), 0);
    EXPECT_FALSE(status.value(QStringLiteral("guestEnvApplied")).toBool());
    EXPECT_EQ(status.value(QStringLiteral("message")).toString(),
              QString::fromUtf8("支持SMB2/3;访问控制 · 匿名可用（当前无 allowGuest 共享） · 端口由系统固定为 445（配置 8445 已忽略）"));
    smb.stop();
}

} // namespace
