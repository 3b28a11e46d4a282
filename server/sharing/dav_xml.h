#pragma once
#include <QByteArray>
#include <QString>

#include <ctime>

// The fragments of a PROPFIND multistatus answer: one UTF-8 line, prefix "D" for "DAV:".

// What one response element says of a file or folder.
struct DavItemFacts {
    QString name; // the file name; the href stands in when empty
    bool isFolder = false;
    qint64 size = 0;
    time_t modified = 0;
    time_t created = 0; // birth time, or the modification time when the system keeps none
    QString contentType;
    QString version; // a regular file's version text, the body of its entity tag
};

// Reads the facts of the item at an absolute path; false when nothing is there.
bool readDavItemFacts(const QString& absolutePath, DavItemFacts* facts);
// The same for an entry of an open folder, `encodedName` being the name as the file system
// spells it (links are followed, as above).
bool readDavEntryFacts(int folderFd, const QString& folder, const QString& name, const QByteArray& encodedName,
                       DavItemFacts* facts);

QString xmlEscape(const QString& text);
// A path as an href carries it: UTF-8, every byte but letters, digits and "-._~/" as "%XX", so
// that a space, "#", "?" or "%" in a name reaches the client as part of the name.
QString davEncodedPath(const QString& path);
// The parent href with "/", the name percent-encoded as UTF-8 (all but letters, digits and
// "-._~/"), and "/" after a folder.
QString davChildHref(const QString& parentHref, const QString& name, bool isFolder);
// The MIME database's type for the file (by name, by content where the name says nothing),
// else "application/octet-stream".
QString davContentType(const QString& absolutePath);
// The same for the file `name` inside `folder`; the path is put together only when the cache
// of suffixes has no answer.
QString davContentType(const QString& folder, const QString& name);

QByteArray davMultistatusHead();
QByteArray davMultistatusTail();
QByteArray davRootResponseXml();
QByteArray shareResponseXml(const QString& shareName);
QByteArray itemResponseXml(const QString& href, const DavItemFacts& facts);

// A listing of a large folder is written straight into one buffer: these append what
// itemResponseXml gives. For a listed child, `escapedFolderHref` comes from davEscapedFolderHref
// of the folder's href, and the child's href is that plus the name as davChildHref encodes it.
void appendItemResponse(QByteArray& out, const QString& href, const DavItemFacts& facts);
QByteArray davEscapedFolderHref(const QString& folderHref);
void appendChildResponse(QByteArray& out, const QByteArray& escapedFolderHref, const DavItemFacts& facts);
