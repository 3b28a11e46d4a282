// The guest settings' building blocks on the simulated machine: the Guest account, logon
// rights, NullSessionShares, registry values of any type, and the snapshot file.
#include "platform/local_accounts.h"
#include "platform/lsa_rights.h"
#include "platform/machine_state.h"
#include "platform/registry.h"
#include "common/paths.h"
#include "server/sharing/smb_guest.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>

#include <gtest/gtest.h>

#include "support/temp_data_dir.h"

namespace {

using nlohmann::json;

const char kServerParameters[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Parameters";

// The expected messages contain Chinese text as UTF-8 bytes, so they must be decoded as UTF-8 to
// compare equal to the QString the code under test fills in.
QString tr8(const char* text) { return QString::fromUtf8(text); }

// Replaces the whole "failures" entry of the simulated machine's state rather than adding to it,
// so failures from an earlier call are gone and an empty object clears them all.
void inject(const json& failures)
{
    platform::MachineState::update([&](json& state) {
        state["failures"] = failures;
        return true;
    });
}

// GoogleTest builds a new fixture object for each test, so each one gets its own TempDataDir,
// destroyed when that test ends.
class SmbGuestTest : public ::testing::Test {
protected:
    TempDataDir data;
};

TEST_F(SmbGuestTest, FailuresOfEachStepCarryTheirTexts)
{
    // One failing call, the step that should run into it, and the exact message expected.
    // std::function lets lambdas with and without captures share the table.
    struct Case {
        json failures;
        std::function<bool(QString*)> step;
        QString error;
    };
    bool wasDisabled = false;
    // A failure key is a call name, with a target after a colon in some cases, mapped to an error
    // code. Code 5 is Windows' "access denied"; the LSA policy case reports it as the NTSTATUS
    // 0xc0000022 instead of as text.
    const Case cases[] = {
        {{{"NetUserGetInfo:Guest", 5}}, [&](QString* e) { return enableGuestAccount(&wasDisabled, e); },
         tr8("读取 Guest 账户失败: Access is denied.")},
        {{{"NetUserSetInfo:Guest", 5}}, [&](QString* e) { return enableGuestAccount(&wasDisabled, e); },
         tr8("启用 Guest 账户失败: Access is denied.")},
        {{{"NetUserSetInfo:Guest", 5}}, [](QString* e) { return disableGuestAccount(e); },
         tr8("禁用 Guest 账户失败: Access is denied.")},
        {{{"LsaOpenPolicy", 5}}, [](QString* e) { return grantGuestNetworkLogon(e); }, tr8("打开 LSA 策略失败 (0xc0000022)")},
        {{{"LsaAddAccountRights", 5}}, [](QString* e) { return grantGuestNetworkLogon(e); },
         tr8("未能授予 Guest 网络登录权限（SeNetworkLogonRight）。请以管理员运行。")},
        {{{"RegCreateKeyEx", 5}}, [](QString* e) { return writeNullSessionShares({QStringLiteral("public")}, e); },
         tr8("打开 LanmanServer\\Parameters 失败: Access is denied.")},
        {{{"RegSetValueEx:NullSessionShares", 5}},
         [](QString* e) { return writeNullSessionShares({QStringLiteral("public")}, e); },
         tr8("写入 NullSessionShares 失败: Access is denied.")},
    };
    // Since each injection replaces the last, a case meets its own failure only: in the second one
    // reading Guest works again, and the step gets as far as enabling the account.
    for (const Case& c : cases) {
        inject(c.failures);
        QString error;
        EXPECT_FALSE(c.step(&error)) << c.error.toStdString();
        EXPECT_EQ(error, c.error);
    }
    // Without this the last case's failure would stay in the machine state during the successful
    // calls below.
    inject(json::object());

    // True here also shows that the two failed attempts in the table left Guest disabled.
    ASSERT_TRUE(enableGuestAccount(&wasDisabled));
    EXPECT_TRUE(wasDisabled); // a fresh machine's Guest is off
    EXPECT_TRUE(platform::checkLocalUserPassword("Guest", ""));
    ASSERT_TRUE(grantGuestNetworkLogon());
    // The well-known SIDs of the built-in Guests group, Anonymous Logon and Everyone. Comparing
    // the whole vector means each holds this one right and nothing else.
    for (const char* sid : {"S-1-5-32-546", "S-1-5-7", "S-1-1-0"})
        EXPECT_EQ(platform::accountRights(sid), std::vector<std::string>{"SeNetworkLogonRight"}) << sid;
}

TEST_F(SmbGuestTest, NullSessionSharesAndValuesOfAnyType)
{
    platform::createRegistryKey(kServerParameters);
    platform::setRegistryValue(kServerParameters, "NullSessionShares", {"REG_SZ", "public"});
    EXPECT_TRUE(readNullSessionShares().isEmpty()); // another type counts as none
    platform::setRegistryValue(kServerParameters, "NullSessionShares", {"REG_MULTI_SZ", json({"a", "", "b"})});
    EXPECT_EQ(readNullSessionShares(), QStringList{QStringLiteral("a")}); // up to the first empty string
    // The merge starts from what reading returns, here just "a": "a" is not doubled, "public" goes
    // after it, and the "b" behind the empty string does not come back.
    ASSERT_TRUE(mergeNullSessionShares({QStringLiteral("a"), QStringLiteral("public")}));
    EXPECT_EQ(readNullSessionShares(), (QStringList{QStringLiteral("a"), QStringLiteral("public")}));
    // Writing an empty list removes the value instead of storing an empty one, hence the check on
    // presence.
    ASSERT_TRUE(writeNullSessionShares({}));
    EXPECT_EQ(readRegistryValue(QLatin1String(kServerParameters), QStringLiteral("NullSessionShares")).present, false);

    // A value is kept with its own type and data and put back the same way.
    platform::setRegistryValue(kServerParameters, "RestrictNullSessAccess", {"REG_SZ", "yes"});
    const SavedRegistryValue saved = readRegistryValue(QLatin1String(kServerParameters), QStringLiteral("RestrictNullSessAccess"));
    // Overwriting with a DWORD changes both type and data, so the restore has to bring back both
    // to pass.
    writeRegistryDword(QLatin1String(kServerParameters), QStringLiteral("RestrictNullSessAccess"), 0);
    restoreRegistryValue(QLatin1String(kServerParameters), QStringLiteral("RestrictNullSessAccess"), saved);
    platform::RegistryValue back;
    ASSERT_EQ(platform::queryRegistryValue(kServerParameters, "RestrictNullSessAccess", &back), 0u);
    EXPECT_EQ(back.type, "REG_SZ");
    EXPECT_EQ(back.data, "yes");
    // A default-constructed SavedRegistryValue stands for a value that was absent, so restoring it
    // deletes the current one and the query no longer returns 0 (success).
    restoreRegistryValue(QLatin1String(kServerParameters), QStringLiteral("RestrictNullSessAccess"), SavedRegistryValue());
    EXPECT_NE(platform::queryRegistryValue(kServerParameters, "RestrictNullSessAccess", &back), 0u);
}

TEST_F(SmbGuestTest, TheSnapshotFileRoundTripsAndABrokenOneIsKeptAside)
{
    SmbGuestSnapshot snapshot;
    snapshot.taken = true;
    snapshot.guestWasDisabled = true;
    // Only slot 2 is filled, so the load can also show that an untouched slot, such as 0, comes
    // back as not present.
    snapshot.values[2] = SavedRegistryValue{true, QStringLiteral("REG_BINARY"), QJsonArray({1, 2})};
    snapshot.nullSessionSharesBefore = QStringList{QStringLiteral("legacy")};
    snapshot.guestShares = QStringList{QStringLiteral("public")};
    ASSERT_TRUE(saveGuestSnapshot(snapshot));
    EXPECT_EQ(guestSnapshotPath(), dataDir() + QStringLiteral("/smb-guest-snapshot.json"));
    SmbGuestSnapshot loaded;
    ASSERT_TRUE(loadGuestSnapshot(&loaded));
    EXPECT_TRUE(loaded.taken);
    EXPECT_TRUE(loaded.guestWasDisabled);
    EXPECT_FALSE(loaded.values[0].present);
    EXPECT_EQ(loaded.values[2].type, QStringLiteral("REG_BINARY"));
    EXPECT_EQ(loaded.values[2].data, QJsonValue(QJsonArray({1, 2})));
    EXPECT_EQ(loaded.nullSessionSharesBefore, QStringList{QStringLiteral("legacy")});
    deleteGuestSnapshot();
    // A missing file makes the load fail too, and the path is now free for the damaged file
    // written next.
    EXPECT_FALSE(loadGuestSnapshot(&loaded));

    QFile broken(guestSnapshotPath());
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("{ not json");
    // Closing flushes the buffered bytes, so the load sees the broken text rather than an empty
    // file.
    broken.close();
    EXPECT_FALSE(loadGuestSnapshot(&loaded));
    EXPECT_FALSE(QFile::exists(guestSnapshotPath()));
    // Only the start of the new name is fixed, so a wildcard finds it; exactly one match means the
    // damaged file was set aside once and not deleted.
    EXPECT_EQ(QDir(dataDir()).entryList({QStringLiteral("smb-guest-snapshot.json.bad-*")}).size(), 1);
}

} // namespace
