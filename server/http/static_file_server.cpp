/*
 * Answers GET and HEAD requests from a folder tree on disk. A request path is first checked as
 * text, then turned into a target below the root, then looked at on disk for links that lead out;
 * only after that is it answered as a folder or a file. Folders give their index file, a generated
 * listing or a 404. File answers pass through one function that opens the file, takes its identity
 * from the opened file and uses the small-file cache under that identity, so that remembered bytes
 * match the version opened. With appRoutes on, short addresses redirect to the front end's pages
 * and file answers carry its security headers.
 */
#include "server/http/static_file_server.h"

#include "common/kept_bytes_text.h"
#include "server/storage/file_tree.h"
#include "server/http/file_response.h"
#include "server/http/request_conditions.h"
#include "server/http/response_factories.h"
#include "server/storage/opened_file.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QUrl>

#include <algorithm>

#include <sys/stat.h>

namespace {
const QString kDashboardPage = QStringLiteral("/web/dashboard/");
const QString kLoginPage = QStringLiteral("/web/login/");
const QString kPlainText = QStringLiteral("text/plain; charset=utf-8");
const QString kHtml = QStringLiteral("text/html; charset=utf-8");
const QString kOctetStream = QStringLiteral("application/octet-stream");

struct SuffixType {
    const char* suffix;
    const char* type;
};
// Suffixes here must be lower case, since lowerPathSuffix() lowers the one it is compared with. A
// type added here also passes through showsInline(), which decides whether a browser shows it or
// saves it.
const SuffixType kSuffixTypes[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "application/javascript; charset=utf-8"},
    {"mjs", "application/javascript; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"txt", "text/plain; charset=utf-8"},
    {"log", "text/plain; charset=utf-8"},
    {"wasm", "application/wasm"},
    {"woff2", "font/woff2"},
    {"woff", "font/woff"},
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"webm", "video/webm"},
    {"mkv", "video/x-matroska"},
    {"mp3", "audio/mpeg"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"7z", "application/x-7z-compressed"},
};

// Text after the last dot of the last path component, without the dot: "/a/x.tar.GZ" gives "gz". A
// dot in a folder's name does not count: in "/v1.2/readme" the dot stands before the last slash,
// so the result is empty.
QString lowerPathSuffix(const QString& path)
{
    const int dot = path.lastIndexOf(QLatin1Char('.'));
    return dot < 0 || dot < path.lastIndexOf(QLatin1Char('/')) ? QString() : path.mid(dot + 1).toLower();
}

bool isPageOrScript(const QString& path)
{
    const QString suffix = lowerPathSuffix(path);
    return suffix == QLatin1String("html") || suffix == QLatin1String("htm") || suffix == QLatin1String("js")
           || suffix == QLatin1String("css");
}

// The front end's own pages run only their own scripts, are framed only by themselves (a
// custom site on another port cannot frame a signed-in page), and send no address onwards.
const QString kFrontEndPolicy = QStringLiteral(
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:; "
    "worker-src 'self' blob:; connect-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; "
    "frame-ancestors 'self'");

void addFrontEndHeaders(HttpResponse& response)
{
    response.headers.insert(QStringLiteral("Content-Security-Policy"), kFrontEndPolicy);
    // With nosniff a browser refuses a script or style sheet whose declared type does not fit, so
    // the types from mimeTypeFor() must be right for the pages to work.
    response.headers.insert(QStringLiteral("X-Content-Type-Options"), QStringLiteral("nosniff"));
    response.headers.insert(QStringLiteral("X-Frame-Options"), QStringLiteral("SAMEORIGIN"));
    response.headers.insert(QStringLiteral("Referrer-Policy"), QStringLiteral("no-referrer"));
}

void addNoCacheHeaders(HttpResponse& response)
{
    response.headers.insert(QStringLiteral("Cache-Control"), QStringLiteral("no-cache, no-store, must-revalidate"));
    response.headers.insert(QStringLiteral("Pragma"), QStringLiteral("no-cache"));
}

// Types not matched here, such as application/zip or the octet-stream fallback, are sent by
// serveFile() as attachments.
bool showsInline(const QString& type)
{
    static const char* const kInlinePrefixes[] = {"text/", "image/", "video/", "audio/", "font/"};
    for (const char* prefix : kInlinePrefixes) {
        if (type.startsWith(QLatin1String(prefix)))
            return true;
    }
    return type.contains(QLatin1String("javascript")) || type.contains(QLatin1String("json"))
           || type == QLatin1String("application/pdf") || type == QLatin1String("application/wasm")
           || type == QLatin1String("image/svg+xml");
}

// Compares text only, so both paths must be cleaned or canonical beforehand. The slash added to
// the prefix keeps "/srv/www2" out of "/srv/www"; a root of "/" already ends in one and must not
// become "//".
bool isWithin(const QString& root, const QString& path)
{
    if (path == root)
        return true;
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    return path.startsWith(prefix);
}

// Escapes is answered with the unsafe_path error, while Missing and Other both end as not found.
enum class TargetKind { Missing, Folder, File, Other, Escapes };

// The change time and inode go in beside size and modification time, so that a file rewritten with
// its old modification time put back can still be told from the one remembered.
SmallFileCache::Identity identityOf(const FileFacts& facts)
{
    SmallFileCache::Identity identity;
    identity.size = facts.size;
    identity.modifiedNs = facts.modifiedNs;
    identity.changedNs = facts.changedNs;
    identity.inode = facts.inode;
    identity.device = facts.device;
    return identity;
}

TargetKind kindOf(const struct stat& info)
{
    if (S_ISDIR(info.st_mode))
        return TargetKind::Folder;
    return S_ISREG(info.st_mode) ? TargetKind::File : TargetKind::Other;
}

// What the target is. Every component below the root is looked at without following links;
// a symbolic link on the way is accepted only when the target's canonical path stays inside
// the canonical root, so no link leads out of the tree. A file's version is not taken here: the
// answer takes it from the file it opens.
TargetKind inspectTarget(const QString& root, const QString& target)
{
    struct stat info {};
    const auto found = [&info] { return kindOf(info); };
    // The root itself is followed with stat(), so it may be a symbolic link; the link checks below
    // begin with the first component under it.
    if (target == root)
        return ::stat(QFile::encodeName(target).constData(), &info) == 0 ? found() : TargetKind::Missing;
    const int restStart = root.endsWith(QLatin1Char('/')) ? root.size() : root.size() + 1;
    // Starts on the slash before the first component. For root "/srv/www" and target
    // "/srv/www/a/b.txt", end goes from 8 to 10, which checks "/srv/www/a", then to -1, which
    // checks the whole target and ends the loop.
    int end = restStart - 1;
    do {
        end = target.indexOf(QLatin1Char('/'), end + 1);
        const QString partial = end < 0 ? target : target.left(end);
        if (::lstat(QFile::encodeName(partial).constData(), &info) != 0)
            return TargetKind::Missing;
        if (S_ISLNK(info.st_mode)) {
            // The first link met settles the matter: stat() and the canonical path resolve the
            // whole target, later links included, so the components after it need no look of their
            // own.
            if (::stat(QFile::encodeName(target).constData(), &info) != 0)
                return TargetKind::Missing;
            const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
            // A target that vanished meanwhile has an empty canonical path, which lies in no root
            // and so counts as an escape.
            if (canonicalRoot.isEmpty() || !isWithin(canonicalRoot, QFileInfo(target).canonicalFilePath()))
                return TargetKind::Escapes;
            return found();
        }
    } while (end >= 0);
    // The last lstat() was of the full target, so info describes the target and not one of its
    // parents.
    return found();
}

// The folder's entries as a listing shows them: dot files left out, folders first (a link by
// what it leads to), then by name ignoring case. Read from the folder's own bytes, since Qt's
// folder iterator drops a name that ends in a cut UTF-8 sequence ("end\xc3", "caf\xe9").
QFileInfoList listedEntries(const QString& folder)
{
    QFileInfoList entries;
    for (const FolderEntry& item : visibleEntries(folder, false)) {
        if (!item.name.startsWith(QLatin1Char('.')))
            entries.append(QFileInfo(item.path));
    }
    // Names that differ only in case compare as equal, and their order among themselves is not
    // fixed.
    std::sort(entries.begin(), entries.end(), [](const QFileInfo& a, const QFileInfo& b) {
        if (a.isDir() != b.isDir())
            return a.isDir();
        return a.fileName().compare(b.fileName(), Qt::CaseInsensitive) < 0;
    });
    return entries;
}

// An address for the bytes a path names: a name that is not UTF-8 ("caf\xe9") is reached by its
// own bytes, never by the "?" its text would turn into.
QString percentEncodedPath(const QString& path)
{
    return QString::fromLatin1(keptBytesOf(path).toPercentEncoding("/"));
}

// Drops the last component and keeps the slash before it: "/a/b/" gives "/a/", and "/a/" gives
// "/". The result is percent-encoded but still needs htmlEscape() before it goes into a page.
QString parentLink(const QString& urlPath)
{
    QString path = urlPath;
    if (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash > 0 ? percentEncodedPath(path.left(slash + 1)) : QStringLiteral("/");
}

// Locations carry request text; keep it to characters that cannot break a header line.
QString safeLocationText(const QString& text)
{
    QString out = text;
    out.replace(QLatin1Char('"'), QLatin1String("%22"));
    out.replace(QLatin1Char('\r'), QLatin1String("%0D"));
    out.replace(QLatin1Char('\n'), QLatin1String("%0A"));
    return out;
}
} // namespace

HttpResponse StaticFileServer::handle(const HttpRequest& request) const { return serve(request, request.path); }

// The path to serve comes apart from the request, so it may differ from request.path. Method,
// headers and query are still read from the request, and the slash redirect in serveFolder() is
// built from request.path too.
HttpResponse StaticFileServer::serve(const HttpRequest& request, const QString& urlPath) const
{
    const QString method = request.method.toUpper();
    if (method != QLatin1String("GET") && method != QLatin1String("HEAD")) {
        HttpResponse refused = textResponse(405, QStringLiteral("Method Not Allowed"), kPlainText);
        refused.headers.insert(QStringLiteral("Allow"), QStringLiteral("GET, HEAD, OPTIONS"));
        return refused;
    }
    // Refuses two dots in a row anywhere, so a harmless name such as "notes..txt" cannot be
    // reached either. The test must come before cleanPath(), which would resolve the dots away.
    if (urlPath.contains(QLatin1String("..")))
        return jsonError(QStringLiteral("unsafe_path"));
    // No file name holds a NUL; the file system would see only the text before it.
    if (urlPath.contains(QChar(0)))
        return notFoundResponse();

    // These addresses are redirected before the disk is looked at, so a file at the root's
    // "/index.html" is not served while appRoutes is on. One trailing slash is dropped for the
    // comparison, which makes "/login/" match "/login".
    if (appRoutes) {
        QString p = urlPath;
        if (p.size() > 1 && p.endsWith(QLatin1Char('/')))
            p.chop(1);
        if (p.isEmpty() || p == QLatin1String("/") || p == QLatin1String("/index.html"))
            return redirect(request, kDashboardPage, 302);
        if (p == QLatin1String("/login") || p == QLatin1String("/login/index.html"))
            return redirect(request, kLoginPage, 302);
        if (p == QLatin1String("/dashboard") || p == QLatin1String("/dashboard/index.html"))
            return redirect(request, kDashboardPage, 302);
    }

    const QString path = urlPath.isEmpty() ? QStringLiteral("/") : urlPath;
    const QString cleanRoot = QDir::cleanPath(root);
    QString target = cleanRoot;
    if (path != QLatin1String("/")) {
        const QString rest = path.startsWith(QLatin1Char('/')) ? path.mid(1) : path;
        // One leading slash has been removed; what is still absolute is taken as it stands.
        // "//etc/hosts" thus becomes "/etc/hosts" and has to pass the isWithin() test below like
        // the rest.
        target = QDir::cleanPath(QDir::isAbsolutePath(rest) ? rest : cleanRoot + QLatin1Char('/') + rest);
    }
    // An empty root is refused here rather than read as the current folder. This test knows only
    // the text of the path; links are left to inspectTarget().
    if (cleanRoot.isEmpty() || target.isEmpty() || !isWithin(cleanRoot, target))
        return jsonError(QStringLiteral("unsafe_path"));

    switch (inspectTarget(cleanRoot, target)) {
    case TargetKind::Escapes:
        return jsonError(QStringLiteral("unsafe_path"));
    case TargetKind::Folder:
        return serveFolder(request, path, target, cleanRoot);
    case TargetKind::File:
        return serveFile(request, target);
    default:
        return notFoundResponse();
    }
}

// Tries in turn the redirect to the address with a slash, the index file, the listing if allowed,
// and at last a 404.
HttpResponse StaticFileServer::serveFolder(const HttpRequest& request, const QString& urlPath, const QString& folder,
                                           const QString& cleanRoot) const
{
    // Without the final slash a browser resolves a page's relative links against the parent: from
    // "/docs", "a.css" would be asked for as "/a.css" instead of "/docs/a.css".
    if (!appRoutes && urlPath != QLatin1String("/") && !urlPath.endsWith(QLatin1Char('/'))) {
        const QByteArray encoded = QUrl::toPercentEncoding(request.path + QLatin1Char('/'), "/!$&'()*+,;=:@~");
        return redirect(request, QString::fromLatin1(encoded), 301);
    }

    const QString index = folder + QLatin1Char('/') + (indexFile.isEmpty() ? QStringLiteral("index.html") : indexFile);
    // The folder passed its check, but the index file may itself be a link out of the tree, so it
    // is inspected as well.
    const TargetKind indexKind = inspectTarget(cleanRoot, index);
    if (indexKind == TargetKind::Escapes)
        return jsonError(QStringLiteral("unsafe_path"));
    // An index is shown in place even with "?download=1", and an index page gets the no-cache
    // headers whether or not appRoutes is on, unlike the files of serveFile().
    if (indexKind == TargetKind::File)
        return fileAnswer(request, index, mimeTypeFor(index), false, isPageOrScript(index));
    if (listDirectories) {
        const QString address = urlPath.endsWith(QLatin1Char('/')) ? urlPath : urlPath + QLatin1Char('/');
        HttpResponse listing = directoryListing(cleanRoot, address, folder);
        if (request.method.toUpper() == QLatin1String("HEAD")) {
            // The length has to be taken before the body is cleared: HEAD announces the size GET
            // would send.
            listing.headers.insert(QStringLiteral("Content-Length"), QString::number(listing.body.size()));
            listing.body.clear();
        }
        return listing;
    }
    return notFoundResponse();
}

HttpResponse StaticFileServer::serveFile(const HttpRequest& request, const QString& filePath) const
{
    const QString type = mimeTypeFor(filePath);
    const bool attachment = wantsDownload(request) || !showsInline(type);
    return fileAnswer(request, filePath, type, attachment, appRoutes && isPageOrScript(filePath));
}

// A whole small file asked for with GET is answered with the answer made when it was first
// kept: nothing in it depends on the request beyond the file and the two flags (no range, no
// condition). The file is opened first: the kept answer, or the one made now, is of the version
// opened.
HttpResponse StaticFileServer::fileAnswer(const HttpRequest& request, const QString& filePath, const QString& type,
                                          bool attachment, bool noCache) const
{
    HttpResponse failure;
    const std::shared_ptr<const OpenedFile> file = openForAnswer(filePath, &failure);
    if (!file)
        return failure;
    const FileFacts facts = fileFactsOf(file->info());
    const SmallFileCache::Identity identity = identityOf(facts);
    // Ranges, conditions and HEAD change the answer, so such requests neither take a remembered
    // answer nor leave one behind.
    const bool whole = request.method == QLatin1String("GET") && request.header(QStringLiteral("range")).isEmpty()
                       && !hasConditionHeaders(request);
    // Two bits keep the answers for one file apart: 0 is plain, 1 an attachment, 2 no-cache, 3
    // both.
    const int variant = (attachment ? 1 : 0) | (noCache ? 2 : 0);
    HttpResponse response;
    if (whole && smallFiles_ && facts.regularFile && smallFiles_->answerOf(filePath, identity, variant, &response))
        return response;
    response = fileResponse(request, filePath, type, attachment, file);
    // Extra headers go in before the answer is kept below; added later, they would be missing from
    // the remembered copy.
    if (noCache)
        addNoCacheHeaders(response);
    if (appRoutes)
        addFrontEndHeaders(response);
    bool inMemory = false;
    if (!fillFromCache(response, identity, &inMemory) || !inMemory || !whole || response.status != 200)
        return response;
    HttpResponse kept = response;
    kept.keepAlive = true;
    // The wire form is made with keepAlive set, and the flag is then cleared again, so whoever
    // sends a remembered answer must set keepAlive before writeResponse() regards the ready bytes.
    kept.keepAliveWire = kept.toBytes();
    kept.keepAlive = false;
    // smallFiles_ cannot be null here, since fillFromCache() returns false without a cache.
    smallFiles_->keepAnswer(filePath, identity, variant, kept);
    return response;
}

// A small file's bytes from memory go out with the head in one write; the answer is the same.
bool StaticFileServer::fillFromCache(HttpResponse& response, const SmallFileCache::Identity& identity, bool* kept) const
{
    if (response.filePath.isEmpty() || !smallFiles_)
        return false;
    QByteArray bytes;
    if (!smallFiles_->bytesOf(response.filePath, identity, &bytes, kept))
        return false;
    // A negative fileLength means up to the end: offset 200 in a 1000-byte file leaves 800. A part
    // reaching past the bytes, such as 900 from offset 200, is turned down with the response
    // untouched, so it still goes out from the file.
    const qint64 length = response.fileLength < 0 ? bytes.size() - response.fileOffset : response.fileLength;
    if (response.fileOffset < 0 || response.fileOffset + length > bytes.size())
        return false;
    // A whole file shares the cached bytes without a copy; only a part is copied out by mid().
    response.body = response.fileOffset == 0 && length == bytes.size() ? bytes : bytes.mid(int(response.fileOffset), int(length));
    // From here the answer is a body in memory, so the path, the open file and the range must go
    // together, or the answer would name two sources.
    response.filePath.clear();
    response.openedFile.reset();
    response.fileOffset = 0;
    response.fileLength = -1;
    return true;
}

// The table comes first, so common web types carry their charset and do not depend on the MIME
// database of the machine. The database may read the file's content as well as its name.
QString StaticFileServer::mimeTypeFor(const QString& filePath)
{
    const QString suffix = lowerPathSuffix(filePath);
    for (const SuffixType& entry : kSuffixTypes) {
        if (suffix == QLatin1String(entry.suffix))
            return QString::fromLatin1(entry.type);
    }
    static const QMimeDatabase database; // thread-safe: a function-local static
    const QMimeType type = database.mimeTypeForFile(filePath);
    return type.isValid() && !type.name().isEmpty() ? type.name() : kOctetStream;
}

HttpResponse StaticFileServer::directoryListing(const QString& rootFolder, const QString& urlPath,
                                                const QString& folder) const
{
    const QString title = htmlEscape(shownText(urlPath));
    QString page;
    page += QStringLiteral("<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">");
    page += QStringLiteral("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">");
    page += QStringLiteral("<title>Index of %1</title>").arg(title);
    page += QStringLiteral("<style>");
    page += QStringLiteral("body{font-family:Segoe UI,sans-serif;margin:32px;color:#102028;}");
    page += QStringLiteral("h1{font-size:1.2rem;} table{border-collapse:collapse;width:100%;}");
    page += QStringLiteral("th,td{text-align:left;padding:8px 10px;border-bottom:1px solid #d5dee3;}");
    page += QStringLiteral("a{color:#1f6b63;text-decoration:none;} a:hover{text-decoration:underline;}");
    page += QStringLiteral(".muted{color:#5b6b73;font-size:0.9rem;} .dl{white-space:nowrap;}");
    page += QStringLiteral("</style></head><body>");
    page += QStringLiteral("<h1>Index of %1</h1><table><thead><tr>").arg(title);
    page += QStringLiteral("<th>名称</th><th>大小</th><th>修改时间</th><th></th></tr></thead><tbody>");

    // The root's own listing gets no "../" row, as nothing above it can be served.
    if (QDir::cleanPath(folder) != QDir::cleanPath(rootFolder)) {
        page += QStringLiteral("<tr><td><a href=\"%1\">../</a></td><td class=\"muted\">—</td>"
                               "<td class=\"muted\">—</td><td></td></tr>")
                    .arg(htmlEscape(parentLink(urlPath)));
    }

    for (const QFileInfo& entry : listedEntries(folder)) {
        const bool isFolder = entry.isDir();
        const QString link = entryHref(urlPath, entry.fileName(), isFolder);
        const QString name = htmlEscape(shownText(entry.fileName())) + (isFolder ? QStringLiteral("/") : QString());
        const QString size = isFolder ? QStringLiteral("—") : htmlEscape(formatSize(entry.size()));
        const QString modified = htmlEscape(entry.lastModified().toString(QStringLiteral("yyyy-MM-dd HH:mm")));
        const QString download =
            isFolder ? QString()
                     : QStringLiteral("<a class=\"dl\" href=\"%1\">下载</a>").arg(htmlEscape(link + QStringLiteral("?download=1")));
        // One arg() call with five values fills the places in a single pass. Chained calls would
        // search inserted text again and take the "%20" of a link, or a "%1" in a file name, for a
        // place to fill.
        page += QStringLiteral("<tr><td><a href=\"%1\">%2</a></td><td class=\"muted\">%3</td>"
                               "<td class=\"muted\">%4</td><td>%5</td></tr>")
                    .arg(htmlEscape(link), name, size, modified, download);
    }
    page += QStringLiteral("</tbody></table></body></html>");
    return textResponse(200, page, kHtml);
}

// Gives an absolute address: "a b" in "/docs" becomes "/docs/a%20b/" when it is a folder. The
// final slash spares a second request through the redirect in serveFolder(), and a "?" or "#" in a
// name is encoded so that it does not end the path.
QString StaticFileServer::entryHref(const QString& urlPath, const QString& name, bool isFolder)
{
    QString href = percentEncodedPath(urlPath.endsWith(QLatin1Char('/')) ? urlPath : urlPath + QLatin1Char('/'));
    href += QString::fromLatin1(keptBytesOf(name).toPercentEncoding());
    if (isFolder)
        href += QLatin1Char('/');
    return href;
}

HttpResponse StaticFileServer::redirect(const HttpRequest& request, const QString& location, int status)
{
    QString target = location;
    // The request's query travels along, so "/docs?x=1" leads to "/docs/?x=1". A location that
    // already has a query keeps its own.
    if (!request.query.isEmpty() && !target.contains(QLatin1Char('?')))
        target += QLatin1Char('?') + request.query;
    HttpResponse response = textResponse(status, QStringLiteral("Redirect"), kPlainText);
    response.headers.insert(QStringLiteral("Location"), safeLocationText(target));
    return response;
}

// An empty value counts as yes; only "0", "false" and "no", in any case and with blanks around
// them, mean no.
bool StaticFileServer::wantsDownload(const HttpRequest& request)
{
    const QMap<QString, QString> items = request.queryItems();
    const auto it = items.constFind(QStringLiteral("download"));
    if (it == items.constEnd())
        return false;
    const QString value = it.value().trimmed().toLower();
    return value.isEmpty() || !(value == QLatin1String("0") || value == QLatin1String("false") || value == QLatin1String("no"));
}

QString htmlEscape(const QString& text)
{
    QString out = text;
    // The ampersand must be replaced first, or the "&lt;" made from "<" would turn into
    // "&amp;lt;". Single quotes stay as they are, so attributes filled with this text have to use
    // double quotes.
    out.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    out.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    out.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    out.replace(QLatin1Char('"'), QLatin1String("&quot;"));
    return out;
}

QString formatSize(qint64 bytes)
{
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    if (bytes < 1048576)
        return QStringLiteral("%1 KB").arg(double(bytes) / 1024.0, 0, 'f', 1);
    if (bytes >= 1073741824)
        return QStringLiteral("%1 GB").arg(double(bytes) / 1073741824.0, 0, 'f', 1);
    return QStringLiteral("%1 MB").arg(double(bytes) / 1048576.0, 0, 'f', 1);
}
