// libFuzzer target for what WebDAV does with a client's path text: the Destination header's
// parsing and the mapping onto share folders. Whatever the bytes, nothing may crash, a mapped
// path must stay inside its share (links resolved) and outside the trash, and a refusal must
// carry one of the known codes. Built and run by scripts/fuzz-dav.sh.
#include "common/paths.h"
#include "server/accounts/user_names.h"
#include "server/sharing/dav_destination.h"
#include "server/sharing/dav_path_mapping.h"
#include "server/storage/path_text.h"
#include "server/storage/resolved_path.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {
// Aborts on a broken invariant, because libFuzzer treats an abort as a crash and keeps the input
// that led to it.
void check(bool condition, const char* what, const QString& input)
{
    if (!condition) {
        std::fprintf(stderr, "WebDAV path invariant broken: %s (input %s)\n", what, input.toUtf8().constData());
        std::abort();
    }
}

// A storage root with three shares, links in and out of them and one into the trash.
struct Workspace {
    // Members initialise in declaration order, so dir must stay above root, which is built from
    // its path.
    QTemporaryDir dir{QDir::tempPath() + QStringLiteral("/dav-fuzz-XXXXXX")};
    QString root = dir.path() + QStringLiteral("/storage");
    ShareList shares;

    Workspace()
    {
        setStorageRoot(root);
        for (const char* folder : {"public/docs", "public-old", "homes", "outside", ".trash/admin"})
            QDir().mkpath(root + QLatin1Char('/') + QLatin1String(folder));
        // The links cover separate cases: out leaves the share, sibling leads to a folder whose
        // name merely begins with the share's (a bare text prefix test would let public-old pass
        // as public), in stays inside, and bin enters the trash.
        QFile::link(root + QStringLiteral("/outside"), root + QStringLiteral("/public/out"));
        QFile::link(root + QStringLiteral("/public-old"), root + QStringLiteral("/public/sibling"));
        QFile::link(root + QStringLiteral("/public/docs"), root + QStringLiteral("/public/in"));
        QFile::link(root + QStringLiteral("/.trash"), root + QStringLiteral("/public/bin"));
        QFile::link(QStringLiteral("/etc"), root + QStringLiteral("/homes/alice-etc"));
        // The share named all has an empty suffix, so its folder is the storage root itself and
        // .trash lies within it. Staying inside that share therefore does not rule out the trash.
        const char* names[][2] = {{"public", "/public"}, {"homes", "/homes"}, {"all", ""}};
        for (const auto& name : names) {
            ShareConfig share;
            share.name = QLatin1String(name[0]);
            share.path = root + QLatin1String(name[1]);
            shares.append(share);
        }
    }

    // In homes the limit is the caller's own home folder, so a path that reaches another member's
    // home counts as an escape.
    QString baseOf(const ShareConfig& share, const DavIdentity& identity) const
    {
        QString base = QDir::cleanPath(share.path);
        return share.name == QLatin1String("homes") ? userHomeDir(identity.username) : base;
    }
};

// The fuzz target picks an entry with a modulo of 3, which has to change along with the number of
// entries.
const DavIdentity kIdentities[] = {
    DavIdentity::guestIdentity(),
    DavIdentity{QStringLiteral("admin"), QStringLiteral("kova_administrators"), false},
    DavIdentity{QStringLiteral("alice"), QStringLiteral("kova_users"), false},
};

void mapAndCheck(const Workspace& space, const QString& path, const DavIdentity& identity)
{
    DavTarget target;
    QString error;
    if (!mapDavPath(path, space.shares, identity, space.root, &target, &error)) {
        // A new refusal code in mapDavPath has to be added here, or the first input that draws it
        // aborts the run.
        check(error == QLatin1String("not_found") || error == QLatin1String("forbidden") || error == QLatin1String("unsafe_path")
                  || error == QLatin1String("path_escape") || error == QLatin1String("unwritable_name"),
              "unknown refusal code", path);
        return;
    }
    check(target.href.startsWith(QLatin1String("/dav/")), "href outside /dav", path);
    if (target.isDavRoot)
        return;
    check(staysInside(target.localPath, space.baseOf(target.share, identity)), "mapped path leaves its share", path);
    const QString trash = resolvedPathOf(space.root + QStringLiteral("/.trash"));
    const QString resolved = resolvedPathOf(target.localPath);
    // Both sides are resolved, so a path through public/bin is compared by where the link ends. An
    // empty resolved path is accepted.
    check(resolved.isEmpty() || !isSameOrUnder(resolved, trash), "mapped path reaches the trash", path);
    check(!target.localPath.contains(QChar(0)), "NUL in a mapped path", path);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built on the first call and shared by all later inputs, which keeps folder creation out of
    // each run.
    static Workspace space;
    if (size == 0)
        return 0;
    // The first byte selects the identity and the rest is the path text: a byte of 4 gives index
    // 1, admin.
    const DavIdentity& identity = kIdentities[data[0] % 3];
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data + 1), int(size - 1));
    mapAndCheck(space, davDestinationPath(text), identity);
    // The raw text is mapped too, so the mapping also meets input that the Destination parsing
    // would change or turn down.
    mapAndCheck(space, text, identity);
    return 0;
}
