#pragma once
#include "server/http/body_budget.h"

#include <QStringList>

class QTcpSocket;

// An answer under way, from the moment its request is taken up until the kernel has taken its
// last byte, counted against a budget for whom the request spoke (an account, a client address):
// one of them holds at most its share of the answers under way and of the memory their unread
// bytes take, however many it asks for and however slowly it reads.
namespace answerhold {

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
