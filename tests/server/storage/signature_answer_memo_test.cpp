#include "server/storage/signature_answer_memo.h"

#include <gtest/gtest.h>

namespace {

SignatureAnswerMemo::Answer answerOf(char c) { return {QByteArray(20, c), QByteArray(10, c)}; }

bool has(const SignatureAnswerMemo& memo, const QString& path, const QByteArray& entry, char expected)
{
    SignatureAnswerMemo::Answer answer;
    return memo.find(path, 100, 7, "v1", 65536, entry, &answer) && answer.json == answerOf(expected).json
           && answer.gzip == answerOf(expected).gzip;
}

// Answers are found only for the same file, size, time, version, block size and entry bytes; the
// oldest go first once the bytes kept pass the limit.
TEST(SignatureAnswerMemo, FindsAnswersOnlyForTheSameEntryAndStaysWithinItsLimit)
{
    SignatureAnswerMemo memo(100); // two items of 20 + 20 + 10 bytes
    const QByteArray entryA(20, 'a');
    memo.keep("/a", 100, 7, "v1", 65536, entryA, answerOf('A'));
    EXPECT_TRUE(has(memo, "/a", entryA, 'A'));
    SignatureAnswerMemo::Answer answer;
    EXPECT_FALSE(memo.find("/a", 101, 7, "v1", 65536, entryA, &answer));
    EXPECT_FALSE(memo.find("/a", 100, 8, "v1", 65536, entryA, &answer));
    EXPECT_FALSE(memo.find("/a", 100, 7, "v1", 131072, entryA, &answer));
    EXPECT_FALSE(memo.find("/a", 100, 7, "v2", 65536, entryA, &answer)); // another file at the same size and time
    EXPECT_FALSE(memo.find("/A", 100, 7, "v1", 65536, entryA, &answer));
    EXPECT_FALSE(memo.find("/a", 100, 7, "v1", 65536, QByteArray(19, 'a') + 'b', &answer));

    memo.keep("/b", 100, 7, "v1", 65536, QByteArray(20, 'b'), answerOf('B'));
    memo.keep("/c", 100, 7, "v1", 65536, QByteArray(20, 'c'), answerOf('C'));
    EXPECT_FALSE(has(memo, "/a", entryA, 'A'));
    EXPECT_TRUE(has(memo, "/b", QByteArray(20, 'b'), 'B'));
    EXPECT_TRUE(has(memo, "/c", QByteArray(20, 'c'), 'C'));

    // Keeping a path again replaces its answer; forgetting it drops it.
    memo.keep("/b", 100, 7, "v1", 65536, QByteArray(20, 'B'), answerOf('D'));
    EXPECT_FALSE(has(memo, "/b", QByteArray(20, 'b'), 'B'));
    EXPECT_TRUE(has(memo, "/b", QByteArray(20, 'B'), 'D'));
    EXPECT_TRUE(has(memo, "/c", QByteArray(20, 'c'), 'C'));
    memo.forget("/b");
    EXPECT_FALSE(has(memo, "/b", QByteArray(20, 'B'), 'D'));

    // One answer larger than the whole limit is not kept, and pushes nothing out.
    memo.keep("/big", 100, 7, "v1", 65536, QByteArray(80, 'x'), answerOf('X'));
    EXPECT_FALSE(has(memo, "/big", QByteArray(80, 'x'), 'X'));
    EXPECT_TRUE(has(memo, "/c", QByteArray(20, 'c'), 'C'));
}

} // namespace
