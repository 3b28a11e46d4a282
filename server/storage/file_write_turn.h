#pragma once
#include <QString>

// One writer at a time for a file, across every thread of the service. A write that depends on
// what the file holds (a sync write naming the version it was built on) checks the file and
// puts its result in place within one turn, and every writer that replaces the file takes a
// turn for its replacement: the second of two writers then sees the version the first one made.
// Turns are held briefly (a check, a rename, one block), never across a whole transfer.
class FileWriteTurn {
public:
    // Waits until no other turn holds the same file, then holds it. Files are told apart by
    // their canonical path, so two names of one file share its turn.
    explicit FileWriteTurn(const QString& absPath);
    ~FileWriteTurn();
    FileWriteTurn(const FileWriteTurn&) = delete;
    FileWriteTurn& operator=(const FileWriteTurn&) = delete;

    // Lets the next writer in before the end of the scope.
    void release();

private:
    QString key_; // empty once released
};
