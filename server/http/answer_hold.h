#pragma once
#include "server/http/body_budget.h"

#include <QStringList>

class QHostAddress;
class QTcpSocket;

// An answer under way, from the moment its request is taken up until the kernel has taken its
// last byte, counted against a budget for whom the request spoke (an account, a client address):
// one of them holds at most its share of the answers under way and of the memory their unread
// bytes take, however many it asks for and however slowly it reads.
namespace answerhold {

// Answers from this size on hold bytes of the budget; smaller ones take only a place (the
// places bound what they hold).
constexpr qint64 kLargeAnswer = 65536;

// The one budget the answers of every listener count against (the main and LAN ports, WebDAV,
// the custom sites), so that memory held by unread answers stays bounded however many listeners
// slow readers spread over: 128 MiB held by answers still unread, across all callers; one holder
// a quarter of that and 64 answers under way, one answer counting at most that share less a
// large answer's room against it (so one larger than a share still goes out, alone). `KOVA_ANSWER_HOLD_BYTES` sets the ceiling in tests.
BodyBudget& sharedBudget();

// Whom a request speaks for: its account (when its head named one) and, but for loopback (where
// the relay client speaks for every phone, unless the address limits cover it), its client address.
QStringList holdersFor(const QString& account, const QHostAddress& peer);

// The request just read on `socket` is taken up for `holders`; false, holding nothing, when one
// of them has its share of answers under way already, or less than `leastBytes` of its share of
// their bytes left.
bool begin(QTcpSocket* socket, BodyBudget& budget, const QStringList& holders, qint64 leastBytes);
// The answer's `bytes` are about to be held in memory until sent; false when they would pass a
// share or the ceiling. An answer that was never taken up holds nothing and always passes.
bool grow(QTcpSocket* socket, qint64 bytes);
// Once the answer was written: the answer holds nothing more once the kernel has taken it all.
void settle(QTcpSocket* socket);

} // namespace answerhold
