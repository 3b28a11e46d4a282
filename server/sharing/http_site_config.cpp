/*
 * Turns one JSON entry into checked site settings and back. fromJson fills a local copy field by
 * field and stops at the first bad value; it hands the folder text to validateRoot, which yields
 * both an absolute path and the form to store. Refusals go through fail, which sets a short code
 * and returns false, and toJson writes what fromJson can read again.
 */
#include "server/sharing/http_site_config.h"

#include "common/paths.h"
#include "server/storage/resolved_path.h"
#include "server/storage/share_store.h"

#include <QDir>
#include <QJsonValue>
#include <QRegularExpression>

namespace {
bool fail(QString* error, const char* code)
{
    if (error)
        *error = QLatin1String(code);
    return false;
}

QString slashes(const QString& text)
{
    QString out = text;
    out.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return out;
}

// Gives 0 for what cannot be a port, such as the string "8080", a missing value or 80.5, and
// fromJson refuses 0. The range is tested first because converting a double outside int's range is
// undefined; 65536 still passes here and is refused by the caller.
int portOf(const QJsonValue& value)
{
    if (value.isDouble()) {
        const double number = value.toDouble();
        return number >= 0 && number <= 65536 && number == double(int(number)) ? int(number) : 0;
    }
    return 0;
}
} // namespace

bool HttpSiteConfig::validateRoot(const QString& text, QString* rootAbs, QString* root, QString* error)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return fail(error, "root_required");
    // Tested before cleanPath folds the dots away: "a/../b" is refused although it would clean to
    // "b", and so is a name like "a..b".
    if (trimmed.contains(QLatin1String("..")))
        return fail(error, "unsafe_root");
    const QString storage = slashes(QDir::cleanPath(storageRoot()));
    const QString given = slashes(trimmed);
    const bool absolute = QDir::isAbsolutePath(given);
    const QString absoluteRoot = slashes(QDir::cleanPath(absolute ? given : storage + QLatin1Char('/') + given));
    if (!pathWithin(storage, absoluteRoot) || absoluteRoot.compare(storage, Qt::CaseInsensitive) == 0)
        return fail(error, "root_outside_storage");
    // Nor may a link take the folder out of the storage root, or onto the root itself.
    if (!staysInside(absoluteRoot, storage) || resolvedPathOf(absoluteRoot) == resolvedPathOf(storage))
        return fail(error, "root_outside_storage");
    // A site serves without a login: the rules of share folders, and never a user's home.
    switch (ShareStore::folderProblem(absoluteRoot, ShareStore::FolderUse::Site)) {
    // A missing folder does not refuse the site; a problem not listed here ends as "unsafe_root".
    case ShareStore::FolderProblem::None:
    case ShareStore::FolderProblem::Missing:
        break;
    case ShareStore::FolderProblem::StorageRoot:
    case ShareStore::FolderProblem::Outside:
        return fail(error, "root_outside_storage");
    default:
        return fail(error, "unsafe_root");
    }
    // A relative text keeps its form apart from trimming and separators. An absolute one is
    // shortened: with storage at /srv/data, "/srv/data/www/" is stored as "www".
    QString stored = given;
    if (absolute) {
        const QString relative = QDir(storage).relativeFilePath(absoluteRoot);
        if (!relative.startsWith(QLatin1String("../")))
            stored = relative;
    }
    // Both outputs may be null, and neither is written before every check has passed.
    if (rootAbs)
        *rootAbs = absoluteRoot;
    if (root)
        *root = stored;
    return true;
}

bool HttpSiteConfig::fromJson(const QJsonObject& object, HttpSiteConfig* config, QString* error)
{
    static const QRegularExpression kIdPattern(
        QStringLiteral("^[A-Za-z][A-Za-z0-9_-]{0,%1}$").arg(kMaxIdLength - 1));
    // Filled apart from `config`, so that a refused entry leaves the caller's value untouched.
    HttpSiteConfig site;
    site.id = object.value(QStringLiteral("id")).toString().trimmed();
    if (!kIdPattern.match(site.id).hasMatch())
        return fail(error, "invalid_id");
    site.name = object.value(QStringLiteral("name")).toString().trimmed();
    if (site.name.isEmpty())
        site.name = site.id;
    site.enabled = object.value(QStringLiteral("enabled")).toBool(true);
    const int port = portOf(object.value(QStringLiteral("port")));
    if (port < 1 || port > 65535)
        return fail(error, "invalid_port");
    site.port = quint16(port);
    if (!validateRoot(object.value(QStringLiteral("root")).toString(), &site.rootAbs, &site.root, error))
        return false;
    site.index = object.value(QStringLiteral("index")).toString().trimmed();
    if (site.index.isEmpty())
        site.index = QStringLiteral("index.html");
    // The bound counts UTF-8 bytes, not characters: 128 two-byte letters make 256 bytes and are
    // refused.
    if (site.index.contains(QLatin1Char('/')) || site.index.contains(QLatin1Char('\\'))
        || site.index.contains(QLatin1String("..")) || site.index.toUtf8().size() > kMaxIndexBytes)
        return fail(error, "invalid_index");
    // The default covers a missing or non-string value only; an empty string stays empty and is
    // refused.
    site.tls = object.value(QStringLiteral("tls")).toString(QStringLiteral("inherit")).trimmed().toLower();
    if (site.tls != QLatin1String("off") && site.tls != QLatin1String("inherit"))
        return fail(error, "invalid_tls");
    site.listDirectories = object.value(QStringLiteral("listDirectories")).toBool(true);
    site.bindAddress = object.value(QStringLiteral("bindAddress")).toString().trimmed();
    if (site.bindAddress.size() > kMaxBindAddressLength)
        return fail(error, "invalid_bind_address");
    *config = site;
    return true;
}

// rootAbs is left out because fromJson works it out again from `root`.
QJsonObject HttpSiteConfig::toJson() const
{
    QJsonObject object{{QStringLiteral("id"), id},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("enabled"), enabled},
                       {QStringLiteral("port"), int(port)},
                       {QStringLiteral("root"), root},
                       {QStringLiteral("index"), index},
                       {QStringLiteral("tls"), tls},
                       {QStringLiteral("listDirectories"), listDirectories}};
    if (!bindAddress.isEmpty())
        object.insert(QStringLiteral("bindAddress"), bindAddress);
    return object;
}
