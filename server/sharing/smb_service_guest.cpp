/*
 * Opens the machine to anonymous SMB access while guest shares are published, and puts back what
 * it can once they are gone. applyGuestEnvironment records the earlier settings in guestSnapshot_
 * and saves them before its first system change; restoreGuestEnvironment writes them back from
 * that record. guestEnvApplied_ tells whether this process made the changes, while the saved
 * snapshot carries the earlier values over to a later run if this one ends without restoring.
 */
#include "platform/local_accounts.h"
#include "common/logger.h"
#include "server/sharing/smb_lanman.h"
#include "server/sharing/smb_service.h"

namespace {
QString tr8(const char* text) { return QString::fromUtf8(text); }

// The index must lie in 0 to kGuestRegistryValueCount - 1; the same index picks the value to write
// and the slot in snapshot.values, so table and snapshot stay in step.
QString keyOf(int index) { return QLatin1String(kGuestRegistryValues[index].key); }
QString nameOf(int index) { return QLatin1String(kGuestRegistryValues[index].name); }

// What a first application must restore later, read before anything changes.
SmbGuestSnapshot freshSnapshot(const QStringList& names)
{
    SmbGuestSnapshot snapshot;
    for (int i = 0; i < kGuestRegistryValueCount; ++i)
        snapshot.values[i] = readRegistryValue(keyOf(i), nameOf(i));
    snapshot.nullSessionSharesBefore = readNullSessionShares();
    snapshot.guestShares = names;
    platform::LocalUser guest;
    // A failed lookup counts as not disabled, so a restore will not disable an account whose
    // earlier state is unknown.
    snapshot.guestWasDisabled = platform::getLocalUser("Guest", &guest) == 0 && (guest.flags & platform::kUfAccountDisable);
    snapshot.taken = true;
    return snapshot;
}
} // namespace

// Failed steps are logged and the remaining ones still run; the result stays true, and the caller
// learns of an account or logon failure through `error`.
bool SmbService::applyGuestEnvironment(const QStringList& names, QString* error)
{
    if (!allowAnonymous_ || names.isEmpty()) {
        // A snapshot left by a run that ended without its restore is put back now.
        if (guestEnvApplied_ || loadGuestSnapshot(&guestSnapshot_))
            restoreGuestEnvironment();
        else
            guestSystemImpact_.clear();
        return true;
    }
    // Already applied by this process: only the share names are merged in, with no second
    // snapshot, which would record our own values as the earlier ones.
    if (guestEnvApplied_) {
        guestSnapshot_.guestShares = names;
        QString mergeError;
        if (!mergeNullSessionShares(names, &mergeError))
            logWarn(mergeError);
    } else {
        // The values an earlier run found stay the ones to restore, not the ones it left.
        const bool leftover = loadGuestSnapshot(&guestSnapshot_);
        if (leftover)
            logInfo(QStringLiteral("SMB guest: using the snapshot left by an earlier run"));
        else
            guestSnapshot_ = freshSnapshot(names);
        guestSnapshot_.guestShares = names;
        // Saved ahead of the first registry write, so that a run killed halfway leaves the next
        // one something to restore from.
        saveGuestSnapshot(guestSnapshot_);
        logInfo(QStringLiteral("SMB guest: applying system changes for allowGuest shares [%1]. Will enable Guest, clear "
                               "its password, adjust LSA/Lanman registry, and grant network logon to "
                               "Guest/Guests/Anonymous. Registry values are snapshotted for restore; Guest password "
                               "cannot be restored.")
                    .arg(names.join(QLatin1Char(','))));
        // Entry 0 is written before the account is touched; the loop further down therefore starts
        // at 1.
        writeRegistryDword(keyOf(0), nameOf(0), kGuestRegistryValues[0].written);
        bool wasDisabled = false;
        QString stepError;
        if (enableGuestAccount(&wasDisabled, &stepError)) {
            // With a leftover snapshot, Guest may be enabled only because the earlier run enabled
            // it. Taking wasDisabled = false from that would make the restore leave Guest enabled.
            if (!leftover)
                guestSnapshot_.guestWasDisabled = wasDisabled;
            guestSnapshot_.guestPasswordCleared = true;
            saveGuestSnapshot(guestSnapshot_);
        } else {
            logWarn(stepError);
            if (error)
                *error = stepError;
        }
        stepError.clear();
        if (!grantGuestNetworkLogon(&stepError)) {
            logWarn(stepError);
            // The first failure is the one reported; a later one does not overwrite it.
            if (error && error->isEmpty())
                *error = stepError;
        }
        for (int i = 1; i < kGuestRegistryValueCount; ++i)
            writeRegistryDword(keyOf(i), nameOf(i), kGuestRegistryValues[i].written);
        QString mergeError;
        if (!mergeNullSessionShares(names, &mergeError))
            logWarn(mergeError);
        QString restartError;
        // Comes after the registry and null session changes, so that the restarted service starts
        // with them.
        if (restartLanmanServer(&restartError))
            logInfo(QStringLiteral("LanmanServer restarted to apply guest SMB policy (ForceGuest=0)"));
        else
            logWarn(restartError.isEmpty() ? QStringLiteral("LanmanServer restart failed") : restartError);
        guestEnvApplied_ = true;
        guestSystemImpact_ = tr8("已为 allowGuest 调整系统 Guest/LSA/Lanman；关闭全部访客共享后会尽量恢复（Guest 密码无法恢复）");
    }
    logInfo(QStringLiteral("SMB guest ready for shares: %1").arg(names.join(QLatin1Char(','))));
    return true;
}

bool SmbService::restoreGuestEnvironment(QString* error)
{
    if (!guestEnvApplied_ && !guestSnapshot_.taken) {
        guestSystemImpact_.clear();
        return true;
    }
    logInfo(QStringLiteral("SMB guest: restoring snapshotted Guest/LSA/Lanman settings (Guest password not restored; "
                           "SeNetworkLogonRight grants left in place)"));
    bool restored = true;
    if (guestSnapshot_.taken) {
        // The restore call stands left of `&&`, so the remaining values are still tried after one
        // has failed.
        for (int i = 0; i < kGuestRegistryValueCount; ++i)
            restored = restoreRegistryValue(keyOf(i), nameOf(i), guestSnapshot_.values[i]) && restored;
        QString stepError;
        if (!writeNullSessionShares(guestSnapshot_.nullSessionSharesBefore, &stepError)) {
            logWarn(stepError);
            restored = false;
        }
        stepError.clear();
        // A Guest account that was enabled beforehand stays enabled.
        if (guestSnapshot_.guestWasDisabled && !disableGuestAccount(&stepError)) {
            logWarn(stepError);
            if (error)
                *error = stepError;
        }
        if (guestSnapshot_.guestPasswordCleared)
            logWarn(QStringLiteral("SMB guest: Guest password was cleared for anonymous SMB and cannot be restored"));
    }
    restartLanmanServer();
    // Memory is reset even when the file stays: the next apply then takes the full path and loads
    // the earlier values from that file.
    guestEnvApplied_ = false;
    guestSnapshot_ = SmbGuestSnapshot();
    // What could not be put back is tried again from the file at the next stop or publication.
    if (restored)
        deleteGuestSnapshot();
    else
        logWarn(QStringLiteral("SMB guest: some settings could not be restored; the snapshot stays for the next attempt"));
    guestSystemImpact_ = tr8("访客共享已关闭；已恢复快照中的注册表/NullSessionShares，并在原先禁用时重新禁用 Guest（密码与部分 LSA 权限可能仍保留）");
    return true;
}
