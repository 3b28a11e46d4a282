#pragma once
#include "server/http/http_response.h"

#include <QStringList>

class QHostAddress;
class QTcpSocket;

// An answer under way, from the moment its request is taken up until the kernel has taken its
// last byte, counted against a budget for whom the request spoke (an account, a client address):
// one of them holds at most its share of the answers under way and of the memory their unread
// bytes take, however many it asks for and however slowly it reads.
namespace answerhold {

// Whom a request speaks for: its account (when its head named one) and, but for loopback (where
// the relay client speaks for every phone, unless the address limits cover it), its client address.
QStringList holdersFor(const QString& account, const QHostAddress& peer);

// The request just read on `socket` is taken up for `holders`, against the one budget the
// answers of every listener count against (the main and LAN ports, WebDAV, the custom sites), so
// that memory held by unread answers stays bounded however many listeners slow readers spread
// over: 128 MiB held by answers still unread, across all callers; one holder a quarter of that
// and 64 answers under way, one answer counting at most that share less a large answer's room
// against it (so one larger than a share still goes out, alone). `KOVA_ANSWER_HOLD_BYTES` sets
// the ceiling in tests. False, holding nothing, when one of them has its share of answers under
// way already (`refusal` 503 "too_many_connections"), or less than a large answer's room left of
// its share of their bytes (`refusal` as roomRefusal gives it).
bool begin(QTcpSocket* socket, const QStringList& holders, HttpResponse* refusal);
// `response` is about to be held in memory until sent: a large one (64 KiB on) holds its bytes
// for whom its request spoke; false when they would pass a share or the ceiling. A file's answer
// or a smaller one holds only its place (the places bound what they hold), and an answer that was
// never taken up holds nothing: both always pass.
// A body made in pieces holds what it reads ahead and a few pieces, until its last piece is out.
bool hold(QTcpSocket* socket, const HttpResponse& response);
// The answer for one `hold` refused: 503 "server_busy" with Retry-After, the cause logged.
HttpResponse roomRefusal();
// Once the answer was written: the answer holds nothing more once the kernel has taken it all.
// After a large one (4 MiB or more: a listing of a large folder) the allocator is asked, a moment later, to
// give back what it and what it was made of left behind.
void settle(QTcpSocket* socket);

} // namespace answerhold
