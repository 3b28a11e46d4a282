#pragma once
#include "server/http/body_budget.h"
#include "server/http/reader_pace.h"
#include "server/http/streamed_body.h"

#include <QByteArray>
#include <QFile>
#include <QMetaObject>
#include <QString>

#include <memory>

// What the HTTP server keeps for one accepted connection.
struct ConnState {
    enum Mode : quint32 { ReadingRequest = 0, StreamingUpload = 1, StreamingDelta = 2 };

    explicit ConnState(quint64 connectionId, qint64 acceptedAtMs) : id(connectionId), lastActivityMs(acceptedAtMs) {}
    ~ConnState() { reset(true); }
    ConnState(const ConnState&) = delete;
    ConnState& operator=(const ConnState&) = delete;

    // Closes an open upload file; with `remove`, an incomplete one is also deleted.
    void reset(bool remove);

    quint32 mode = ReadingRequest;
    QByteArray buffer; // bytes received and not yet answered
    std::unique_ptr<QFile> uploadFile; // a streamed body's bytes go here
    QString uploadPath;
    StreamedBodyInfo streamInfo; // what the API handler said of the streamed body
    qint64 remaining = 0;
    qint64 expected = 0;
    const quint64 id; // tells a reused socket address apart when a late job answer arrives
    qint64 lastActivityMs = 0;
    qint64 consumed = 0; // bytes at the front of `buffer` that make up the request being answered
    bool failed = false;
    bool keepAlive = false;
    bool busy = false; // an answer is pending: a deferred job runs or a file body goes out
    bool continueSent = false; // "100 Continue" went out for the request being read
    bool headRequest = false;  // the request being answered is a HEAD: its answer carries no body
    bool lan = false;          // came in through the LAN listener
    bool openBody = false;     // the body being read needs no session: it keeps a head's pace
    bool restUnread = false;   // bytes of the request may still be coming: read away after the answer
    QString acceptEncoding;
    ReaderPace readerPace; // how fast the client takes its answers
    BodyClaim bodyClaim; // the body's place, and its bytes buffered so far, under the server-wide budget
    QMetaObject::Connection readConnection; // the socket's ready-read hook to the server
};
