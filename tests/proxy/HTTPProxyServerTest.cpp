/*
 * Drives the HTTP proxy server through real loopback sockets. Client sockets send raw request
 * text, fake origins record what reaches them and answer from scripts, and the fixture's handlers
 * log commands, disconnects and exceptions into one event log. Most tests read the client's bytes
 * to the end and compare them whole. They then wait for the connections to leave the server before
 * checking which exceptions were raised. Forwarding, error answers, head limits, CONNECT tunnels,
 * TLS clients, stops and resets are covered in the full-document and streaming transfer modes,
 * with curl as an outside client at the end.
 */
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/tcp.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/TLS.h"
#include "proxy/IdHTTPProxyServerFix.h"
#include "proxy/URI.h"
#include "support/Command.h"
#include "support/Origin.h"
#include "support/RelayThrough.h"
#include "support/TestCertificate.h"

namespace {

using namespace std::string_literals;
using fixtures::AnswerHttp;
using fixtures::Origin;
using fixtures::OriginOptions;
using fixtures::Peer;
using fixtures::Socket;

// Searching again from just past the inserted text keeps a replacement that contains from from
// being replaced again. Every "{o}" in a request becomes the origin's port number.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A proxy on an ephemeral loopback port that records its events.
class HTTPProxyTest : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port, and Start reads the chosen one back from the
    // binding.
    void SetUp() override {
        proxy_.Bindings.push_back({"127.0.0.1", 0, TIdIPVersion::Id_IPv4});
        // Every command is logged before the proxy acts on it. With refuse_ set, the handler
        // answers 407 and disconnects, so the proxy makes no outbound connection.
        proxy_.OnHTTPBeforeCommand = [this](TIdHTTPProxyServerContext& context) {
            events_.Add("command " + context.Command() + " " + context.Target() + " " +
                        context.Document());
            if (refuse_) {
                context.Connection().WriteLn("HTTP/1.0 407 Proxy Authentication Required");
                context.Connection().Disconnect();
            }
        };
        // The tests read this total through WaitForInData and expect it to match the bytes that
        // reach the client from origins and targets, headers the proxy adds included.
        proxy_.OnInDataCount = [this](int32_t size) { inData_ += size; };
        proxy_.OnDisconnect = [this](TIdServerContext&) { events_.Add("disconnect"); };
        // ExceptionClassName puts the class first, so the expected texts read like
        // "EIdSocketError: ...".
        proxy_.OnException = [this](TIdServerContext&, const std::exception& e) {
            events_.Add("exception " + std::string(ExceptionClassName(e)) + ": " + e.what());
        };
    }
    // Stopping here also ends any connection that a failed test left open.
    void TearDown() override { proxy_.SetActive(false); }

    // The mode is taken at activation, so a test that switches modes stops the proxy first.
    uint16_t Start(TIdHTTPProxyTransferMode mode = tmFullDocument) {
        proxy_.DefaultTransferMode = mode;
        proxy_.SetActive(true);
        return proxy_.Bindings[0].Port;
    }
    // The exception events once `n` connections have ended and left the server (which
    // is after their exception event).
    std::vector<std::string> ErrorsAfter(size_t n) {
        EXPECT_TRUE(events_.WaitForCount(n, "disconnect"));
        EXPECT_TRUE(fixtures::WaitFor([&] { return proxy_.ContextCount() == 0; }));
        return events_.Starting("exception ");
    }
    bool WaitForInData(int64_t n) {
        return fixtures::WaitFor([&] { return inData_ == n; });
    }
    std::vector<std::string> Commands() { return events_.Starting("command "); }

    TIdHTTPProxyServer proxy_;
    std::atomic<bool> refuse_{false};
    fixtures::EventLog events_;  // commands, disconnects and exceptions
    std::atomic<int64_t> inData_{0};
};

// This answer carries a length, so the proxy can pass it on and still keep the client's connection
// open.
const std::string kOk = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi";

// Each case gives the client's request, the exact bytes the origin must receive, and whether the
// client's connection stays open afterwards.
struct ForwardCase {
    const char* name;
    std::string request;  // "{o}" stands for the origin's port
    std::string originGets;
    bool keptOpen;
};

const ForwardCase kForwardCases[] = {
    {.name = "Http11KeepsOpen",
     .request = "GET http://127.0.0.1:{o}/a?x=1#top HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n",
     .originGets = "GET /a?x=1 HTTP/1.0\r\nHost: h\r\nAccept: */*\r\nConnection: close\r\n\r\n",
     .keptOpen = true},
    {.name = "Http10Closes",
     .request = "GET http://127.0.0.1:{o} HTTP/1.0\r\n\r\n",
     .originGets = "GET / HTTP/1.0\r\nConnection: close\r\n\r\n",
     .keptOpen = false},
    {.name = "Http10KeepAliveKeepsOpenAndConnectionIsReplacedInPlace",
     .request =
         "GET http://127.0.0.1:{o}/p/doc.html HTTP/1.0\r\nconnection: Keep-Alive\r\nX: 1\r\n\r\n",
     .originGets = "GET /p/doc.html HTTP/1.0\r\nConnection: close\r\nX: 1\r\n\r\n",
     .keptOpen = true},
    {.name = "ProxyConnectionCloseWins",
     .request = "GET http://127.0.0.1:{o}/ HTTP/1.1\r\nProxy-Connection: close\r\nConnection: "
                "keep-alive\r\n\r\n",
     .originGets = "GET / HTTP/1.0\r\nProxy-Connection: close\r\nConnection: close\r\n\r\n",
     .keptOpen = false},
    {.name = "ProxyConnectionKeepAliveNeedsNoVersion",
     .request = "GET http://127.0.0.1:{o}/\r\nProxy-Connection: Keep-Alive\r\n\r\n",
     .originGets = "GET / HTTP/1.0\r\nProxy-Connection: Keep-Alive\r\nConnection: close\r\n\r\n",
     .keptOpen = true},
    {.name = "Http11ConnectionCloseCloses",
     .request = "GET http://127.0.0.1:{o}/ HTTP/1.1\r\nConnection: close\r\n\r\n",
     .originGets = "GET / HTTP/1.0\r\nConnection: close\r\n\r\n",
     .keptOpen = false},
    {.name = "LowerCaseMethodIsForwardedUpperCase",
     .request = "get HTTP://127.0.0.1:{o}/x HTTP/2.0\r\n\r\n",
     .originGets = "GET /x HTTP/1.0\r\nConnection: close\r\n\r\n",
     .keptOpen = true},
    {.name = "ProxyAuthorizationStaysHere",
     .request =
         "GET http://127.0.0.1:{o}/ HTTP/1.1\r\nProxy-Authorization: Basic dTpw\r\nHost: h\r\n\r\n",
     .originGets = "GET / HTTP/1.0\r\nHost: h\r\nConnection: close\r\n\r\n",
     .keptOpen = true},
    {.name = "EightBitHeaderBytesBecomeQuestionMarks",
     .request = "GET http://127.0.0.1:{o}/ HTTP/1.1\r\nX-Name: caf\xC3\xA9\r\n\r\n",
     .originGets = "GET / HTTP/1.0\r\nX-Name: caf??\r\nConnection: close\r\n\r\n",
     .keptOpen = true},
    {.name = "PostBodyIsForwarded",
     .request =
         "POST http://127.0.0.1:{o}/form HTTP/1.1\r\nContent-Length: 7\r\n\r\na=\x01\xFF\x00z\n"s,
     .originGets =
         "POST /form HTTP/1.0\r\nContent-Length: 7\r\nConnection: close\r\n\r\na=\x01\xFF\x00z\n"s,
     .keptOpen = true},
    // An origin that ends lines at a bare CR too would see a Transfer-Encoding line here.
    {.name = "BareCRIsABlank",
     .request = "POST http://127.0.0.1:{o}/ HTTP/1.1\r\nX: a\rTransfer-Encoding: "
                "chunked\r\nContent-Length: 3\r\n\r\nabc",
     .originGets = "POST / HTTP/1.0\r\nX: a Transfer-Encoding: chunked\r\nContent-Length: "
                   "3\r\nConnection: close\r\n\r\nabc",
     .keptOpen = true},
    {.name = "EqualRepeatedLengthsStayValid",
     .request = "POST http://127.0.0.1:{o}/ HTTP/1.1\r\nContent-Length: 3\r\ncontent-length:  "
                "3\r\n\r\nabc",
     .originGets = "POST / HTTP/1.0\r\nContent-Length: 3\r\ncontent-length:  3\r\nConnection: "
                   "close\r\n\r\nabc",
     .keptOpen = true},
};

class ForwardTest : public HTTPProxyTest,
                    public ::testing::WithParamInterface<TIdHTTPProxyTransferMode> {};

// Each case gets a new origin and client. The proxy adds a Proxy-Connection line with its decision
// to the origin's answer.
TEST_P(ForwardTest, ForwardsAsHttp10AndDecidesKeepAlive) {
    const uint16_t port = Start(GetParam());
    int64_t counted = 0;
    for (const ForwardCase& c : kForwardCases) {
        SCOPED_TRACE(c.name);
        Origin origin(AnswerHttp(kOk));
        const std::string o = std::to_string(origin.Port());
        Socket client = Socket::Connect(port);
        client.Send(replaceAll(c.request, "{o}", o));

        const std::string answer = std::string("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n") +
                                   "Proxy-Connection: " + (c.keptOpen ? "keep-alive" : "close") +
                                   "\r\n\r\nhi";
        EXPECT_EQ(client.ReadExactly(answer.size()), answer);
        ASSERT_TRUE(origin.WaitForRequests(1));
        EXPECT_EQ(origin.Requests()[0], c.originGets);
        counted += static_cast<int64_t>(answer.size());
        // The count grows by the answer's size, the added header included.
        EXPECT_TRUE(WaitForInData(counted)) << inData_;

        if (c.keptOpen) {
            // A plain HTTP/1.0 request asks for no keep-alive, so this answer says close and the
            // proxy ends the connection.
            client.Send("GET http://127.0.0.1:" + o + "/again HTTP/1.0\r\n\r\n");
            EXPECT_EQ(client.ReadToEnd(),
                      "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nProxy-Connection: close\r\n\r\nhi");
            // Each forwarded request opened a connection of its own to the origin.
            EXPECT_EQ(origin.Accepted(), 2);
            // The second answer differs only in "close" (5 bytes) for "keep-alive" (10 bytes), so
            // it is 5 bytes shorter than answer.
            counted += static_cast<int64_t>(answer.size()) + 5 - 10;
        } else {
            EXPECT_TRUE(client.PeerClosed());
        }
        EXPECT_TRUE(WaitForInData(counted)) << inData_;
    }
    // Every case has disconnected by now, and no case in either mode may have raised an exception.
    EXPECT_TRUE(ErrorsAfter(std::size(kForwardCases)).empty());
}

// Names the instances after their mode instead of a number.
INSTANTIATE_TEST_SUITE_P(Modes, ForwardTest, ::testing::Values(tmFullDocument, tmStreaming),
                         [](const auto& info) {
                             return info.param == tmFullDocument ? "FullDocument" : "Streaming";
                         });

struct ErrorCase {
    const char* name;
    std::string request;
    std::string originResponse;
    std::string clientGets;
    std::string error;  // empty: a quiet end
    int originAccepts;  // -1: not checked
};

// An answer of 400 or 502 closes the client even when it asked to keep the connection:
// the answer has no length, so the client would wait for its end.
TEST_F(HTTPProxyTest, ErrorsEndTheConnectionAsTheProtocolSays) {
    const uint16_t port = Start();
    // Nothing listens on this port, so a connection to it is refused with error 111.
    const std::string dead = std::to_string(fixtures::UnusedPort());
    // Requests the proxy cannot parse end with an exception and no answer. Framing it cannot trust
    // gets a short answer with no length and no exception: 400 for a bad request head, 411 for
    // Transfer-Encoding, and 502 for a bad origin answer.
    const ErrorCase cases[] = {
        {"BarePath", "GET /index.html HTTP/1.1\r\nHost: h\r\n\r\n", kOk, "",
         "EIdException: Unknown Protocol", 0},
        {"OtherScheme", "GET ftp://127.0.0.1:{o}/ HTTP/1.1\r\n\r\n", kOk, "",
         "EIdException: Unknown Protocol", 0},
        {"NoTarget", "GET\r\n", kOk, "", "EListError: List index out of bounds (0)", 0},
        {"NoVersion", "GET http://127.0.0.1:{o}/\r\n\r\n", kOk, "",
         "EListError: List index out of bounds (1)", 0},
        {"RequestLengthNotANumber",
         "POST http://127.0.0.1:{o}/ HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", kOk,
         "HTTP/1.0 400 Bad Request\r\n\r\n", "", -1},
        {"RequestLengthNegative",
         "POST http://127.0.0.1:{o}/ HTTP/1.1\r\nContent-Length: -1\r\n\r\n", kOk,
         "HTTP/1.0 400 Bad Request\r\n\r\n", "", -1},
        // Two lengths let the proxy and the origin disagree on where the body ends.
        {"RequestLengthsDiffer",
         "POST http://127.0.0.1:{o}/ HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 50\r\n\r\n"
         "helloGET http://127.0.0.1:{o}/smuggled HTTP/1.0\r\n\r\n",
         kOk, "HTTP/1.0 400 Bad Request\r\n\r\n", "", -1},
        {"ResponseLengthsDiffer", "GET http://127.0.0.1:{o}/ HTTP/1.1\r\n\r\n",
         "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\nhello",
         "HTTP/1.0 502 Bad Gateway\r\n\r\n", "", 1},
        // A body framed by Transfer-Encoding cannot go on as HTTP/1.0, and read as lines it
        // would run as requests the client never framed as such.
        {"ChunkedRequest",
         "POST http://127.0.0.1:{o}/c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n",
         kOk, "HTTP/1.0 411 Length Required\r\n\r\n", "", -1},
        {"ChunkedRequestHidingAnother",
         "POST http://127.0.0.1:{o}/c HTTP/1.1\r\nContent-Length: 0\r\ntransfer-encoding: "
         "chunked\r\n\r\n"
         "0\r\n\r\nGET http://127.0.0.1:{o}/smuggled HTTP/1.0\r\n\r\n",
         kOk, "HTTP/1.0 411 Length Required\r\n\r\n", "", -1},
        // An origin that drops a line it cannot read as a header would take the body for
        // the next request.
        {"BlankBeforeTheColon",
         "POST http://127.0.0.1:{o}/ HTTP/1.1\r\nContent-Length : 5\r\n\r\nhello", kOk,
         "HTTP/1.0 400 Bad Request\r\n\r\n", "", 0},
        {"TabBeforeTheColon",
         "POST http://127.0.0.1:{o}/ HTTP/1.1\r\nContent-Length\t: 5\r\n\r\nhello", kOk,
         "HTTP/1.0 400 Bad Request\r\n\r\n", "", 0},
        // Another reader takes a line that begins with a blank for a part of the one before.
        {"FoldedLine",
         "POST http://127.0.0.1:{o}/ HTTP/1.1\r\nX: a\r\n Content-Length: 5\r\n\r\nhello", kOk,
         "HTTP/1.0 400 Bad Request\r\n\r\n", "", 0},
        // The system would read the name only up to the NUL.
        {"NulInTheHost", "GET http://127.0.0.1\0.evil:{o}/ HTTP/1.1\r\n\r\n"s, kOk, "",
         "EIdResolveError: Could not resolve host \"127.0.0.1\\0.evil\": "s +
             gai_strerror(EAI_NONAME),
         0},
        {"ResponseLengthNegative", "GET http://127.0.0.1:{o}/ HTTP/1.1\r\n\r\n",
         "HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\nhello", "HTTP/1.0 502 Bad Gateway\r\n\r\n",
         "", 1},
        {"OriginDown", "GET http://127.0.0.1:" + dead + "/ HTTP/1.1\r\n\r\n", kOk, "",
         "EIdSocketError: Socket Error # 111\nConnection refused", 0},
        {"OriginClosesMidBody", "GET http://127.0.0.1:{o}/ HTTP/1.1\r\n\r\n",
         "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nhalf", "",
         "EIdConnClosedGracefully: Connection Closed Gracefully.", 1},
        {"LineTooLong", "GET http://h/" + std::string(16384, 'a') + " HTTP/1.1\r\n", kOk, "",
         "EIdReadLineMaxLineLengthExceeded: Max line length exceeded.", 0},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        Origin origin(AnswerHttp(c.originResponse));
        {
            // The client is closed when this block ends, before the test waits for the
            // connection's disconnect.
            Socket client = Socket::Connect(port);
            client.Send(replaceAll(c.request, "{o}", std::to_string(origin.Port())));
            EXPECT_EQ(client.ReadToEnd(), c.clientGets);
        }
        // Each case makes one connection, so one disconnect event is enough.
        const std::vector<std::string> errors = ErrorsAfter(1);
        if (c.error.empty()) {
            EXPECT_TRUE(errors.empty());
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0], c.error);
        }
        if (c.originAccepts >= 0) {
            EXPECT_EQ(origin.Accepted(), c.originAccepts);
        }
        // Where no accept was expected, or the count was not checked, the origin must not have
        // received any request bytes.
        EXPECT_TRUE(origin.Requests().empty() || c.originAccepts > 0);
        // Clearing the log lets the next case count its disconnect from one again.
        events_.Clear();
    }
}

TEST_F(HTTPProxyTest, UnknownMethodLinesAreAnsweredOneByOneAndTheConnectionStays) {
    Origin origin(AnswerHttp(kOk));
    Socket client = Socket::Connect(Start());
    // PUT is no method the proxy forwards. Each line of the request, except the empty one, comes
    // back with "400 " in front.
    client.Send("PUT http://h/x HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(client.ReadUntil("Host: h\r\n"), "400 PUT http://h/x HTTP/1.1\r\n400 Host: h\r\n");
    // The same connection then forwards a GET as usual.
    client.Send("GET http://127.0.0.1:" + std::to_string(origin.Port()) + "/ HTTP/1.0\r\n\r\n");
    EXPECT_EQ(client.ReadToEnd(),
              "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nProxy-Connection: close\r\n\r\nhi");
}

TEST_F(HTTPProxyTest, BracketedIPv6OriginIsReached) {
    std::unique_ptr<Origin> origin;
    try {
        // Binding the origin to ::1 throws where the host has no IPv6 loopback, and the test is
        // then skipped.
        origin = std::make_unique<Origin>(AnswerHttp(kOk), OriginOptions{.ip = "::1"});
    } catch (const std::runtime_error&) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    Socket client = Socket::Connect(Start());
    // The host is written in brackets, which the proxy must remove before it connects.
    client.Send("GET http://[::1]:" + std::to_string(origin->Port()) + "/six HTTP/1.0\r\n\r\n");
    EXPECT_EQ(client.ReadToEnd(),
              "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nProxy-Connection: close\r\n\r\nhi");
}

TEST_F(HTTPProxyTest, PostWithoutLengthLeavesItsBodyAsTheNextLines) {
    Origin origin(AnswerHttp(kOk));
    Socket client = Socket::Connect(Start());
    // With no Content-Length, the proxy forwards only the head. The body line stays in the
    // client's stream and is read as the next request, which is answered with 400.
    client.Send("POST http://127.0.0.1:" + std::to_string(origin.Port()) +
                "/ HTTP/1.1\r\nHost: h\r\n\r\nname=value\r\n");
    EXPECT_EQ(client.ReadUntil("hi"),
              "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nProxy-Connection: keep-alive\r\n\r\nhi");
    EXPECT_EQ(client.ReadUntil("\r\n"), "400 name=value\r\n");
    ASSERT_TRUE(origin.WaitForRequests(1));
    EXPECT_EQ(origin.Requests()[0], "POST / HTTP/1.0\r\nHost: h\r\nConnection: close\r\n\r\n");
}

TEST_F(HTTPProxyTest, BodilessResponsesDoNotWaitForTheirLength) {
    struct Case {
        const char* method;
        std::string response;
    } cases[] = {
        {"HEAD", "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n"},
        {"GET", "HTTP/1.0 204 No Content\r\nContent-Length: 5\r\n\r\n"},
        {"GET", "HTTP/1.0 304 Not Modified\r\nContent-Length: 5\r\n\r\n"},
        {"GET", "HTTP/1.0 304 Not Modified\r\n\r\n"},
    };
    // A HEAD request, or a 204 or 304 answer, carries no body whatever Content-Length says. The
    // proxy must forward the head at once and end the origin connection without waiting for body
    // bytes.
    const uint16_t port = Start(tmStreaming);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.response);
        fixtures::Latch closedByProxy;
        Origin origin([&](Peer& peer) {
            peer.ReadRequest();
            peer.Send(c.response);
            // The origin sends no body and waits; the latch opens only if the proxy closes the
            // connection.
            if (peer.PeerClosed()) closedByProxy.Open();
        });
        Socket client = Socket::Connect(port);
        const std::string request = std::string(c.method) +
                                    " http://127.0.0.1:" + std::to_string(origin.Port()) +
                                    "/ HTTP/1.1\r\n\r\n";
        client.Send(request);
        // The proxy puts its Proxy-Connection line before the head's final empty line.
        const std::string forwarded =
            c.response.substr(0, c.response.size() - 2) + "Proxy-Connection: keep-alive\r\n\r\n";
        EXPECT_EQ(client.ReadExactly(forwarded.size()), forwarded);
        EXPECT_TRUE(closedByProxy.Wait());
        client.Send(request);  // still open for the next request
        EXPECT_EQ(client.ReadExactly(forwarded.size()), forwarded);
    }
}

// Bodies much larger than one buffer, in both directions and both modes; a response
// without a length ends with the origin's close, so the client must be closed too.
TEST_F(HTTPProxyTest, LargeBodiesPassWholeAndAnOpenLengthClosesTheClient) {
    // Each byte depends on its offset and on its 4096-byte block, so a chunk that is lost,
    // repeated or shifted breaks the comparison.
    std::string body(3 << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
    std::atomic<int> documents{0};
    // In full-document mode each whole body reaches OnHTTPDocument; only bodies of exactly the
    // test's size are counted.
    proxy_.OnHTTPDocument = [&](TIdHTTPProxyServerContext&, std::vector<uint8_t>& stream) {
        if (stream.size() == body.size()) ++documents;
    };
    // The origin's answer has no length, so it ends with the origin's close. The proxy marks it
    // close and must close the client too.
    Origin origin(AnswerHttp("HTTP/1.0 200 OK\r\nServer: t\r\n\r\n" + body));
    const std::string expected =
        "HTTP/1.0 200 OK\r\nServer: t\r\nProxy-Connection: close\r\n\r\n" + body;
    for (auto mode : {tmFullDocument, tmStreaming}) {
        SCOPED_TRACE(mode);
        // The transfer mode is taken only at activation, so the proxy is restarted for each mode.
        proxy_.SetActive(false);
        const uint16_t port = Start(mode);
        Socket client = Socket::Connect(port);
        client.Send("POST http://127.0.0.1:" + std::to_string(origin.Port()) +
                    "/up HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
        client.Send(body);
        const std::string got = client.ReadToEnd();
        EXPECT_EQ(got.size(), expected.size());
        // Compared with == so that a failure does not print megabytes of data.
        EXPECT_TRUE(got == expected);
    }
    ASSERT_TRUE(origin.WaitForRequests(2));
    const std::string head = "POST /up HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n";
    for (const std::string& request : origin.Requests()) EXPECT_TRUE(request == head + body);
    EXPECT_EQ(documents, 2);  // full mode: the request's and the response's bodies
}

// Carries a TLS client's bytes to the proxy one byte per segment, so the proxy sees every
// record arrive in pieces; the answers come back as they are.
class Dribble {
public:
    // The proxy connection opens first. The socket pair then joins the TLS client's end to two
    // copying threads.
    explicit Dribble(uint16_t proxyPort) : proxy_(Socket::Connect(proxyPort)) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_) != 0)
            throw std::runtime_error("socketpair");
        // With Nagle's delay off, each one-byte send leaves as its own segment.
        const int one = 1;
        ::setsockopt(proxy_.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The client's bytes go to the proxy one at a time. When the client's end closes, the
        // proxy's side is shut for writing so the proxy sees the end.
        up_ = std::thread([this] {
            char buf[4096];
            for (ssize_t n; (n = ::recv(pair_[1], buf, sizeof buf, 0)) > 0;)
                for (ssize_t i = 0; i < n; ++i)
                    if (::send(proxy_.fd(), buf + i, 1, MSG_NOSIGNAL) != 1) return;
            ::shutdown(proxy_.fd(), SHUT_WR);
        });
        // Answers go back in whole reads. When the proxy closes, the client's end is shut both
        // ways.
        down_ = std::thread([this] {
            char buf[4096];
            for (ssize_t n; (n = ::recv(proxy_.fd(), buf, sizeof buf, 0)) > 0;)
                if (::send(pair_[1], buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
            ::shutdown(pair_[1], SHUT_RDWR);
        });
    }
    // Shutting both sockets wakes the two threads out of recv, so the joins return. Only pair_[1]
    // is closed here, since the client's transport owns pair_[0].
    ~Dribble() {
        ::shutdown(pair_[1], SHUT_RDWR);
        ::shutdown(proxy_.fd(), SHUT_RDWR);
        up_.join();
        down_.join();
        ::close(pair_[1]);
    }
    // The client's end; the caller's transport takes it over.
    int ClientFd() const { return pair_[0]; }

private:
    Socket proxy_;
    int pair_[2];
    std::thread up_, down_;
};

// A request body from a TLS client arrives in records that may come in pieces; a piece
// that completes no record is no end of the body.
TEST_F(HTTPProxyTest, TlsClientsBodyArrivingInPiecesIsForwardedWhole) {
    // The proxy's listening side speaks TLS 1.2 with the test's certificate and key.
    const TestCertificates certificates;
    TTaurusTLSServerIOHandler tls;
    tls.SetUp(TTaurusTLSVersion::TLSv1_2, certificates.Certificate("proxy.crt"),
              certificates.KeyFile());
    proxy_.IOHandler = &tls;
    // With pass-through off, each accepted connection starts with a TLS handshake instead of plain
    // bytes.
    proxy_.OnContextCreated = [](TIdServerContext& context) {
        dynamic_cast<TTaurusTLSIOHandlerSocket&>(context.Connection().IOHandler())
            .SetPassThrough(false);
    };
    TTaurusTLSClientSettings settings;
    settings.SetUp(TTaurusTLSVersion::TLSv1_2);
    Origin origin(AnswerHttp(kOk));
    const std::string body(3000, 'b');
    for (auto mode : {tmFullDocument, tmStreaming}) {
        SCOPED_TRACE(mode);
        proxy_.SetActive(false);
        // Each mode gets a fresh proxy and a fresh dribble, so its records again arrive byte by
        // byte.
        Dribble dribble(Start(mode));
        TIdTCPConnection client(
            std::make_unique<TTaurusTLSIOHandlerSocket>(dribble.ClientFd(), settings));
        // The handshake also crosses the dribble one byte per segment.
        static_cast<TTaurusTLSIOHandlerSocket&>(client.IOHandler()).StartClient();
        client.Write(std::string_view("POST http://127.0.0.1:" + std::to_string(origin.Port()) +
                                      "/ HTTP/1.0\r\nContent-Length: 3000\r\n\r\n"));
        client.Write(std::string_view(body));  // a record of its own
        std::string status;
        // Reading goes on until the proxy closes. If this throws, status stays empty and the check
        // below fails.
        try {
            status = client.ReadLn();
            // The rest too: a client gone early would fail the proxy's last writes.
            while (client.CheckForDataOnSource(-1)) client.Consume(client.InputBufferSize());
        } catch (const EIdException&) {
            // The proxy gave up; its exception event tells why.
        }
        EXPECT_EQ(status, "HTTP/1.0 200 OK");
    }
    // In both modes the origin must have received the request with its full 3000-byte body.
    ASSERT_TRUE(origin.WaitForRequests(2));
    for (const std::string& request : origin.Requests())
        EXPECT_TRUE(request.ends_with("\r\n\r\n" + body)) << request.substr(0, 200);
    EXPECT_TRUE(ErrorsAfter(2).empty());
    proxy_.SetActive(false);  // before the TLS handler goes
}

// A head of exactly `size` bytes: the first line, filler header lines, the empty line.
std::string headOfSize(const std::string& first, size_t size) {
    std::string head = first + "\r\n";
    // Each filler line costs 12 bytes besides its f's, so a line of n bytes holds n - 12 of them.
    constexpr size_t kLineCost = std::string_view("X-Filler: \r\n").size();
    // The 2 bytes held back are for the final empty line.
    for (size_t room = size - 2 - head.size(); room > 0;) {
        size_t n = std::min<size_t>(room, 16000);
        // A remainder smaller than one line's cost could not be written, so this line is shortened
        // to leave room. With room 16005, this line takes 15988 bytes and the last one 17.
        if (room != n && room - n < kLineCost) n -= kLineCost;
        head += "X-Filler: " + std::string(n - kLineCost, 'f') + "\r\n";
        room -= n;
    }
    return head + "\r\n";
}

// Each line has its own bound; the head as a whole has one too, in both directions.
TEST_F(HTTPProxyTest, HeadsOver64KiBAreRefused) {
    constexpr size_t kMax = 64 * 1024;
    const uint16_t port = Start(tmStreaming);
    for (const size_t size : {kMax, kMax + 1}) {
        SCOPED_TRACE(size);
        // Exactly 64 KiB fits; one byte more must be refused.
        const bool fits = size == kMax;
        Origin origin(AnswerHttp(kOk));
        const std::string request = headOfSize(
            "GET http://127.0.0.1:" + std::to_string(origin.Port()) + "/ HTTP/1.0", size);
        Socket client = Socket::Connect(port);
        client.Send(request);
        // An oversized request head gets 400, and the origin is never contacted.
        EXPECT_EQ(client.ReadToEnd(),
                  fits ? "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nProxy-Connection: close\r\n\r\nhi"
                       : "HTTP/1.0 400 Bad Request\r\n\r\n");
        EXPECT_EQ(origin.Accepted(), fits ? 1 : 0);

        // The same bound holds for the origin's answer, which is refused with 502 when it is too
        // large.
        const std::string response = headOfSize("HTTP/1.0 200 OK\r\nContent-Length: 2", size);
        Origin big(AnswerHttp(response + "hi"));
        Socket other = Socket::Connect(port);
        other.Send("GET http://127.0.0.1:" + std::to_string(big.Port()) + "/ HTTP/1.0\r\n\r\n");
        EXPECT_EQ(other.ReadToEnd(), fits ? response.substr(0, response.size() - 2) +
                                                "Proxy-Connection: close\r\n\r\nhi"
                                          : "HTTP/1.0 502 Bad Gateway\r\n\r\n");
        // Each round makes two connections, and refusing a head raises no exception.
        EXPECT_TRUE(ErrorsAfter(2).empty());
        events_.Clear();
    }
}

// The client reads the response's lines as the proxy read them.
TEST_F(HTTPProxyTest, ResponseNamesLoseTheirBlanksAndBareCRsBecomeBlanks) {
    // The blanks before a name's colon and at the start of a line are dropped, and the bare CR
    // becomes a blank. So "Content-Length: 9" stays part of the X line, and the body length stays
    // 2.
    Origin origin(
        AnswerHttp("HTTP/1.0 200 OK\r\nContent-Length : 2\r\n X-Folded\t: y\r\nX: "
                   "a\rContent-Length: 9\r\n\r\nhi"));
    Socket client = Socket::Connect(Start());
    client.Send("GET http://127.0.0.1:" + std::to_string(origin.Port()) + "/ HTTP/1.0\r\n\r\n");
    EXPECT_EQ(client.ReadToEnd(),
              "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nX-Folded: y\r\nX: a Content-Length: 9\r\n"
              "Proxy-Connection: close\r\n\r\nhi");
}

// A tunnel target's script: reports the first seven bytes it got, then echoes.
void ReportThenEcho(Peer& peer) {
    // Seven bytes is exactly the early data these tests send after the CONNECT head.
    peer.Send("got:" + peer.ReadExactly(7));
    Origin::Echo(peer);
}

TEST_F(HTTPProxyTest, ConnectTunnelsBothWaysAndSendsEarlyBytesAtOnce) {
    Origin target(ReportThenEcho);
    const uint16_t port = Start();
    Socket client = Socket::Connect(port);
    // The first TLS bytes come in the same segment as the request.
    client.Send("CONNECT 127.0.0.1:" + std::to_string(target.Port()) +
                " HTTP/1.1\r\nHost: x\r\nProxy-Authorization: Basic dTpw\r\n\r\n\x16\x03hello");
    const std::string answer =
        "HTTP/1.0 200 Connection established\r\nProxy-Agent: Quorvane/0.0.5.0\r\n\r\n";
    // 11 is "got:" plus the seven early bytes. It shows that bytes arriving in the request's own
    // segment still reached the target.
    EXPECT_EQ(client.ReadExactly(answer.size() + 11), answer + "got:\x16\x03hello");

    // A 1 MiB pattern goes through the tunnel, and the echo brings it back.
    const std::string blob = fixtures::Pattern(1 << 20);
    client.Send(blob);
    EXPECT_TRUE(client.ReadExactly(blob.size()) == blob);
    // The counted bytes are those the target sent back: the 11 report bytes and the echoed blob.
    EXPECT_TRUE(WaitForInData(static_cast<int64_t>(11 + blob.size())));

    // Closing the client ends the tunnel, which the proxy reports as one graceful-close exception.
    client.Close();
    EXPECT_EQ(ErrorsAfter(1),
              std::vector<std::string>{"EIdConnClosedGracefully: Connection Closed Gracefully."});
    // A CONNECT target is logged as the command's target, with an empty document.
    EXPECT_EQ(Commands(),
              std::vector<std::string>{"CONNECT 127.0.0.1:" + std::to_string(target.Port()) + " "});
}

// The full-duplex echo through a CONNECT tunnel.
TEST_F(HTTPProxyTest, ConnectTunnelRelaysFullDuplexToAnEchoTarget) {
    const uint16_t port = Start();
    // Eight blocks of 8 MiB go out and come back while both directions run at once.
    const fixtures::DuplexEcho echo{.block = 8 << 20, .blocks = 8};
    const auto tunnel = [&](uint16_t target) {
        Socket client = Socket::Connect(port);
        client.Send("CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\n\r\n");
        client.ReadUntil("\r\n\r\n");
        return client;
    };
    // RelayThrough opens tunnels through this lambda and returns how many blocks came back whole.
    EXPECT_EQ(fixtures::RelayThrough(tunnel, echo), echo.blocks);
    EXPECT_TRUE(WaitForInData(static_cast<int64_t>(echo.Bytes()))) << inData_;
}

// What the target sent before it closed still reaches the client, also when the client
// takes it more slowly than the target sent it.
TEST_F(HTTPProxyTest, ConnectTargetEndingClosesTheClient) {
    // The 8 MiB case outgrows the socket buffers, so the proxy must keep forwarding after the
    // target has closed.
    std::string large(8 << 20, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 13 + i / 1021);
    const uint16_t port = Start();
    size_t n = 0;
    for (const std::string& last : {std::string("bye"), large}) {
        SCOPED_TRACE(last.size());
        Origin target([&](Peer& peer) {
            peer.Send(last);
            peer.ShutdownWrite();
        });
        Socket client = Socket::Connect(port);
        client.Send("CONNECT 127.0.0.1:" + std::to_string(target.Port()) + " HTTP/1.1\r\n\r\n");
        // == again keeps a failure from printing 8 MiB.
        EXPECT_TRUE(client.ReadToEnd() ==
                    "HTTP/1.0 200 Connection established\r\nProxy-Agent: Quorvane/0.0.5.0\r\n\r\n" +
                        last);
        client.ShutdownWrite();  // the tunnel ends once both sides have ended
        const std::string closed = "EIdConnClosedGracefully: Connection Closed Gracefully.";
        ++n;
        // Each round adds one connection, and every connection so far ended with the same
        // graceful-close exception.
        EXPECT_EQ(ErrorsAfter(n), std::vector<std::string>(n, closed));
    }
}

// Port 443 needs the privilege to bind it and a free port; otherwise these are skipped.
TEST_F(HTTPProxyTest, DefaultPortsAre443ForConnectAndHttps) {
    std::unique_ptr<Origin> secure;
    try {
        secure = std::make_unique<Origin>(AnswerHttp(kOk), OriginOptions{.port = 443});
    } catch (const std::runtime_error&) {
        GTEST_SKIP() << "127.0.0.1:443 cannot be bound here";
    }
    const uint16_t port = Start();
    // No port, an empty port, the service name https and the out-of-range 70000 must all reach
    // port 443.
    const char* targets[] = {"127.0.0.1", "127.0.0.1:", "127.0.0.1:https", "127.0.0.1:70000"};
    size_t served = 0;
    for (const char* target : targets) {
        SCOPED_TRACE(target);
        Socket client = Socket::Connect(port);
        // The GET after the CONNECT head goes through the new tunnel to the origin on 443.
        client.Send(std::string("CONNECT ") + target + " HTTP/1.1\r\n\r\nGET / HTTP/1.0\r\n\r\n");
        EXPECT_EQ(
            client.ReadUntil("hi"),
            "HTTP/1.0 200 Connection established\r\nProxy-Agent: Quorvane/0.0.5.0\r\n\r\n" + kOk);
        EXPECT_TRUE(secure->WaitForRequests(++served));
    }
    Socket client = Socket::Connect(port);
    // An HTTPS URL without a port also goes to 443 and is forwarded there as a plain HTTP/1.0
    // request.
    client.Send("GET HTTPS://127.0.0.1/s HTTP/1.0\r\n\r\n");
    EXPECT_EQ(client.ReadToEnd(),
              "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nProxy-Connection: close\r\n\r\nhi");
    ASSERT_TRUE(secure->WaitForRequests(++served));
    EXPECT_EQ(secure->Requests().back(), "GET /s HTTP/1.0\r\nConnection: close\r\n\r\n");
}

TEST_F(HTTPProxyTest, ConnectHostIsCutAtItsFirstColon) {
    Origin target(ReportThenEcho);
    Socket client = Socket::Connect(Start());
    // "x:<port>" after the first colon is no number, so the port is 443, where nothing
    // of this test listens; the target never sees a connection.
    client.Send("CONNECT 127.0.0.1:x:" + std::to_string(target.Port()) + " HTTP/1.1\r\n\r\n");
    const std::string rest = client.ReadToEnd();
    // Whether anything listens on 443 here decides between an established answer and a bare close.
    // Either way, the target is not reached.
    EXPECT_TRUE(rest.empty() || rest.starts_with("HTTP/1.0 200")) << rest;
    EXPECT_EQ(target.Accepted(), 0);
    EXPECT_EQ(Commands(), std::vector<std::string>{
                              "CONNECT 127.0.0.1:x:" + std::to_string(target.Port()) + " "});
}

TEST_F(HTTPProxyTest, ConnectToABracketedIPv6Target) {
    std::unique_ptr<Origin> target;
    try {
        target = std::make_unique<Origin>(ReportThenEcho, OriginOptions{.ip = "::1"});
    } catch (const std::runtime_error&) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    Socket client = Socket::Connect(Start());
    // "six six" is seven bytes, as ReportThenEcho expects.
    client.Send("CONNECT [::1]:" + std::to_string(target->Port()) + " HTTP/1.1\r\n\r\nsix six");
    const std::string answer =
        "HTTP/1.0 200 Connection established\r\nProxy-Agent: Quorvane/0.0.5.0\r\n\r\n";
    EXPECT_EQ(client.ReadExactly(answer.size() + 11), answer + "got:six six");
}

TEST_F(HTTPProxyTest, RequestRefusedBeforeTheCommandMakesNoOutboundConnection) {
    Origin origin(AnswerHttp(kOk));
    Origin target(ReportThenEcho);
    // With refuse_ set, the command handler answers 407 and disconnects.
    refuse_ = true;
    const uint16_t port = Start(tmStreaming);
    const std::string o = std::to_string(origin.Port());
    const std::string requests[] = {
        "GET http://127.0.0.1:" + o + "/ HTTP/1.1\r\n\r\n",
        "POST http://127.0.0.1:" + o + "/ HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody",
        "CONNECT 127.0.0.1:" + std::to_string(target.Port()) + " HTTP/1.1\r\n\r\n\x16\x03\x01",
    };
    size_t n = 0;
    for (const std::string& request : requests) {
        Socket client = Socket::Connect(port);
        client.Send(request);
        // The client gets only the handler's line; the POST body and the CONNECT's early bytes go
        // nowhere.
        EXPECT_EQ(client.ReadToEnd(), "HTTP/1.0 407 Proxy Authentication Required\r\n");
        EXPECT_TRUE(ErrorsAfter(++n).empty());
    }
    // Each command was logged, yet neither the origin nor the target saw a connection.
    EXPECT_EQ(origin.Accepted(), 0);
    EXPECT_EQ(target.Accepted(), 0);
    EXPECT_EQ(Commands().size(), 3u);
}

TEST_F(HTTPProxyTest, ClientOverTheLimitGetsOneLine) {
    // With a limit of one connection, a second client gets a single refusal line and is closed.
    proxy_.MaxConnections = 1;
    const uint16_t port = Start();
    Socket first = Socket::Connect(port);
    first.Send("\r\n");  // an empty line is skipped; the connection stays
    // Connection threads accept side by side: the first must hold its place before the
    // second comes, or the second may take it.
    ASSERT_TRUE(fixtures::WaitFor([&] { return proxy_.ContextCount() == 1; }));
    Socket second = Socket::Connect(port);
    EXPECT_EQ(second.ReadToEnd(), "300 Too many connections. Try again later.\r\n");
}

// A stop must not wait for an origin that never answers.
TEST_F(HTTPProxyTest, StopEndsAConnectionWaitingForTheOrigin) {
    std::atomic<bool> asked{false}, closedByProxy{false};
    // The origin reads the request and never answers. It then waits to see whether the proxy
    // closes its connection first.
    Origin silent([&](Peer& peer) {
        peer.ReadUntil("\r\n\r\n");
        asked = true;
        closedByProxy = peer.PeerClosed();
    });
    Socket client = Socket::Connect(Start());
    client.Send("GET http://127.0.0.1:" + std::to_string(silent.Port()) + "/ HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(fixtures::WaitFor([&] { return asked.load(); }));
    // The stop must close both the client's connection and the one to the origin.
    proxy_.SetActive(false);
    EXPECT_TRUE(client.PeerClosed());
    // Had the stop waited for the origin to give up, the origin would not have seen
    // the proxy close first.
    EXPECT_TRUE(fixtures::WaitFor([&] { return closedByProxy.load(); }));
}

// A body that waits for room on a side that has stopped reading: the sending side's reset
// ends the connection at once, and with it the other side's.
TEST_F(HTTPProxyTest, AResetEndsABodyWaitingForRoom) {
    // With a length of 100000000000 bytes, the body cannot end within the test.
    const std::string kHuge = "Content-Length: 100000000000\r\n\r\n";
    for (const bool clientResets : {true, false}) {
        SCOPED_TRACE(clientResets ? "the client resets" : "the origin resets");
        fixtures::Latch originEnded;
        Origin origin([&](Peer& peer) {
            peer.ReadUntil("\r\n\r\n");
            if (clientResets) {
                // It answers at once, ends its stream and reads no more.
                peer.Send(kOk);
                peer.ShutdownWrite();
                // poll with no events asked still reports a hang-up or an error, which is how the
                // origin sees the proxy end its side.
                pollfd hangUp{peer.fd(), 0, 0};
                if (::poll(&hangUp, 1, static_cast<int>(fixtures::Patience.count())) == 1)
                    originEnded.Open();
            } else {
                peer.Send("HTTP/1.0 200 OK\r\n" + kHuge);
                // Sending until the buffers fill leaves the proxy waiting for room on the side
                // that has stopped reading; the reset then comes from the sending side.
                fixtures::SendUntilFull(peer);
                fixtures::Reset(peer);
            }
        });
        // Each round starts a fresh proxy.
        proxy_.SetActive(false);
        Socket client = Socket::Connect(Start(tmStreaming));
        const std::string target = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/";
        if (clientResets) {
            client.Send("POST " + target + " HTTP/1.1\r\n" + kHuge);
            fixtures::SendUntilFull(client);
            fixtures::Reset(client);
        } else {
            client.Send("GET " + target + " HTTP/1.1\r\n\r\n");  // and reads nothing
        }
        // Only the reset shows as an exception, error 104; ending the other side adds none.
        EXPECT_EQ(ErrorsAfter(1),
                  std::vector<std::string>{
                      "EIdSocketError: Socket Error # 104\nConnection reset by peer"});
        if (clientResets) {
            // Once the client has reset, the proxy must also end the origin's connection.
            EXPECT_TRUE(originEnded.Wait());
        }
        events_.Clear();
    }
}

TEST_F(HTTPProxyTest, StopEndsAPendingConnect) {
    // The test waits until a connect to this listener's port is pending, then stops the proxy
    // during it.
    const fixtures::FullListener full;
    const uint16_t port = full.Port();

    Socket client = Socket::Connect(Start());
    client.Send("CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(events_.WaitForCount(1, "command "));
    // Stopped before the connect begins, the command would end quietly instead.
    ASSERT_TRUE(fixtures::WaitFor([&] { return fixtures::ConnectPendingTo(port); }));
    proxy_.SetActive(false);
    // The client gets nothing, not even an established answer.
    EXPECT_EQ(client.ReadToEnd(), "");
    EXPECT_EQ(ErrorsAfter(1),
              std::vector<std::string>{"EIdConnClosedGracefully: Connection Closed Gracefully."});
}

TEST(HTTPProxy, IsHttp11OrLater) {
    const struct {
        const char* version;
        bool later;
    } cases[] = {
        {.version = "HTTP/1.1", .later = true},  {.version = "HTTP/2.0", .later = true},
        {.version = "HTTP/2", .later = true},    {.version = "HTTP/1.0", .later = false},
        {.version = "HTTP/1", .later = false},   {.version = "HTTP/0.9", .later = false},
        {.version = "HTTP/x.1", .later = false}, {.version = "1.1", .later = false},
        {.version = "HTTP/1.x", .later = false}, {.version = "", .later = false},
    };
    // Only "HTTP/" with a numeric version of 1.1 or above counts; "HTTP/2" needs no minor. A
    // missing prefix or a non-digit fails.
    for (const auto& [version, later] : cases)
        EXPECT_EQ(IsHttp11OrLater(version), later) << version;
}

TEST(HTTPProxy, URIParts) {
    // User and password stay out of Host, and the brackets around ::1 are removed. Path keeps its
    // trailing slash and leaves the file name to Document, while the query and the fragment are
    // split off without their ? and #.
    const TIdURI full("http://user:pw@[::1]:8080/a/b/c.html?q=1&r#frag");
    EXPECT_EQ(full.Protocol, "http");
    EXPECT_EQ(full.Host, "::1");
    EXPECT_EQ(full.Port, "8080");
    EXPECT_EQ(full.Path, "/a/b/");
    EXPECT_EQ(full.Document, "c.html");
    EXPECT_EQ(full.Params, "q=1&r");
    EXPECT_EQ(full.Bookmark, "frag");

    const TIdURI bare("/just/a/path");
    EXPECT_EQ(bare.Protocol, "");
    EXPECT_EQ(bare.Host, "");
    EXPECT_EQ(bare.Path, "/just/a/");

    // A ? right after the host gives an empty path, yet HasParams is set.
    const TIdURI hostOnly("https://example.test?x");
    EXPECT_EQ(hostOnly.Host, "example.test");
    EXPECT_EQ(hostOnly.Path, "");
    EXPECT_TRUE(hostOnly.HasParams);
}

// ---- curl as a real client ----

TEST_F(HTTPProxyTest, CurlThroughTheProxyAndThroughATunnel) {
    if (!fixtures::HasCurl()) GTEST_SKIP() << "curl is not installed";
    std::atomic<int> connections{0};
    // Counts client connections to the proxy.
    proxy_.OnConnect = [&](TIdServerContext&) { ++connections; };
    Origin origin(AnswerHttp("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"));
    const std::string proxy = "http://127.0.0.1:" + std::to_string(Start(tmStreaming));
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.Port());
    // no_proxy is removed from the environment, so curl does not bypass the proxy for 127.0.0.1.
    // -U sends proxy credentials, and -x names the proxy.
    const std::string curl =
        "env -u no_proxy -u NO_PROXY curl -s -S --max-time 10 -U user:secret -x " + proxy + " ";

    // Two URLs on one proxy connection: the first is kept open for the second.
    EXPECT_EQ(fixtures::RunCommand(curl + url + "/one " + url + "/two?x=1 2>&1").output,
              "hellohello");
    // -p makes curl open a CONNECT tunnel, so the origin gets curl's own HTTP/1.1 request
    // unchanged.
    EXPECT_EQ(fixtures::RunCommand(curl + "-p " + url + "/three 2>&1").output, "hello");

    ASSERT_TRUE(origin.WaitForRequests(3));
    const auto requests = origin.Requests();
    EXPECT_TRUE(requests[0].starts_with("GET /one HTTP/1.0\r\n")) << requests[0];
    EXPECT_TRUE(requests[1].starts_with("GET /two?x=1 HTTP/1.0\r\n")) << requests[1];
    EXPECT_TRUE(requests[2].starts_with("GET /three HTTP/1.1\r\n")) << requests[2];
    // The proxy credentials never reach the origin, neither through forwarding nor through the
    // tunnel.
    for (const auto& request : requests)
        EXPECT_EQ(request.find("Proxy-Authorization"), std::string::npos);
    EXPECT_EQ(Commands().size(), 3u);
    // The two URLs of the first run shared one proxy connection, and the tunnel took a second one.
    EXPECT_EQ(connections, 2);
}

}  // namespace
