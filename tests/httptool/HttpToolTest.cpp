// The HTTP request tool against a real HTTP server on 127.0.0.1.
#include "Features/SystemTools/HTTPToolSupport.h"

#include "support/AwaitTask.h"
#include "support/ResponsivenessProbe.h"
#include "ChunkedBodyServer.h"
#include "LoopbackHttpServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

using Response = LoopbackHttpServer::Response;

// Folds the outcome of the tool's task into one value: the result object, or a string that starts
// with "Error: ". A task that gives neither yields a null value, whose toString() is empty.
QJsonValue call(const QJsonObject& input, llm::CancelToken cancel = {})
{
    auto outcome = awaittask::run(HTTPToolSupport::execute(input, std::move(cancel)));
    EXPECT_TRUE(outcome.finished);
    if (outcome.error)
        return QJsonValue(QStringLiteral("Error: ") + *outcome.error); // as the tool wrapper reports it
    return outcome.value.value_or(QJsonValue());
}

// An empty `contentType` leaves the header out altogether, which is how a test gets a response
// without a type.
Response respond(int status, const QByteArray& contentType, const QByteArray& body)
{
    Response response;
    response.status = status;
    if (!contentType.isEmpty())
        response.headers.append({"Content-Type", contentType});
    response.body = body;
    return response;
}

// `data` compressed `repeat` times over into one stream: gzip (windowBits
// 31), zlib-wrapped deflate (15) or raw deflate (-15).
QByteArray compressed(const QByteArray& data, int windowBits, int repeat = 1)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY), Z_OK);
    QByteArray out;
    char buffer[64 * 1024];
    for (int round = 0; round < repeat; ++round) {
        // Only the last round finishes the stream; the earlier ones leave it open, so all the
        // repeats end up in one stream with one trailer. With `repeat` 1 the first round is
        // already the last.
        const int flush = round + 1 == repeat ? Z_FINISH : Z_NO_FLUSH;
        // The input is rewound to the start of `data` for each round. The cast is there because
        // next_in may be declared as a pointer to non-const bytes; deflate only reads from it.
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
        z.avail_in = uInt(data.size());
        // A completely filled buffer means deflate may hold more output, so it is called again
        // until it leaves room. By then it has also taken in all of this round's input.
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            deflate(&z, flush);
            out.append(buffer, qsizetype(sizeof buffer - z.avail_out));
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
}

// Lines as a busy server logs them: a time, a level, a request number.
QByteArray logText(qint64 size)
{
    QByteArray text;
    // The loop can overshoot `size` by less than one line, and a line is at most 76 bytes long, so
    // 100 spare bytes avoid a reallocation.
    text.reserve(size + 100);
    for (int line = 0; text.size() < size; ++line)
        text += "2024-05-01T12:00:00Z INFO http: served GET /api/items status=200 request=" + QByteArray::number(line % 100)
                + "\n";
    // Cuts to exactly `size` bytes, so the last line may end in the middle.
    text.truncate(size);
    return text;
}

// Each test gets a listening server of its own and may replace `handler` at any time before its
// request. `handler` is declared before `server` and so is destroyed after it, which keeps it
// alive as long as the server can call it.
class HttpToolTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.listen()); }

    // For calls that should give an answer: an error string from the tool fails the test here with
    // its text. Tests that expect an error use call() instead.
    QJsonObject get(const QString& path, QJsonObject extra = {})
    {
        extra.insert(QStringLiteral("url"), server.url(path));
        const QJsonValue result = call(extra);
        EXPECT_TRUE(result.isObject()) << result.toString().toStdString();
        return result.toObject();
    }

    std::function<Response(const LoopbackHttpServer::Request&)> handler = [](const LoopbackHttpServer::Request&) {
        return respond(200, "text/plain", "hello");
    };
    // Looks `handler` up through `this` on each request rather than copying it, so an assignment
    // made after SetUp() still takes effect.
    LoopbackHttpServer server{[this](const LoopbackHttpServer::Request& r) { return handler(r); }};
};

TEST_F(HttpToolTest, SendsTheNormalisedMethodHeadersAndBody)
{
    // The method comes with blanks, a line break and small letters, and the server must still see
    // "POST".
    const QJsonObject result = get(QStringLiteral("/submit"),
                                   {{"method", " post\n"},
                                    {"body", "{\"a\":1}"},
                                    {"headers", QJsonObject{{"X-Count", 3}, {"X-Flag", true}, {"X-Ratio", 0.5},
                                                            {"X-Big", 2.0}, {"Content-Type", "application/json"}}}});
    ASSERT_EQ(server.requests().size(), 1);
    const auto& request = server.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/submit");
    EXPECT_EQ(request.body, "{\"a\":1}");
    // Numbers and booleans become plain text. JSON makes no difference between 2 and 2.0, so a
    // whole number goes out without a decimal point.
    EXPECT_EQ(request.header("X-Count"), "3");
    EXPECT_EQ(request.header("X-Flag"), "true");
    EXPECT_EQ(request.header("X-Ratio"), "0.5");
    EXPECT_EQ(request.header("X-Big"), "2");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(result.value("success").toBool(), true);
    EXPECT_EQ(result.value("status_code").toInt(), 200);
    EXPECT_EQ(result.value("status_text").toString(), "OK");
    EXPECT_EQ(result.value("url").toString(), server.url("/submit"));
    EXPECT_EQ(result.value("body_text").toString(), "hello");
    EXPECT_EQ(result.value("body_size_bytes").toInt(), 5);
    EXPECT_EQ(result.value("content_type").toString(), "text/plain");
    EXPECT_EQ(result.value("headers").toObject().value("Content-Type").toString(), "text/plain");
    // The default is the opposite of the expected value, so a missing key fails the check instead
    // of passing as false. Other checks below do the same.
    EXPECT_EQ(result.value("truncated").toBool(true), false);
}

// Framing and connection headers come from the request itself, never from
// the model: a wrong length or a second encoding would make the server read
// another request out of the body, another Host another site.
TEST_F(HttpToolTest, FramingAndConnectionHeadersFromTheModelAreNotSent)
{
    // The names come in mixed case to show that the match ignores it. "Connection" also names
    // X-Kept, which would mark that header as one for this connection only, yet X-Kept itself must
    // still arrive.
    const QJsonObject result = get(QStringLiteral("/framed"),
                                   {{"method", "POST"},
                                    {"body", "{\"a\":1}"},
                                    {"headers", QJsonObject{{"Host", "evil.example"},
                                                            {"content-length", 3},
                                                            {"Transfer-Encoding", "chunked"},
                                                            {"CONNECTION", "Upgrade, X-Kept"},
                                                            {"TE", "trailers"},
                                                            {"Upgrade", "websocket"},
                                                            {"Trailer", "X-Checksum"},
                                                            {"X-Kept", "yes"}}}});
    EXPECT_EQ(result.value("status_code").toInt(), 200);
    ASSERT_EQ(server.requests().size(), 1);
    const auto& request = server.requests()[0];
    const QByteArray port = QByteArray::number(QUrl(server.url("/")).port());
    EXPECT_EQ(request.header("Host"), "127.0.0.1:" + port);
    // The body {"a":1} is 7 bytes long, so the length is counted from the body and the 3 given in
    // the input is ignored.
    EXPECT_EQ(request.header("Content-Length"), "7");
    EXPECT_EQ(request.body, "{\"a\":1}");
    for (const char* dropped : {"Transfer-Encoding", "TE", "Upgrade", "Trailer"})
        EXPECT_FALSE(request.hasHeader(dropped)) << dropped << ": " << request.header(dropped).toStdString();
    EXPECT_FALSE(request.header("Connection").toLower().contains("upgrade")) << request.header("Connection").toStdString();
    EXPECT_EQ(request.header("X-Kept"), "yes");
    // Counted over the whole header list, since a second Host line need not show up in the lookup
    // by name above.
    int hosts = 0;
    for (const auto& header : request.headers)
        hosts += header.first.compare("Host", Qt::CaseInsensitive) == 0 ? 1 : 0;
    EXPECT_EQ(hosts, 1);
}

// An empty body, headers that are no object and a method of blanks all count as not given; none of
// them is an error.
TEST_F(HttpToolTest, AbsentMethodAndEmptyBodySendAPlainGet)
{
    get(QStringLiteral("/a"), {{"body", ""}, {"headers", "not an object"}});
    get(QStringLiteral("/b"), {{"method", "  "}});
    ASSERT_EQ(server.requests().size(), 2);
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_TRUE(request.body.isEmpty());
        // Passes both when the header is absent, as an empty value converts to 0, and when it says
        // 0.
        EXPECT_FALSE(request.header("Content-Length").toInt() > 0);
    }
}

TEST_F(HttpToolTest, BadInputFailsBeforeAnythingIsSent)
{
    const QString url = server.url("/x");
    // The second case has a bad address and a bad method and expects the address error, so the
    // address is checked first. The address with a leading space is not trimmed: its message has
    // two spaces, one from the wording and one from the input. One unusable header value is enough
    // to fail the call, even next to a good one.
    const struct {
        QJsonObject input;
        QString expected;
    } cases[] = {
        {{}, "Error: Invalid URL: "},
        {{{"url", "not a url"}, {"method", "connect"}}, "Error: Invalid URL: not a url"},
        {{{"url", url}, {"method", "connect"}},
         "Error: Unsupported HTTP method 'CONNECT'. Use GET, POST, PUT, PATCH, DELETE, HEAD, or OPTIONS."},
        {{{"url", "file:///etc/passwd"}}, "Error: Invalid URL: file:///etc/passwd"},
        {{{"url", "qrc:/Resources/AppLogo.svg"}}, "Error: Invalid URL: qrc:/Resources/AppLogo.svg"},
        {{{"url", "data:text/plain,hi"}}, "Error: Invalid URL: data:text/plain,hi"},
        {{{"url", "ftp://127.0.0.1/"}}, "Error: Invalid URL: ftp://127.0.0.1/"},
        {{{"url", "http://"}}, "Error: Invalid URL: http://"},
        {{{"url", " " + url}}, "Error: Invalid URL:  " + url},
        {{{"url", url}, {"headers", QJsonObject{{"A", "1"}, {"B", QJsonValue::Null}}}},
         "Error: Headers must be a simple object of string, number, or boolean values."},
        {{{"url", url}, {"headers", QJsonObject{{"A", QJsonArray{1}}}}},
         "Error: Headers must be a simple object of string, number, or boolean values."},
        {{{"url", url}, {"headers", QJsonObject{{"A", QJsonObject{}}}}},
         "Error: Headers must be a simple object of string, number, or boolean values."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call(c.input).toString(), c.expected) << QJsonDocument(c.input).toJson().toStdString();

    // A header that would split the request, or a name that is no token.
    for (const QJsonObject& headers : {QJsonObject{{"X-A", "1\r\nX-Injected: yes"}}, QJsonObject{{"X-A", "a\nb"}},
                                       QJsonObject{{"X-A", QString(QChar(0))}}, QJsonObject{{"Bad Name", "1"}},
                                       QJsonObject{{"X:A", "1"}}, QJsonObject{{"", "1"}}}) {
        // Only the start is compared, so the rest of the message may differ from one fault to the
        // next.
        const QString result = call({{"url", url}, {"headers", headers}}).toString();
        EXPECT_TRUE(result.startsWith("Error: Header '")) << result.toStdString();
    }
    // Covers both loops above: not one of their calls may have reached the server.
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(HttpToolTest, SummarisesBodiesByContentType)
{
    const QByteArray json = R"({"b":[1,2.5,"x/y"],"a":{"k":null,"t":true}})";
    QByteArray binary(10000, '\0');
    for (int i = 0; i < binary.size(); ++i)
        binary[i] = char(0x80 | (i % 64)); // continuation bytes only: never valid UTF-8
    // The bodies are captured by reference, so they have to outlive the requests; the calls below
    // all finish within this test.
    handler = [&](const LoopbackHttpServer::Request& r) {
        if (r.path == "/json")
            return respond(200, "APPLICATION/JSON; charset=utf-8", json);
        if (r.path == "/problem")
            return respond(400, "application/problem+json", R"({"title":"bad"})");
        if (r.path == "/scalar")
            return respond(200, "application/json", "42");
        if (r.path == "/broken")
            return respond(200, "application/json", "{\"a\":");
        if (r.path == "/binary")
            return respond(200, "application/octet-stream", binary);
        if (r.path == "/utf8-binary")
            return respond(200, "application/octet-stream", "plain words");
        if (r.path == "/none")
            return respond(404, "", "gone");
        if (r.path == "/svg")
            return respond(200, "image/svg+xml", "<svg/>");
        return respond(204, "text/plain", "");
    };

    // The type is in capitals and carries a charset parameter, and the body must still be
    // recognised as JSON.
    const QJsonObject parsed = get("/json");
    EXPECT_EQ(parsed.value("body_json"), QJsonDocument::fromJson(json).object());
    EXPECT_FALSE(parsed.contains("body_text"));
    EXPECT_EQ(parsed.value("truncated").toBool(true), false);

    // A status of 400 makes `success` false but the body is still summarised, and a type ending in
    // "+json" is parsed like plain JSON.
    const QJsonObject problem = get("/problem");
    EXPECT_EQ(problem.value("success").toBool(true), false);
    EXPECT_EQ(problem.value("status_code").toInt(), 400);
    EXPECT_EQ(problem.value("status_text").toString(), "Bad Request");
    EXPECT_EQ(problem.value("body_json").toObject().value("title").toString(), "bad");

    // `body_json` is for bodies that parse to an object or array. A bare 42 and text that doesn't
    // parse are both passed on unchanged as text.
    EXPECT_EQ(get("/scalar").value("body_text").toString(), "42");
    EXPECT_EQ(get("/broken").value("body_text").toString(), "{\"a\":");

    // 10000 bytes make 13336 base64 characters. They are cut at 4000 although the default text
    // budget is 12000, so base64 has a lower limit of its own, while `body_size_bytes` still gives
    // the size before encoding.
    const QJsonObject base64 = get("/binary");
    EXPECT_EQ(base64.value("body_encoding").toString(), "base64");
    EXPECT_EQ(base64.value("body_base64").toString(),
              QString::fromLatin1(binary.toBase64().left(4000)) + HTTPToolSupport::truncationMarker);
    EXPECT_EQ(base64.value("truncated").toBool(), true);
    EXPECT_EQ(base64.value("body_size_bytes").toInt(), 10000);
    // A budget below that limit wins: 500 characters are kept instead of 4000.
    const QJsonObject small = get("/binary", {{"max_response_characters", 500}});
    EXPECT_EQ(small.value("body_base64").toString(),
              QString::fromLatin1(binary.toBase64().left(500)) + HTTPToolSupport::truncationMarker);

    // The bytes decide when the type says nothing about text: a binary type with valid UTF-8 in it
    // is still shown as text.
    EXPECT_EQ(get("/utf8-binary").value("body_text").toString(), "plain words");
    EXPECT_EQ(get("/svg").value("body_text").toString(), "<svg/>");

    const QJsonObject missing = get("/none");
    EXPECT_EQ(missing.value("success").toBool(true), false);
    EXPECT_EQ(missing.value("status_code").toInt(), 404);
    EXPECT_EQ(missing.value("body_text").toString(), "gone");
    // A response without a type has no such key at all, rather than one with an empty value.
    EXPECT_FALSE(missing.contains("content_type"));

    // The handler returns JSON for this path, but a HEAD response carries no body. The result is
    // an empty text, not a JSON parse failure.
    const QJsonObject head = get("/json", {{"method", "HEAD"}});
    // The default "missing" tells an absent key from a text that is present but empty.
    EXPECT_EQ(head.value("body_text").toString("missing"), "");
    EXPECT_EQ(head.value("truncated").toBool(true), false);
}

TEST_F(HttpToolTest, CutsTextAtTheBudgetCountingCharactersAsSeen)
{
    // "é" as e + combining accent: two code points, one character.
    const QString accented = QStringLiteral("e\u0301");
    // 500 characters as a reader sees them but 1000 UTF-16 units, so a count by QString::size()
    // would cut this text in half.
    const QString exact = accented.repeated(500);
    // One character of thousands of code points first, then many more.
    const QString heavy = "a" + QString(3000, QChar(0x301)) + QString(20000, 'b');
    // 2807 bytes as sent and longer still when indented, so it is over a budget of 500 in either
    // form.
    QByteArray bigJson = "[";
    for (int i = 0; i < 400; ++i)
        bigJson += "\"item\",";
    bigJson += "\"end\"]";
    handler = [&](const LoopbackHttpServer::Request& r) {
        if (r.path == "/exact")
            return respond(200, "text/plain; charset=utf-8", exact.toUtf8());
        if (r.path == "/long")
            return respond(200, "text/plain; charset=utf-8", (exact + "x").toUtf8());
        if (r.path == "/heavy")
            return respond(200, "text/plain; charset=utf-8", heavy.toUtf8());
        return respond(200, "application/json", bigJson);
    };
    // A text of exactly the budget is whole: no marker, and `truncated` stays false.
    const QJsonObject whole = get("/exact", {{"max_response_characters", 100}}); // raised to 500
    EXPECT_EQ(whole.value("body_text").toString(), exact);
    EXPECT_EQ(whole.value("truncated").toBool(true), false);

    // One character more and the marker appears. The cut falls after the accent of the 500th
    // character, not between the letter and its accent.
    const QJsonObject cut = get("/long", {{"max_response_characters", 500}});
    EXPECT_EQ(cut.value("body_text").toString(), exact + HTTPToolSupport::truncationMarker);
    EXPECT_EQ(cut.value("truncated").toBool(), true);

    // The "a" with its 3000 accents is 3001 units but one character, so 499 of the "b" follow to
    // make 500.
    EXPECT_EQ(get("/heavy", {{"max_response_characters", 500}}).value("body_text").toString(),
              heavy.left(3001 + 499) + HTTPToolSupport::truncationMarker);

    // JSON that is over the budget once indented comes back as cut text. Half a document can't be
    // parsed, so `body_json` is left out instead of holding part of the data.
    const QJsonObject json = get("/json", {{"max_response_characters", 500}});
    EXPECT_FALSE(json.contains("body_json"));
    EXPECT_TRUE(json.value("body_text").toString().startsWith("[\n  \"item\",\n"));
    // The indented form is cut, not the bytes as sent. It is plain ASCII here, so 500 units are
    // 500 characters and left() gives the same cut.
    EXPECT_EQ(json.value("body_text").toString(),
              HTTPToolSupport::prettyJSONString(QJsonDocument::fromJson(bigJson).array()).left(500)
                  + HTTPToolSupport::truncationMarker);
    EXPECT_EQ(json.value("truncated").toBool(), true);
}

TEST_F(HttpToolTest, FollowsRedirectsAndReportsTheFinalAddress)
{
    handler = [&](const LoopbackHttpServer::Request& r) {
        if (r.path == "/old") {
            Response moved = respond(302, "text/plain", "");
            moved.headers.append({"Location", server.url("/new").toUtf8()});
            return moved;
        }
        return respond(200, "application/json", R"({"here":true})");
    };
    // The status, address and body all belong to the last response; the 302 leaves no trace in the
    // result.
    const QJsonObject result = get("/old");
    EXPECT_EQ(result.value("status_code").toInt(), 200);
    EXPECT_EQ(result.value("url").toString(), server.url("/new"));
    EXPECT_EQ(result.value("body_json").toObject().value("here").toBool(), true);
    EXPECT_EQ(server.requests().size(), 2);
}

TEST_F(HttpToolTest, ARedirectToAFileIsNotFollowed)
{
    // Redirects whatever the path, so the only way to another answer would be to open the file.
    handler = [&](const LoopbackHttpServer::Request&) {
        Response moved = respond(302, "text/plain", "");
        moved.headers.append({QByteArray("Location"), QByteArray("file:///etc/passwd")});
        return moved;
    };
    const QJsonValue result = call({{"url", server.url("/old")}});
    // Handles both outcomes, so that if the file were read after all, its text would be searched
    // and not lost in an empty string.
    const QString text = result.isObject() ? QJsonDocument(result.toObject()).toJson() : result.toString();
    EXPECT_FALSE(text.contains("root:")) << text.toStdString();
    EXPECT_EQ(text, "Error: The server redirected to file:///etc/passwd, which is not an HTTP or HTTPS address; the "
                    "redirect was not followed.");
}

// The call's credentials, as a model sets them, and one header that is none.
const QJsonObject credentialHeaders{
    {"Authorization", "Bearer model-set"}, {"X-Api-Key", "k-123"},          {"Cookie", "session=abc"},
    {"Proxy-Authorization", "Basic eDp5"}, {"X-Auth-Token", "t-456"},       {"Private-Token", "p-789"},
    {"X-Trace", "trace-1"},                {"Content-Type", "text/plain"},
};
// The headers that must not go to another origin. X-Trace and Content-Type are left out on
// purpose: the first goes along everywhere, the second depends on the body.
const QByteArray credentialNames[] = {"Authorization", "X-Api-Key", "Cookie", "Proxy-Authorization", "X-Auth-Token",
                                      "Private-Token"};

TEST_F(HttpToolTest, RedirectsFollowTheBrowsersRulesForMethodBodyAndCredentials)
{
    // A second server on a port of its own, and so another origin even though the address is the
    // same.
    LoopbackHttpServer other([](const LoopbackHttpServer::Request&) { return respond(200, "text/plain", "landed"); });
    ASSERT_TRUE(other.listen());
    // Reaches the same listener under another host name. Origins are compared by name and not by
    // resolved address, so the credentials must be dropped here too.
    const QString localhost = server.url("/landing").replace("127.0.0.1", "localhost");
    // 307 and 308 repeat the method and body. 303 turns POST and PATCH into a GET without a body.
    // 301 and 302 do that for POST only, which is why the PUT with 301 stays a PUT and keeps its
    // body. Whether the credentials go on depends on the origin alone: the 303 to the same origin
    // loses its body but keeps them.
    const struct {
        int status;
        const char* method;
        QString target;
        QByteArray methodThere;
        bool bodyThere; // the body and its Content-Type went on
        bool credentialsThere;
    } cases[] = {
        // Another port is another origin.
        {307, "POST", other.url("/landing"), "POST", true, false},
        {308, "PUT", other.url("/landing"), "PUT", true, false},
        {303, "POST", other.url("/landing"), "GET", false, false},
        {302, "POST", other.url("/landing"), "GET", false, false},
        {301, "PUT", other.url("/landing"), "PUT", true, false},
        // So is another name for the same address.
        {307, "DELETE", localhost, "DELETE", true, false},
        // The same origin keeps what the call set.
        {307, "POST", server.url("/landing"), "POST", true, true},
        {303, "PATCH", server.url("/landing"), "GET", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 %2 to %3").arg(c.status).arg(c.method, c.target).toStdString());
        // Replaced in each round, because it refers to the current case through `c`.
        handler = [&](const LoopbackHttpServer::Request& r) {
            if (r.path == "/landing")
                return respond(200, "text/plain", "landed");
            Response moved = respond(c.status, "text/plain", "moved");
            moved.headers.append({"Location", c.target.toUtf8()});
            return moved;
        };
        const QJsonObject result =
            get("/start", {{"method", c.method}, {"body", "payload"}, {"headers", credentialHeaders}});
        EXPECT_EQ(result.value("status_code").toInt(), 200);
        EXPECT_EQ(result.value("url").toString(), c.target);

        // Told apart by port: the localhost address has the port of `server`, so that case is
        // looked up there and not in `other`.
        const LoopbackHttpServer& landedOn = QUrl(c.target).port() == QUrl(other.url("/")).port() ? other : server;
        ASSERT_FALSE(landedOn.requests().isEmpty());
        // The request lists grow over all the cases, so this case's request is the last one.
        const auto& there = landedOn.requests().last();
        ASSERT_EQ(there.path, "/landing");
        // Searched from the end, since `server` holds the starts of earlier cases too, and in the
        // cases that land on it /landing comes after /start.
        const auto& start = *std::find_if(server.requests().rbegin(), server.requests().rend(),
                                          [](const LoopbackHttpServer::Request& r) { return r.path == "/start"; });
        for (const QByteArray& name : credentialNames) {
            EXPECT_TRUE(start.hasHeader(name)) << name.constData(); // the first server got them all
            EXPECT_EQ(there.hasHeader(name), c.credentialsThere) << name.constData();
        }
        // Dropping the credentials must not take the other headers with them.
        EXPECT_EQ(there.header("X-Trace"), "trace-1");
        EXPECT_EQ(there.method, c.methodThere);
        EXPECT_EQ(there.body, c.bodyThere ? "payload" : "");
        // Content-Type describes the body, so it has to go when the body goes, even within the
        // same origin.
        EXPECT_EQ(there.hasHeader("Content-Type"), c.bodyThere);
    }
}

TEST_F(HttpToolTest, EndlessRedirectsAreGivenUp)
{
    handler = [&](const LoopbackHttpServer::Request& r) {
        Response moved = respond(302, "text/plain", "");
        // The two paths point at each other without end. The Location is relative, so it has to be
        // resolved against the current address.
        moved.headers.append({"Location", QByteArray(r.path == "/a" ? "/b" : "/a")});
        return moved;
    };
    EXPECT_EQ(call({{"url", server.url("/a")}}).toString(),
              "Error: The server redirected more than 20 times; the request was given up.");
    // The first request plus 20 followed redirects. The redirect in the 21st response is the one
    // refused, so no 22nd request goes out.
    EXPECT_EQ(server.requests().size(), 21);
}

TEST_F(HttpToolTest, ABodyOverTwentyMebibytesStopsThereAndSaysSo)
{
    // One mebibyte over the cap, so the body would be reported as larger if reading went on to its
    // end.
    const QByteArray huge(HTTPToolSupport::bodyCap + 1024 * 1024, 'a');
    handler = [&](const LoopbackHttpServer::Request&) { return respond(200, "text/plain", huge); };
    const QJsonObject result = get("/huge");
    // The size is what was kept, not what the server sent.
    EXPECT_EQ(result.value("body_size_bytes").toDouble(), double(HTTPToolSupport::bodyCap));
    EXPECT_EQ(result.value("truncated").toBool(), true);
    // Two limits apply in turn: the cap on the bytes read, then the default budget of 12000
    // characters on the text shown.
    EXPECT_EQ(result.value("body_text").toString(), QString(12000, 'a') + HTTPToolSupport::truncationMarker);
}

TEST_F(HttpToolTest, CompressedBodiesAreDecodedOrFailWithTheReason)
{
    // 13.5 million bytes stay below the cap of 20 MiB once decoded, so the cut expected further
    // down comes from the text budget alone.
    const QByteArray log = logText(13'500'000);
    const QByteArray json = R"({"packed":true})";
    const QByteArray gzipLog = compressed(log, 31);
    // Keeps the 10 bytes of the gzip header, so the fault lies in the data after it. The low three
    // bits of 0x07 mark a last block of type 3, which deflate reserves, hence "invalid block
    // type".
    const QByteArray brokenGzip = gzipLog.left(10) + QByteArray(200, '\x07');
    // "deflate" is accepted both with the zlib wrapper and raw, as servers send either under that
    // name. "identity" means no coding at all. Half a gzip stream has to be an error, although
    // what was decoded up to there would look like a normal answer.
    const struct {
        const char* path;
        QByteArray encoding;
        QByteArray contentType;
        QByteArray body;
        QString error; // empty: an answer
    } cases[] = {
        {"/log", "gzip", "text/plain", gzipLog, {}},
        {"/json", "deflate", "application/json", compressed(json, 15), {}},
        {"/raw", "deflate", "text/plain", compressed("raw deflate", -15), {}},
        {"/plain", "identity", "text/plain", "as is", {}},
        {"/broken", "gzip", "text/plain", brokenGzip,
         "Error: The response body could not be decoded (Content-Encoding: gzip): invalid block type."},
        {"/short", "gzip", "text/plain", gzipLog.left(gzipLog.size() / 2),
         "Error: The response body could not be decoded (Content-Encoding: gzip): the compressed data ended early."},
        {"/brotli", "br", "text/plain", "\x0b\x02\x80hello\x03",
         "Error: The response body could not be decoded (Content-Encoding: br): Kelm can't decode this encoding."},
    };
    handler = [&](const LoopbackHttpServer::Request& r) {
        for (const auto& c : cases) {
            if (r.path == c.path) {
                Response response = respond(200, c.contentType, c.body);
                response.headers.append({"Content-Encoding", c.encoding});
                return response;
            }
        }
        return respond(404, "text/plain", "");
    };
    for (const auto& c : cases) {
        const QJsonValue result = call({{"url", server.url(c.path)}});
        // toString() of an object is empty, so for the cases with an empty `error` this checks
        // that no error string came back.
        EXPECT_EQ(result.toString(), c.error) << c.path;
    }

    // What the answers say.
    const QJsonObject whole = get("/log");
    EXPECT_EQ(whole.value("success").toBool(), true);
    // The size counts the decoded bytes, not the much smaller number that crossed the connection.
    EXPECT_EQ(whole.value("body_size_bytes").toDouble(), double(log.size()));
    EXPECT_EQ(whole.value("body_text").toString(), QString::fromLatin1(log.left(12000)) + HTTPToolSupport::truncationMarker);
    EXPECT_EQ(whole.value("truncated").toBool(), true);
    EXPECT_EQ(get("/json").value("body_json").toObject().value("packed").toBool(), true);
    EXPECT_EQ(get("/raw").value("body_text").toString(), "raw deflate");
    EXPECT_EQ(get("/plain").value("body_text").toString(), "as is");
    // No body, nothing to decode.
    const QJsonObject head = get("/brotli", {{"method", "HEAD"}});
    // The same path fails with GET because of its encoding; with HEAD the Content-Encoding header
    // alone must not be an error.
    EXPECT_EQ(head.value("body_text").toString("missing"), "");
}

// The body stops at the cap however it comes, and the memory Kelm takes for
// it stays far below what was sent.
TEST(HttpToolBodyCap, ChunkedAndInflatingBodiesStopAtTheCapWithBoundedMemory)
{
    constexpr qint64 mib = 1024 * 1024;
    const QByteArray line = "2024-05-01T12:00:00Z INFO a line of a very long answer\n";
    // A line is 55 bytes, so 19065 whole lines make 1048575 bytes, one short of a mebibyte. Only
    // whole lines are used, so the text runs on without a break where one block meets the next.
    const QByteArray block = line.repeated(int(mib / line.size()));
    // 1 GiB of text in chunks, and a gzip bomb that inflates to 200 MiB.
    ChunkedBodyServer chunked("Content-Type: text/plain\r\n", block, 1024);
    // Sent once, as the 200 repeats are inside the compressed stream. The body is small on the
    // connection and grows only when it is decoded.
    ChunkedBodyServer bomb("Content-Type: text/plain\r\nContent-Encoding: gzip\r\n", compressed(block, 31, 200), 1);
    ASSERT_TRUE(chunked.listening());
    ASSERT_TRUE(bomb.listening());

    // Qt's network stack set up, as it is in a running Kelm.
    LoopbackHttpServer warmUp([](const LoopbackHttpServer::Request&) { return respond(200, "text/plain", "hi"); });
    ASSERT_TRUE(warmUp.listen());
    // The result is not needed. The call comes before the first measurement, so that what is set
    // up once on first use doesn't count as growth.
    call({{"url", warmUp.url("/")}});

    // A request with a body goes another way through Qt's network stack.
    const std::pair<ChunkedBodyServer*, const char*> runs[] = {{&chunked, "GET"}, {&chunked, "POST"}, {&bomb, "GET"}};
    for (const auto& [server, method] : runs) {
        SCOPED_TRACE(server == &bomb ? "gzip bomb" : method);
        // The counter runs over the server's whole life and `chunked` serves two runs, so only the
        // difference belongs to this one.
        const qint64 sentBefore = server->bodyBytesSent();
        // Done before the baseline is read, or a peak from building the test data or from an
        // earlier run would count as growth.
        resetPeakMemory();
        const qint64 before = residentMemory();
        QJsonObject input{{"url", server->url("/big")}, {"method", method}};
        if (QByteArray(method) == "POST")
            input.insert("body", "query");
        const QJsonValue result = call(input);
        const qint64 growth = peakMemory() - before;
        ASSERT_TRUE(result.isObject()) << result.toString().toStdString();
        const QJsonObject summary = result.toObject();
        // The cap applies to decoded bytes: the compressed body is far below it as sent, and still
        // has to stop there.
        EXPECT_EQ(summary.value("body_size_bytes").toDouble(), double(HTTPToolSupport::bodyCap));
        EXPECT_EQ(summary.value("truncated").toBool(), true);
        EXPECT_TRUE(summary.value("body_text").toString().startsWith(QString::fromLatin1(line + line)));
        // Leaves room for the 20 MiB that are kept and for working buffers, but not for the 200
        // MiB of the inflated body, let alone the gibibyte.
        EXPECT_LT(growth, 64 * mib) << "peak memory grew by " << growth / mib << " MiB";
        // The transfer stopped: most of the gibibyte was never sent.
        EXPECT_LT(server->bodyBytesSent() - sentBefore, 256 * mib);
    }
}

TEST_F(HttpToolTest, CancellingStopsTheTransfer)
{
    // The response never comes, so the call can end only by being cancelled or by running out of
    // time. The exact message below tells the two apart.
    handler = [](const LoopbackHttpServer::Request&) {
        Response response = respond(200, "text/plain", "");
        response.stall = true;
        return response;
    };
    llm::CancelToken cancel;
    // The timer fires in the event loop that runs while call() waits. Cancelling before the
    // request has arrived would not test a transfer under way.
    QTimer poll; // cancels once the server holds the request
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!server.requests().isEmpty())
            cancel.cancel();
    });
    poll.start(10);
    // The call gets a copy of the token while the timer cancels the original, so this also relies
    // on copies sharing one state.
    EXPECT_EQ(call({{"url", server.url("/stall")}}, cancel).toString(), "Error: The request was stopped.");
}

TEST_F(HttpToolTest, ASilentServerTimesOut)
{
    // One path stalls before anything is sent and the other after the response head, as the time
    // limit has to hold for the body too.
    handler = [](const LoopbackHttpServer::Request& r) {
        Response response = respond(200, "text/plain", QByteArray(1000, 'z'));
        response.stall = r.path == "/silent";
        response.stallAfterHead = r.path == "/halfway";
        return response;
    };
    for (const char* path : {"/silent", "/halfway"}) {
        const QJsonValue result = call({{"url", server.url(path)}, {"timeout_seconds", 0.2}}); // raised to 1 s
        EXPECT_EQ(result.toString(), "Error: The request timed out.") << path;
    }
}

TEST_F(HttpToolTest, AClosedPortIsATransferError)
{
    // Takes a free port from the system and gives it back, so the address is valid but nobody
    // listens there.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    const QString result = call({{"url", QStringLiteral("http://127.0.0.1:%1/").arg(port)}}).toString();
    // The wording comes from the network layer and may vary, so the test asks only for an error
    // that says something.
    EXPECT_TRUE(result.startsWith("Error: ")) << result.toStdString();
    EXPECT_NE(result, "Error: ");
}

// A server that answers every connection with the same raw bytes, then
// closes it: framing no well-behaved server library would write.
class RawHttpServer {
public:
    explicit RawHttpServer(QByteArray answer)
        : m_answer(std::move(answer))
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            // One signal may stand for several waiting connections, so the queue is emptied until
            // it gives null.
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // The request may arrive in parts, so it is gathered until the blank line that
                    // ends its head. It is never reset, so an instance is good for one request;
                    // the test below makes a new one for each case.
                    m_request += socket->readAll();
                    if (!m_request.contains("\r\n\r\n"))
                        return;
                    socket->write(m_answer);
                    // Closes only after the bytes just written have gone out. The close is part of
                    // the answer: some of the cases end their body with it.
                    socket->disconnectFromHost();
                });
                // Each socket deletes itself once its connection is gone, at a moment when none of
                // its own signals is still being handled.
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    bool listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/data").arg(m_server.serverPort()); }

private:
    QTcpServer m_server;
    QByteArray m_answer;
    QByteArray m_request;
};

// A body whose end can't be told is an error that says why, never a short
// body reported as the whole answer.
TEST(HttpToolFraming, ABrokenFramingIsAnErrorNamingTheFault)
{
    // "hello world" is 11 bytes, which makes 5 and 100 the wrong lengths. In the chunk of size 3
    // the reader takes "hel" and then finds "lo" where the line break should be. Giving the same
    // length twice is no contradiction and is accepted. In the sound chunks ";ext=1" is an
    // extension to be ignored, " world" is 6 bytes with its space, and the trailer after the last
    // chunk must not end up in the body. Without length or chunks, the end of the connection ends
    // the body.
    const struct {
        const char* name;
        QByteArray answer;
        QString error; // empty: the whole body comes back
    } cases[] = {
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nContent-Length: 11\r\n"
                        "\r\nhello world",
         "Error: The response's framing is broken: it gives different Content-Length values (5, 11), so where its body "
         "ends can't be told."},
        {"two lengths in one header", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5, 11\r\n"
                                      "\r\nhello world",
         "Error: The response's framing is broken: it gives different Content-Length values (5, 11), so where its body "
         "ends can't be told."},
        {"a chunk size that is no number",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\nzz\r\n world\r\n0\r\n\r\n",
         "Error: The response's framing is broken: \"zz\" is no chunk size, so the rest of its body can't be read."},
        {"a chunk longer than its size",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nhello\r\n0\r\n\r\n",
         "Error: The response's framing is broken: a chunk does not end where its size says, so the rest of its body "
         "can't be read."},
        {"chunks cut off", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
         "Error: The response's framing is broken: the connection closed in the middle of its chunked body."},
        {"a body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello world",
         "Error: The connection closed after 11 of the 100 bytes of body the response announced."},
        {"the same length twice", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n"
                                  "Content-Length: 11\r\n\r\nhello world",
         {}},
        {"sound chunks", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Trailer: 1\r\n\r\n",
         {}},
        {"a body to the end of the connection", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nhello world", {}},
        {"an interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                    "Content-Length: 11\r\n\r\nhello world",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpServer server(c.answer);
        ASSERT_TRUE(server.listen());
        const QJsonValue result = call({{"url", server.url()}});
        // The good cases all carry the same text, so one comparison shows that no byte of framing
        // got in and none of the body was lost.
        if (c.error.isEmpty()) {
            ASSERT_TRUE(result.isObject()) << result.toString().toStdString();
            EXPECT_EQ(result.toObject().value("body_text").toString(), "hello world");
            EXPECT_EQ(result.toObject().value("truncated").toBool(), false);
        } else {
            EXPECT_EQ(result.toString(), c.error);
        }
    }
}

TEST(HttpToolRedirects, NeverToAnotherSchemeOrFromHTTPSToHTTP)
{
    using HTTPToolSupport::Hop;
    // Calls redirectedHop() directly, without a network: the host names don't exist, and the test
    // server speaks no HTTPS. The one header is a credential, so the number of headers left tells
    // whether credentials went on.
    const Hop secure{QUrl("https://api.example/v1"), "GET", {{"Authorization", "Bearer x"}}, {}};
    const struct {
        QString target;
        QString error; // empty: followed
    } cases[] = {
        {"https://api.example/v2", {}},
        {"https://other.example/v2", {}},
        {"http://api.example/v2",
         "The server redirected from HTTPS to plain HTTP (http://api.example/v2); the redirect was not followed."},
        {"ftp://api.example/file",
         "The server redirected to ftp://api.example/file, which is not an HTTP or HTTPS address; the redirect was not "
         "followed."},
    };
    for (const auto& c : cases) {
        try {
            const Hop next = HTTPToolSupport::redirectedHop(secure, 302, QUrl(c.target));
            // Reached only when the redirect was followed, so a case that expects an error fails
            // here if nothing was thrown.
            EXPECT_TRUE(c.error.isEmpty()) << c.target.toStdString();
            EXPECT_EQ(next.url, QUrl(c.target));
            // The header may stay only on the same host: for other.example the list must be empty,
            // for api.example it must not.
            EXPECT_EQ(next.headers.isEmpty(), QUrl(c.target).host() != "api.example");
        } catch (const HTTPToolError& error) {
            // Also catches a refusal that was not expected, since its message differs from the
            // empty `error`.
            EXPECT_EQ(error.description(), c.error);
        }
    }
    // Plain HTTP may go to HTTPS; on port 443 is the same origin as without.
    const Hop plain{QUrl("http://api.example/v1"), "GET", {{"Authorization", "Bearer x"}}, {}};
    // Following is allowed, but another scheme is another origin even on the same host, so the
    // header is dropped.
    EXPECT_EQ(HTTPToolSupport::redirectedHop(plain, 301, QUrl("https://api.example/v1")).headers.size(), 0);
    // 443 is the default port of HTTPS, so the ports have to be compared with defaults filled in.
    // Comparing the addresses as written would drop the header here.
    EXPECT_EQ(HTTPToolSupport::redirectedHop(secure, 301, QUrl("https://api.example:443/v3")).headers.size(), 1);
}

TEST(HttpToolLimits, TimeoutAndBudgetAreClamped)
{
    using HTTPToolSupport::clampedBudget;
    using HTTPToolSupport::clampedTimeout;
    // No value gives 30 seconds; any other number is brought into the range from 1 to 120.
    EXPECT_EQ(clampedTimeout(std::nullopt), 30.0);
    EXPECT_EQ(clampedTimeout(0.5), 1.0);
    EXPECT_EQ(clampedTimeout(500), 120.0);
    // NaN compares false with both bounds and would slip through a plain clamp, so it has to be
    // treated like no value.
    EXPECT_EQ(clampedTimeout(std::numeric_limits<double>::quiet_NaN()), 30.0);
    // The same for characters: 12000 by default, otherwise from 500 to 50000. A negative number is
    // raised to the lower bound, and a value inside the range is left alone.
    EXPECT_EQ(clampedBudget(std::nullopt), 12000);
    EXPECT_EQ(clampedBudget(100), 500);
    EXPECT_EQ(clampedBudget(1000000), 50000);
    EXPECT_EQ(clampedBudget(-5), 500);
    EXPECT_EQ(clampedBudget(1234), 1234);
}

TEST(HttpToolSummary, ContentTypesAndPrettyJson)
{
    EXPECT_TRUE(HTTPToolSupport::looksLikeJSON("application/problem+json"));
    EXPECT_TRUE(HTTPToolSupport::looksLikeJSON("APPLICATION/JSON; charset=utf-8"));
    // SVG is an image by its main type but is XML inside, so it counts as text; PNG does not.
    EXPECT_TRUE(HTTPToolSupport::looksLikeText("image/svg+xml"));
    EXPECT_TRUE(HTTPToolSupport::looksLikeText("application/xml"));
    EXPECT_TRUE(HTTPToolSupport::looksLikeText("text/csv"));
    EXPECT_FALSE(HTTPToolSupport::looksLikeText("image/png"));

    const QJsonObject value = QJsonDocument::fromJson(R"({"z":1,"a":[true,null,"a/b"],"m":{},"n":1.5})").object();
    // The keys come out sorted whatever their order in the input, with a space on both sides of
    // the colon. An empty object stays on one line and the slash is not escaped. The test of cut
    // JSON above builds its expected text with the same function, so this literal is what pins the
    // format down.
    EXPECT_EQ(HTTPToolSupport::prettyJSONString(value),
              "{\n  \"a\" : [\n    true,\n    null,\n    \"a/b\"\n  ],\n  \"m\" : {},\n  \"n\" : 1.5,\n  \"z\" : 1\n}");

    HTTPToolSupport::Response response;
    response.statusCode = 200;
    response.headers = {{"Content-Type", "text/plain"}};
    response.body = QByteArray(13000, 'q');
    // Built by hand and summarised without a request, which tests the default budget on its own:
    // 13000 characters come in, 12000 and the marker go out.
    const QJsonObject summary = HTTPToolSupport::summarizeResponse(response, "http://h/", HTTPToolSupport::clampedBudget(std::nullopt));
    EXPECT_EQ(summary.value("body_text").toString().size(), 12000 + HTTPToolSupport::truncationMarker.size());
    EXPECT_EQ(summary.value("url").toString(), "http://h/");
}

} // namespace
