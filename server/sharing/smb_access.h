#pragma once
#include "platform/net_shares.h"
#include "server/storage/share_config.h"

#include <QString>
#include <QVector>

// The two access lists of a published share, built from its access entries: the share's own
// descriptor and the protected list on its folder. One builder, two flavours, which differ in
// masks and inheritance.

enum class AclFlavour { Share, Folder };

// Masks of the access texts: "ro" reads; everything else is the flavour's full access.
constexpr unsigned kReadMask = 0x1200A9;
constexpr unsigned kShareFullMask = 0x1301BF;
constexpr unsigned kFolderFullMask = 0x1F01FF;
// What a read-only user is denied: the write rights alone, never read control or synchronize,
// which the allow entry after it needs.
constexpr unsigned kShareWriteDenyMask = 0x010116;
constexpr unsigned kFolderWriteDenyMask = 0x010156;

extern const char kBuiltinAdministratorsSid[]; // "S-1-5-32-544"

unsigned shareAccessMask(const QString& access, bool shareFlavour);

// The entries in pass order: user denials, every entry, the guest, the administrators.
// False with "共享 %1 没有可解析的 ACL 主体" only when nothing could be added.
bool buildShareAccessEntries(const ShareConfig& share, AclFlavour flavour,
                             std::vector<platform::AccessEntry>* entries, QString* error = nullptr);

// Sets the folder's list as protected (what it inherited is dropped).
bool applyShareFolderAcl(const ShareConfig& share, const QString& canonicalPath, QString* error = nullptr);

// The share's descriptor: its discretionary list.
bool buildShareSecurityDescriptor(const ShareConfig& share, std::vector<platform::AccessEntry>* acl,
                                  QString* error = nullptr);

// The system message of a Windows code, trimmed, or "WinError <code>" when there is none.
QString winErrorText(unsigned code);
