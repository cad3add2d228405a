// The HTTP request tool against a real HTTP server on 127.0.0.1.
#include "Features/SystemTools/HTTPToolSupport.h"

#include "support/AwaitTask.h"
#include "LoopbackHttpServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QHostAddress>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using Response = LoopbackHttpServer::Response;

QJsonValue call(const QJsonObject& input)
{
    auto outcome = awaittask::run(HTTPToolSupport::execute(input));
    EXPECT_TRUE(outcome.finished);
    if (outcome.error)
        return QJsonValue(QStringLiteral("Error: ") + *outcome.error); // as the tool wrapper reports it
    return outcome.value.value_or(QJsonValue());
}

Response respond(int status, const QByteArray& contentType, const QByteArray& body)
{
    Response response;
    response.status = status;
    if (!contentType.isEmpty())
        response.headers.append({"Content-Type", contentType});
    response.body = body;
    return response;
}

class HttpToolTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.listen()); }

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
    LoopbackHttpServer server{[this](const LoopbackHttpServer::Request& r) { return handler(r); }};
};

TEST_F(HttpToolTest, SendsTheNormalisedMethodHeadersAndBody)
{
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
    EXPECT_EQ(result.value("truncated").toBool(true), false);
}

TEST_F(HttpToolTest, AbsentMethodAndEmptyBodySendAPlainGet)
{
    get(QStringLiteral("/a"), {{"body", ""}, {"headers", "not an object"}});
    get(QStringLiteral("/b"), {{"method", "  "}});
    ASSERT_EQ(server.requests().size(), 2);
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_TRUE(request.body.isEmpty());
        EXPECT_FALSE(request.header("Content-Length").toInt() > 0);
    }
}

TEST_F(HttpToolTest, BadInputFailsBeforeAnythingIsSent)
{
    const QString url = server.url("/x");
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
        const QString result = call({{"url", url}, {"headers", headers}}).toString();
        EXPECT_TRUE(result.startsWith("Error: Header '")) << result.toStdString();
    }
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(HttpToolTest, SummarisesBodiesByContentType)
{
    const QByteArray json = R"({"b":[1,2.5,"x/y"],"a":{"k":null,"t":true}})";
    QByteArray binary(10000, '\0');
    for (int i = 0; i < binary.size(); ++i)
        binary[i] = char(0x80 | (i % 64)); // continuation bytes only: never valid UTF-8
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

    const QJsonObject parsed = get("/json");
    EXPECT_EQ(parsed.value("body_json"), QJsonDocument::fromJson(json).object());
    EXPECT_FALSE(parsed.contains("body_text"));
    EXPECT_EQ(parsed.value("truncated").toBool(true), false);

    const QJsonObject problem = get("/problem");
    EXPECT_EQ(problem.value("success").toBool(true), false);
    EXPECT_EQ(problem.value("status_code").toInt(), 400);
    EXPECT_EQ(problem.value("status_text").toString(), "Bad Request");
    EXPECT_EQ(problem.value("body_json").toObject().value("title").toString(), "bad");

    EXPECT_EQ(get("/scalar").value("body_text").toString(), "42");
    EXPECT_EQ(get("/broken").value("body_text").toString(), "{\"a\":");

    const QJsonObject base64 = get("/binary");
    EXPECT_EQ(base64.value("body_encoding").toString(), "base64");
    EXPECT_EQ(base64.value("body_base64").toString(),
              QString::fromLatin1(binary.toBase64().left(4000)) + HTTPToolSupport::truncationMarker);
    EXPECT_EQ(base64.value("truncated").toBool(), true);
    EXPECT_EQ(base64.value("body_size_bytes").toInt(), 10000);
    const QJsonObject small = get("/binary", {{"max_response_characters", 500}});
    EXPECT_EQ(small.value("body_base64").toString(),
              QString::fromLatin1(binary.toBase64().left(500)) + HTTPToolSupport::truncationMarker);

    EXPECT_EQ(get("/utf8-binary").value("body_text").toString(), "plain words");
    EXPECT_EQ(get("/svg").value("body_text").toString(), "<svg/>");

    const QJsonObject missing = get("/none");
    EXPECT_EQ(missing.value("success").toBool(true), false);
    EXPECT_EQ(missing.value("status_code").toInt(), 404);
    EXPECT_EQ(missing.value("body_text").toString(), "gone");
    EXPECT_FALSE(missing.contains("content_type"));

    const QJsonObject head = get("/json", {{"method", "HEAD"}});
    EXPECT_EQ(head.value("body_text").toString("missing"), "");
    EXPECT_EQ(head.value("truncated").toBool(true), false);
}

TEST_F(HttpToolTest, CutsTextAtTheBudgetCountingCharactersAsSeen)
{
    // "é" as e + combining accent: two code points, one character.
    const QString accented = QStringLiteral("e\u0301");
    const QString exact = accented.repeated(500);
    handler = [&](const LoopbackHttpServer::Request& r) {
        if (r.path == "/exact")
            return respond(200, "text/plain; charset=utf-8", exact.toUtf8());
        if (r.path == "/long")
            return respond(200, "text/plain; charset=utf-8", (exact + "x").toUtf8());
        QByteArray bigJson = "[";
        for (int i = 0; i < 400; ++i)
            bigJson += "\"item\",";
        bigJson += "\"end\"]";
        return respond(200, "application/json", bigJson);
    };
    const QJsonObject whole = get("/exact", {{"max_response_characters", 100}}); // raised to 500
    EXPECT_EQ(whole.value("body_text").toString(), exact);
    EXPECT_EQ(whole.value("truncated").toBool(true), false);

    const QJsonObject cut = get("/long", {{"max_response_characters", 500}});
    EXPECT_EQ(cut.value("body_text").toString(), exact + HTTPToolSupport::truncationMarker);
    EXPECT_EQ(cut.value("truncated").toBool(), true);

    const QJsonObject json = get("/json", {{"max_response_characters", 500}});
    EXPECT_FALSE(json.contains("body_json"));
    EXPECT_TRUE(json.value("body_text").toString().startsWith("[\n  \"item\",\n"));
    EXPECT_TRUE(json.value("body_text").toString().endsWith(HTTPToolSupport::truncationMarker));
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
    const QJsonObject result = get("/old");
    EXPECT_EQ(result.value("status_code").toInt(), 200);
    EXPECT_EQ(result.value("url").toString(), server.url("/new"));
    EXPECT_EQ(result.value("body_json").toObject().value("here").toBool(), true);
    EXPECT_EQ(server.requests().size(), 2);
}

TEST_F(HttpToolTest, ARedirectToAFileIsNotFollowed)
{
    handler = [&](const LoopbackHttpServer::Request&) {
        Response moved = respond(302, "text/plain", "");
        moved.headers.append({QByteArray("Location"), QByteArray("file:///etc/passwd")});
        return moved;
    };
    const QJsonValue result = call({{"url", server.url("/old")}});
    const QString text = result.isObject() ? QJsonDocument(result.toObject()).toJson() : result.toString();
    EXPECT_FALSE(text.contains("root:")) << text.toStdString();
}

TEST_F(HttpToolTest, ABodyOverTwentyMebibytesStopsThereAndSaysSo)
{
    const QByteArray huge(HTTPToolSupport::bodyCap + 1024 * 1024, 'a');
    handler = [&](const LoopbackHttpServer::Request&) { return respond(200, "text/plain", huge); };
    const QJsonObject result = get("/huge");
    EXPECT_EQ(result.value("body_size_bytes").toDouble(), double(HTTPToolSupport::bodyCap));
    EXPECT_EQ(result.value("truncated").toBool(), true);
    EXPECT_EQ(result.value("body_text").toString(), QString(12000, 'a') + HTTPToolSupport::truncationMarker);
}

TEST_F(HttpToolTest, ASilentServerTimesOut)
{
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
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    const QString result = call({{"url", QStringLiteral("http://127.0.0.1:%1/").arg(port)}}).toString();
    EXPECT_TRUE(result.startsWith("Error: ")) << result.toStdString();
    EXPECT_NE(result, "Error: ");
}

TEST(HttpToolLimits, TimeoutAndBudgetAreClamped)
{
    using HTTPToolSupport::clampedBudget;
    using HTTPToolSupport::clampedTimeout;
    EXPECT_EQ(clampedTimeout(std::nullopt), 30.0);
    EXPECT_EQ(clampedTimeout(0.5), 1.0);
    EXPECT_EQ(clampedTimeout(500), 120.0);
    EXPECT_EQ(clampedTimeout(std::numeric_limits<double>::quiet_NaN()), 30.0);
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
    EXPECT_TRUE(HTTPToolSupport::looksLikeText("image/svg+xml"));
    EXPECT_TRUE(HTTPToolSupport::looksLikeText("application/xml"));
    EXPECT_TRUE(HTTPToolSupport::looksLikeText("text/csv"));
    EXPECT_FALSE(HTTPToolSupport::looksLikeText("image/png"));

    const QJsonObject value = QJsonDocument::fromJson(R"({"z":1,"a":[true,null,"a/b"],"m":{},"n":1.5})").object();
    EXPECT_EQ(HTTPToolSupport::prettyJSONString(value),
              "{\n  \"a\" : [\n    true,\n    null,\n    \"a/b\"\n  ],\n  \"m\" : {},\n  \"n\" : 1.5,\n  \"z\" : 1\n}");

    HTTPToolSupport::Response response;
    response.statusCode = 200;
    response.headers = {{"Content-Type", "text/plain"}};
    response.body = QByteArray(13000, 'q');
    const QJsonObject summary = HTTPToolSupport::summarizeResponse(response, "http://h/", HTTPToolSupport::clampedBudget(std::nullopt));
    EXPECT_EQ(summary.value("body_text").toString().size(), 12000 + HTTPToolSupport::truncationMarker.size());
    EXPECT_EQ(summary.value("url").toString(), "http://h/");
}

} // namespace
