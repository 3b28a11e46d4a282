#pragma once
#include <QFile>
#include <QString>

#include <memory>

// The file a streamed upload is written into: a hidden file of its own beside the target, so
// the target keeps its old content until the whole body has arrived and then is replaced in
// one move. Two uploads to one target never share a file; the last to finish wins.

// Creates and opens the upload file for `target`, noted as a temporary for the sweep after a
// crash; none when the target is a folder or the file cannot be created (errno then says why).
std::unique_ptr<QFile> openUploadFileBeside(const QString& target);

// Starts writing what has arrived to disk every few MiB, so that neither the page cache nor
// the final flush has much to hold.
void startWriteback(QFile& file, qint64 writtenBefore, qint64 writtenAfter);

// Flushes the upload file to disk and closes it; false when that fails, with errno's cause.
bool finishUploadFile(QFile& file);
// The same, leaving it open: a failure after it can still find the file through it.
bool flushUploadFile(QFile& file);

// Moves the finished upload file onto the target (keeping an existing target's permissions)
// and makes the move durable; false when the move fails.
bool replaceWithUpload(const QString& uploadPath, const QString& target);

// Removes an upload file that will not be used, and its note.
void discardUploadFile(const QString& uploadPath);
// The same for an upload file still open, wherever a folder rename took it; closes it.
void discardUploadFile(QFile& file, const QString& uploadPath);

// The file behind the descriptor `fd` of the upload file `uploadPath`, which it takes over.
std::shared_ptr<QFile> adoptUploadFile(int fd, const QString& uploadPath);
// Discards a request's body file, through its handle when it has one; nothing without a file.
struct HttpRequest;
void discardRequestBody(const HttpRequest& request);
