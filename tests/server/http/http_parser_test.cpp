// The request-head and full-request parsers and the request accessors.
#include "server/http/http_parser.h"

#include <gtest/gtest.h>

namespace {

// Pins what the request parser makes of raw bytes: which result a head gets, which fields are
// filled in, and what the accessors read back from them. The tests are largely tables, each row
// handing one head to parseHttpHead, with the HttpRequest looked at after a complete parse, or
// after a malformed one where its length fields must stay readable. parseHttpRequest adds the body
// on top of that, while queryItems and bearerToken work from the query and headers already stored.
// Where a table writes results as numbers, 0 is complete, 1 needs more bytes, 2 is malformed and 3
// is refused.
struct LineCase {
    const char* name;
    QByteArray head;
    int result;
    // This and the three fields after it are compared only when the result is 0. The other rows
    // leave them empty, which says nothing about what the parser left in the request.
    const char* method;
    const char* path;
    const char* query;
    const char* version;
};

// Carries no state of its own. It lets gtest run the same body once per row and report each row as
// a separate test.
class RequestLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(RequestLineTest, ParsesRequestLine)
{
    const LineCase& c = GetParam();
    HttpRequest request;
    // A wrong result ends the row here, since the fields below mean something only after a
    // complete parse.
    ASSERT_EQ(parseHttpHead(c.head, &request), c.result) << c.name;
    if (c.result != HttpParseComplete)
        return;
    // Expected text is read as UTF-8 because the decodedPath row holds a Chinese character, the
    // decoded form of %E4%B8%AD.
    EXPECT_EQ(request.method, QString::fromUtf8(c.method));
    EXPECT_EQ(request.path, QString::fromUtf8(c.path));
    EXPECT_EQ(request.query, QString::fromUtf8(c.query));
    EXPECT_EQ(request.version, QString::fromUtf8(c.version));
}

// The path is percent-decoded but not tidied: /%2e%2e/etc becomes /../etc and a leading double
// slash stays, so code that uses the path has to deal with both. The query keeps its encoding for
// queryItems to decode later. Two tokens count as HTTP/1.0, which is why that row needs no Host.
// Without an empty line even garbage only asks for more bytes. Row names become part of the test
// names, where gtest takes only letters, digits and underscores, hence the camel case.
INSTANTIATE_TEST_SUITE_P(
    Forms, RequestLineTest,
    ::testing::Values(
        LineCase{"origin", "GET /a/b?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", 0, "GET", "/a/b", "x=1", "HTTP/1.1"},
        LineCase{"lowerCase", "get /a http/1.1\r\nHost: a\r\n\r\n", 0, "GET", "/a", "", "HTTP/1.1"},
        LineCase{"fourParts", "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", 3, "", "", "", ""},
        LineCase{"twoTokens", "GET /a\r\n\r\n", 0, "GET", "/a", "", "HTTP/1.0"},
        LineCase{"doubleSpace", "GET  /a HTTP/1.1\r\nHost: a\r\n\r\n", 3, "", "", "", ""},
        LineCase{"oneToken", "GET\r\n\r\n", 2, "", "", "", ""},
        LineCase{"emptyLine", "\r\n\r\n", 2, "", "", "", ""},
        LineCase{"absoluteUrl", "GET http://host:7000/x/y?q=%41 HTTP/1.1\r\nHost: a\r\n\r\n", 0, "GET", "/x/y", "q=%41", "HTTP/1.1"},
        LineCase{"decodedPath", "GET /Tom%20%26%20Jerry/%E4%B8%AD HTTP/1.1\r\nHost: a\r\n\r\n", 0, "GET", "/Tom & Jerry/中", "", "HTTP/1.1"},
        LineCase{"encodedSlash", "GET /a%2Fb HTTP/1.1\r\nHost: a\r\n\r\n", 0, "GET", "/a/b", "", "HTTP/1.1"},
        LineCase{"encodedDots", "GET /%2e%2e/etc HTTP/1.1\r\nHost: a\r\n\r\n", 0, "GET", "/../etc", "", "HTTP/1.1"},
        LineCase{"doubleSlashIsPath", "GET //etc/passwd HTTP/1.1\r\nHost: a\r\n\r\n", 0, "GET", "//etc/passwd", "", "HTTP/1.1"},
        LineCase{"queryKeptEncoded", "GET /p?path=%2Fhome%2FTom%20%26%20Jerry HTTP/1.1\r\nHost: a\r\n\r\n", 0, "GET", "/p",
                 "path=%2Fhome%2FTom%20%26%20Jerry", "HTTP/1.1"},
        LineCase{"fragmentDropped", "GET /a?b=1#frag HTTP/1.1\r\nHost: a\r\n\r\n", 0, "GET", "/a", "b=1", "HTTP/1.1"},
        LineCase{"unknownMethodAccepted", "BREW /pot HTTP/1.0\r\n\r\n", 0, "BREW", "/pot", "", "HTTP/1.0"},
        LineCase{"noBlankLineYet", "GET / HTTP/1.1\r\nHost: a\r\n", 1, "", "", "", ""},
        LineCase{"garbageWithoutBlankLine", "\x01\x02\x03 not http at all", 1, "", "", "", ""}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(HttpHeadParser, EncodedNulStaysInPathAndQuery)
{
    // Cutting the text at the NUL would quietly name another file ("/photo.jpg" for "/photo.jpg%00.zip").
    HttpRequest request;
    ASSERT_EQ(parseHttpHead("GET /photo.jpg%00.zip?name=a%00b HTTP/1.1\r\nHost: a\r\n\r\n", &request), HttpParseComplete);
    // %00 becomes one real NUL character, so the path is 15 characters long: 10 before and
    // including "jpg", the NUL, and 4 for ".zip".
    EXPECT_EQ(request.path, QStringLiteral("/photo.jpg") + QChar(0) + QStringLiteral(".zip"));
    EXPECT_EQ(request.queryItems().value("name"), QStringLiteral("a") + QChar(0) + QStringLiteral("b"));
}

// A repeated name overwrites the earlier value, so x-name ends as "b". Host and Content-Length do
// not follow this rule; their repeats are covered by tests of their own.
TEST(HttpHeadParser, HeaderLinesAreTrimmedLowerCasedAndTheLastWins)
{
    HttpRequest request;
    const QByteArray head = "GET / HTTP/1.1\r\n"
                            "Host: nas\r\n"
                            "X-Name:a\r\n"
                            "x-name: b\r\n"
                            ":starts-with-colon\r\n"
                            "no colon here\r\n"
                            "X-Spaced:   value with  spaces   \r\n"
                            "X-Empty:\r\n"
                            "\r\n";
    ASSERT_EQ(parseHttpHead(head, &request), HttpParseComplete);
    EXPECT_EQ(request.headers.value("x-name"), "b");
    EXPECT_EQ(request.headers.value("x-spaced"), "value with  spaces");
    EXPECT_TRUE(request.headers.contains("x-empty"));
    // The four are host, x-name, x-spaced and x-empty. The line that starts with a colon and the
    // line without one add no entry, yet do not make the head malformed.
    EXPECT_EQ(request.headers.size(), 4);
    // header() finds a name in any letter case although the map holds lower-case keys; reading
    // headers directly needs the lower-case spelling.
    EXPECT_EQ(request.header("X-NAME"), "b");
    EXPECT_EQ(request.header("missing", "dflt"), "dflt");
}

TEST(HttpHeadParser, ContentLengthRules)
{
    struct Case {
        QByteArray value;
        int result;
        qint64 length;
    };
    // The value is pasted in after "Content-Length: ", so a row can hold a line break and carry a
    // second length line. Repeats are compared as text, not as numbers: 5 and 05 conflict, though
    // 007 alone reads as 7. The limit is on digits rather than on value, so 9223372036854775807 is
    // malformed with its 19 digits even though it fits a qint64, while 8589934592 shows that
    // lengths above 32 bits pass.
    const Case cases[] = {
        {"", 0, 0},         // no header: empty body
        {"0", 0, 0},       {"17", 0, 17},       {"8589934592", 0, 8589934592LL},
        {"abc", 2, 0},     {"-1", 2, 0},        {"12abc", 2, 0}, {"0x10", 2, 0},
        {"99999999999999999999", 2, 0},
        // Only digits are a length: no sign, no blank inside, no other notation or digit set.
        {"+5", 2, 0},      {"+0", 2, 0},        {"-0", 2, 0},    {"5 5", 2, 0},   {"5,5", 2, 0},
        {"1e3", 2, 0},     {"5.0", 2, 0},       {"\xEF\xBC\x95", 2, 0}, // a full-width five
        {" 5 ", 0, 5},     {"\t7", 0, 7},       {"007", 0, 7},
        // At most 18 digits: sums with a head length never overflow.
        {"999999999999999999", 0, 999999999999999999LL}, {"9223372036854775807", 2, 0},
        // Two lines: the same length twice is one length; two lengths frame no body.
        {"5\r\ncontent-length: 5", 0, 5}, {"1\r\nContent-Length: 5", 2, 0}, {"5\r\nContent-Length: 05", 2, 0},
    };
    for (const Case& c : cases) {
        QByteArray head = "POST /x HTTP/1.1\r\nHost: nas\r\n";
        if (!c.value.isEmpty())
            head += "Content-Length: " + c.value + "\r\n";
        // Four body bytes follow whatever length was declared. A row that declares 17 is still
        // complete, because parseHttpHead judges the head alone and does not wait for the body.
        head += "\r\nBODY";
        HttpRequest request;
        qint64 headLength = -1;
        qint64 contentLength = -1;
        ASSERT_EQ(parseHttpHead(head, &request, &headLength, &contentLength), c.result) << c.value.constData();
        if (c.result == HttpParseComplete) {
            EXPECT_EQ(contentLength, c.length);
            // The head length counts the closing empty line but not the four bytes of BODY.
            EXPECT_EQ(headLength, head.size() - 4);
        }
    }
    // The table uses an empty value to mean that the line is left out, so a line that is present
    // with nothing after its colon is tested here; it is malformed, not a length of zero.
    HttpRequest request;
    EXPECT_EQ(parseHttpHead("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n", &request), HttpParseMalformed);
}

// Two differing lengths leave both in the malformed head, in either order: a caller deciding
// whether the connection can carry another request sees that a body was announced.
TEST(HttpHeadParser, DifferingLengthsStayVisibleInTheMalformedHead)
{
    // Both orders matter. If the last line simply won, the first pair would leave 64 but the
    // second would leave 0, which looks like a request without a body.
    for (const QByteArray& lengths : {QByteArray("0\r\nContent-Length: 64"), QByteArray("64\r\nContent-Length: 0")}) {
        HttpRequest request;
        EXPECT_EQ(parseHttpHead("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: " + lengths + "\r\n\r\n", &request), HttpParseMalformed);
        // The value is read from a request whose parse failed, so the parser has to store the
        // lengths before it returns.
        const QString seen = request.headers.value("content-length");
        EXPECT_TRUE(seen.contains("0") && seen.contains("64") && seen != "0") << seen.toStdString();
    }
}

// The head ends at its first empty line, however its lines end: what follows it is never read
// as a field of the head.
TEST(HttpHeadParser, TheFirstEmptyLineEndsTheHead)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        int result;
        int headLength; // when complete
        bool authorization; // whether the Authorization line is part of the head
    };
    // Lengths can be checked by adding up lines. In the crlf row they are 18, 9 and 25 bytes plus
    // 2 for the empty line, which makes 54. In "lf then crlf" they are 18 and 8 plus 2, so the
    // head ends at 28 and the Authorization line after it belongs to whatever follows. The half
    // end and the lone carriage returns still wait for more bytes.
    const Case cases[] = {
        {"crlf", "GET /me HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer t\r\n\r\n", 0, 54, true},
        {"bare lf", "GET /me HTTP/1.1\nHost: a\nAuthorization: Bearer t\n\n", 0, 50, true},
        {"mixed", "GET /me HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer t\n\r\n", 0, 53, true},
        {"lf then crlf ends before the field", "GET /me HTTP/1.1\r\nHost: a\n\r\nAuthorization: Bearer t\r\n\r\n", 0,
         28, false},
        {"bare lf blank ends before the field", "GET /me HTTP/1.1\r\nHost: a\r\n\nAuthorization: Bearer t\r\n\r\n", 0,
         28, false},
        {"request line and host alone", "GET /me HTTP/1.1\nHost: a\n\n", 0, 26, false},
        {"half an end", "GET /me HTTP/1.1\r\nHost: a\r\n\r", 1, 0, false},
        {"lone carriage returns end nothing", "GET /me HTTP/1.1\r\r\rHost: a\r\r", 1, 0, false},
    };
    for (const Case& c : cases) {
        HttpRequest request;
        qint64 headLength = -1;
        ASSERT_EQ(parseHttpHead(c.bytes, &request, &headLength), c.result) << c.name;
        // httpHeadLength has to find the same end as the parser. It answers -1 while there is
        // none, where the parser asks for more bytes.
        EXPECT_EQ(httpHeadLength(c.bytes), c.result == HttpParseComplete ? c.headLength : -1) << c.name;
        if (c.result != HttpParseComplete)
            continue;
        EXPECT_EQ(headLength, c.headLength) << c.name;
        EXPECT_EQ(request.path, "/me") << c.name;
        EXPECT_EQ(request.version, "HTTP/1.1") << c.name;
        EXPECT_EQ(request.bearerToken(), c.authorization ? "t" : "") << c.name;
    }
}

// Lines that one reader takes one way and another reader another are malformed: a carriage
// return that ends no line, a field folded onto the line before it, white space before a colon.
TEST(HttpHeadParser, LinesReadTwoWaysAreMalformed)
{
    // Valid lines come first, Host included, so that the line a row adds is the only thing that
    // can make its head malformed.
    const QByteArray start = "GET /me HTTP/1.1\r\nHost: a\r\nX-A: a\r\n";
    const struct {
        const char* name;
        QByteArray lines;
    } cases[] = {
        {"space before the colon", "Authorization : Bearer t\r\n"},
        {"tab before the colon", "Authorization\t: Bearer t\r\n"},
        {"space inside the name", "Auth orization: Bearer t\r\n"},
        {"folded with a space", " Authorization: Bearer t\r\n"},
        {"folded with a tab", "\tAuthorization: Bearer t\r\n"},
        {"a line of a carriage return alone", "\r\r\nAuthorization: Bearer t\r\n"},
        {"a carriage return before a line", "\rAuthorization: Bearer t\r\n"},
        {"a carriage return inside a value", "Authorization: Bearer\rt\r\n"},
        {"a carriage return ending the request line", "X-B: b\r\n"},
    };
    for (const auto& c : cases) {
        QByteArray head = start + c.lines + "\r\n";
        // The fault of this row sits in the request line, which the common start has already
        // written, so the whole head is built anew. It has no Host either, yet the result is
        // malformed rather than refused: the form of the lines is judged before the Host rule.
        if (qstrcmp(c.name, "a carriage return ending the request line") == 0)
            head = "GET /me HTTP/1.1\r\r\n" + c.lines + "\r\n";
        HttpRequest request;
        EXPECT_EQ(parseHttpHead(head, &request), HttpParseMalformed) << c.name;
        // The line check has to agree with the parser when it is called on its own.
        EXPECT_FALSE(httpHeadLinesWellFormed(head)) << c.name;
    }
    // What stays: a colon in a value, a value's own blanks, a line with no colon at all.
    HttpRequest request;
    ASSERT_EQ(parseHttpHead(start + "X-Time: 12:30 \t\r\nno colon\r\n\r\n", &request), HttpParseComplete);
    EXPECT_EQ(request.headers.value("x-time"), "12:30");
    // The text passed here has no closing empty line, so the check also works on a head that is
    // cut off before its end.
    EXPECT_TRUE(httpHeadLinesWellFormed("GET /me HTTP/1.1\r\nHost: a\r\n"));
}

// Heads HTTP/1.1 says to refuse whole: 400 (505 for another major version), never read as some
// request. HTTP/1.0 may still leave its host out.
TEST(HttpHeadParser, HeadsHttpSaysToRefuse)
{
    // Malformed is for lines that cannot be read one way, refused for readable heads that break a
    // rule. A second Host is refused even when it is equal, and in HTTP/1.0 too, where none is
    // needed. The NUL row gives its size because a QByteArray made from plain text stops at the
    // first NUL. Some literals are split after \x0b or \x0c because the A of Authorization is a
    // hex digit and would be taken into the escape.
    const struct {
        const char* name;
        QByteArray head;
        int result;
    } cases[] = {
        {"HTTP/1.1 without Host", "GET /me HTTP/1.1\r\nAuthorization: Bearer t\r\n\r\n", HttpParseRefused},
        {"two Host fields", "GET /me HTTP/1.1\r\nHost: nas\r\nHost: evil\r\n\r\n", HttpParseRefused},
        {"the same Host twice", "GET /me HTTP/1.1\r\nHost: nas\r\nhost: nas\r\n\r\n", HttpParseRefused},
        {"two Host fields in HTTP/1.0", "GET /me HTTP/1.0\r\nHost: nas\r\nHost: evil\r\n\r\n", HttpParseRefused},
        {"a Host of two words", "GET /me HTTP/1.1\r\nHost: a b\r\n\r\n", HttpParseRefused},
        {"a Host with a path", "GET /me HTTP/1.1\r\nHost: nas/x\r\n\r\n", HttpParseRefused},
        {"a Host with a user", "GET /me HTTP/1.1\r\nHost: u@nas\r\n\r\n", HttpParseRefused},
        {"a Host with a bad port", "GET /me HTTP/1.1\r\nHost: nas:80x\r\n\r\n", HttpParseRefused},
        {"a Host with a vertical tab", "GET /me HTTP/1.1\r\nHost: nas\x0b\r\n\r\n", HttpParseRefused},
        {"an open IP literal", "GET /me HTTP/1.1\r\nHost: [::1\r\n\r\n", HttpParseRefused},
        {"a vertical tab before the colon", "GET /me HTTP/1.1\r\nHost: nas\r\nAuthorization\x0b: Bearer t\r\n\r\n",
         HttpParseMalformed},
        {"a form feed before the name", "GET /me HTTP/1.1\r\nHost: nas\r\n\x0c" "Authorization: Bearer t\r\n\r\n",
         HttpParseMalformed},
        {"a vertical tab before the name", "GET /me HTTP/1.1\r\nHost: nas\r\n\x0b" "Authorization: Bearer t\r\n\r\n",
         HttpParseMalformed},
        {"a form feed before Host", "GET /me HTTP/1.1\r\n\x0cHost: nas\r\n\r\n", HttpParseMalformed},
        {"a NUL in a name", QByteArray("GET /me HTTP/1.1\r\nHost: nas\r\nX\0A: 1\r\n\r\n", 40), HttpParseMalformed},
        {"a word between target and version", "GET /path x HTTP/1.1\r\nHost: nas\r\n\r\n", HttpParseRefused},
        {"a word after the version", "GET /path HTTP/1.1 x\r\nHost: nas\r\n\r\n", HttpParseRefused},
        {"a blank after the version", "GET /path HTTP/1.1 \r\nHost: nas\r\n\r\n", HttpParseRefused},
        {"a form feed after the version", "GET /path HTTP/1.1\x0c\r\nHost: nas\r\n\r\n", HttpParseRefused},
        {"another protocol", "GET /path HTCPCP/1.0\r\nHost: nas\r\n\r\n", HttpParseRefused},
        {"a version of three digits", "GET /path HTTP/1.10\r\nHost: nas\r\n\r\n", HttpParseRefused},
        {"HTTP/2.0", "GET /path HTTP/2.0\r\nHost: nas\r\n\r\n", HttpParseVersionNotSupported},
        {"HTTP/3.0", "GET /path HTTP/3.0\r\nHost: nas\r\n\r\n", HttpParseVersionNotSupported},
        {"HTTP/0.9", "GET /path HTTP/0.9\r\n\r\n", HttpParseVersionNotSupported},
        // What stays.
        {"HTTP/1.0 without Host", "GET /me HTTP/1.0\r\n\r\n", HttpParseComplete},
        {"no version at all", "GET /me\r\n\r\n", HttpParseComplete},
        {"an empty Host", "GET /me HTTP/1.1\r\nHost:\r\n\r\n", HttpParseComplete},
        {"a name with a port", "GET /me HTTP/1.1\r\nHost:  nas.local:7000 \t\r\n\r\n", HttpParseComplete},
        {"an IPv4 address", "GET /me HTTP/1.1\r\nHost: 192.168.1.20:7001\r\n\r\n", HttpParseComplete},
        {"an IPv6 literal with a zone", "GET /me HTTP/1.1\r\nHost: [fe80::1%25eth0]:7001\r\n\r\n", HttpParseComplete},
        {"a percent-encoded name", "GET /me HTTP/1.1\r\nHost: n%C3%A4s\r\n\r\n", HttpParseComplete},
        {"a later minor version", "GET /me HTTP/1.2\r\nHost: nas\r\n\r\n", HttpParseComplete},
    };
    for (const auto& c : cases) {
        HttpRequest request;
        EXPECT_EQ(parseHttpHead(c.head, &request), c.result) << c.name;
    }
}

TEST(HttpHeadParser, TransferEncodingIsRefused)
{
    HttpRequest request;
    // Alone it asks for a length; beside "Content-Length" nobody can say which frames the body.
    EXPECT_EQ(parseHttpHead("POST /x HTTP/1.1\r\nHost: nas\r\nTransfer-Encoding: chunked\r\n\r\n", &request),
              HttpParseLengthRequired);
    // Without a Host the refusal comes before the request for a length.
    EXPECT_EQ(parseHttpHead("POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", &request), HttpParseRefused);
    // This head lacks a Host as well, but two ways of framing the body outrank that, so the result
    // is malformed.
    EXPECT_EQ(parseHttpHead("POST /x HTTP/1.1\r\ntransfer-encoding: identity\r\nContent-Length: 3\r\n\r\nabc", &request),
              HttpParseMalformed);
    // The caller can still see that the malformed head announced a body.
    EXPECT_TRUE(request.headers.contains("content-length"));
}

TEST(HttpHeadParser, WithoutRequestRecordIsMalformed)
{
    // The head has no Host, which would be refused if it were read; malformed shows that the null
    // pointer is caught first.
    EXPECT_EQ(parseHttpHead("GET / HTTP/1.1\r\n\r\n", nullptr), HttpParseMalformed);
}

TEST(HttpRequestParser, BodyIsExactlyTheDeclaredBytes)
{
    // One record serves all three parses, which also shows that a new parse replaces the old body:
    // "abcde" is gone after the GET.
    HttpRequest request;
    // Three of five declared bytes have arrived, so the request is not complete although its head
    // is.
    EXPECT_EQ(parseHttpRequest("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nabc", &request), HttpParseNeedMore);
    // The bytes after the fifth stay out of the body, and their presence is not an error.
    ASSERT_EQ(parseHttpRequest("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nabcdeEXTRA", &request), HttpParseComplete);
    EXPECT_EQ(request.body, QByteArray("abcde"));
    ASSERT_EQ(parseHttpRequest("GET /x HTTP/1.1\r\nHost: a\r\n\r\n", &request), HttpParseComplete);
    EXPECT_TRUE(request.body.isEmpty());
    // Parsing bytes sets no client address.
    EXPECT_TRUE(request.clientAddress.isNull());
}

TEST(HttpRequestAccessors, QueryItems)
{
    struct Case {
        const char* query;
        QMap<QString, QString> items;
    };
    // The query is split before it is decoded. An encoded & or = therefore stays inside its item,
    // and k%3Dey=v%3D1 gives the key "k=ey" with the value "v=1". Only the first = of an item
    // separates, so a=b=c gives "b=c". A plus sign stays a plus sign instead of becoming a space.
    const Case cases[] = {
        {"path=%2Fhome%2FTom%20%26%20Jerry", {{"path", "/home/Tom & Jerry"}}},
        {"a=1&a=2", {{"a", "2"}}},
        {"flag&x=", {{"flag", ""}, {"x", ""}}},
        {"q=a+b", {{"q", "a+b"}}},
        {"k%3Dey=v%3D1&e=%E4%B8%AD", {{"k=ey", "v=1"}, {"e", "中"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"", {}},
    };
    for (const Case& c : cases) {
        HttpRequest request;
        // No parse is needed, since queryItems reads nothing but the query text.
        request.query = QString::fromUtf8(c.query);
        EXPECT_EQ(request.queryItems(), c.items) << c.query;
    }
}

TEST(HttpRequestAccessors, BearerTokenSources)
{
    struct Case {
        const char* authorization; // nullptr: no header
        const char* query;
        const char* token;
    };
    // A bearer header wins over access_token in the query. Another scheme, or "Bearer" with no
    // token after it, falls back to the query, where the value is percent-decoded, so q%2B3 gives
    // q+3. With neither source the token is empty.
    const Case cases[] = {
        {"Bearer abc", "", "abc"},
        {"bearer abc ", "", "abc"},
        {"BEARER   spaced  ", "", "spaced"},
        {"Bearer abc", "access_token=fromquery", "abc"},
        {"Basic dXNlcjpwdw==", "access_token=q1", "q1"},
        {"Bearer", "access_token=q2", "q2"},
        {nullptr, "access_token=q%2B3", "q+3"},
        {nullptr, "", ""},
    };
    for (const Case& c : cases) {
        QByteArray head = "GET /api/x";
        // An empty query adds no question mark, so such a row tests a target without any query.
        if (*c.query)
            head += QByteArray("?") + c.query;
        head += " HTTP/1.1\r\nHost: nas\r\n";
        if (c.authorization)
            head += QByteArray("Authorization: ") + c.authorization + "\r\n";
        head += "\r\n";
        HttpRequest request;
        ASSERT_EQ(parseHttpHead(head, &request), HttpParseComplete);
        EXPECT_EQ(request.bearerToken(), QString::fromUtf8(c.token)) << head.constData();
    }
}

} // namespace
