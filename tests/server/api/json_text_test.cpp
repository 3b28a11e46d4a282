// The direct JSON writer against QJsonDocument's compact form, piece by piece.
#include "server/api/json_text.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/qt_gtest_print.h"

namespace {

// What QJsonDocument writes for the value inside an array, brackets taken off.
QByteArray qtText(const QJsonValue& value)
{
    // The value sits alone in an array, so the compact text is a bracket, the value and a bracket.
    // For 1.0 that is `[1]`, three bytes, and mid(1, 1) leaves `1`.
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

QByteArray written(const QString& text)
{
    QByteArray out;
    appendJsonString(&out, text);
    return out;
}

TEST(JsonTextTest, EveryAsciiCharacterEscapesAsQtEscapesIt)
{
    QString all;
    // Starts at 1 because NUL has its own case in the next test. Each character is checked alone,
    // so a failure names its code, then all together in one string.
    for (ushort unit = 1; unit < 0x80; ++unit) {
        const QString one(1, QChar(unit));
        EXPECT_EQ(written(one), qtText(one)) << "code " << unit;
        all += one;
    }
    EXPECT_EQ(written(all), qtText(all));
    // Every unit is below 0x80, so Latin-1 gives one byte per character and the byte writer can be
    // held to the same expected text.
    const QByteArray bytes = all.toLatin1();
    QByteArray fromBytes;
    appendJsonAsciiString(&fromBytes, bytes.constData(), bytes.size());
    EXPECT_EQ(fromBytes, qtText(all));
}

TEST(JsonTextTest, OtherTextGoesOutAsQtWritesIt)
{
    // Unpaired and reversed surrogates have no valid UTF-8 form, so whatever Qt writes for them is
    // the expected answer.
    const QString cases[] = {
        QString(),
        QStringLiteral(""),
        QStringLiteral("plain/with/slashes"),
        QString(300, QLatin1Char('a')) + QLatin1Char('"'), // longer than the ASCII fast path
        QStringLiteral("\u65e5\u672c\u8a9e \"quoted\"\n"),
        QStringLiteral("Stra\u00dfe \u0130 \u00ff\u0100\u07ff\u0800\ufffd\ufffe\uffff"),
        QString::fromUtf8("emoji \xf0\x9f\x98\x80 end"),
        QString(QChar(0xd83d)) + QStringLiteral("lone high"),
        QStringLiteral("lone low ") + QChar(0xde00),
        QString(QChar(0xde00)) + QChar(0xd83d), // reversed pair
        QString(QChar(0)) + QStringLiteral("nul first"),
    };
    for (const QString& text : cases)
        EXPECT_EQ(written(text), qtText(text)) << text.toStdString();
}

TEST(JsonTextTest, NumbersPrintAsQtPrintsThem)
{
    // The large whole numbers sit around 2^32 and 2^53, the latter being where doubles stop
    // holding every integer. JSON has no infinity or NaN, and Qt writes null for both.
    const double cases[] = {0.0, -0.0, 1.0, -1.0, 701.0, 1e6, 4294967296.0, 5368709120.0, 1e15,
                            9007199254740991.0, 9007199254740992.0, 1e17, -9007199254740991.0, 0.5, -2.25,
                            1.0 / 3.0, 1e300, std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN()};
    for (const double value : cases) {
        QByteArray out;
        appendJsonNumber(&out, value);
        EXPECT_EQ(out, qtText(QJsonValue(value))) << value;
    }
}

} // namespace
