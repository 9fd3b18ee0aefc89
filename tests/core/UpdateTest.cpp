/*
 * Tests the update check against a local HTTPS server built on the test Origin, whose script
 * decides each reply. The fixture swaps UpdateClock for its own now, so tests move time by hand,
 * and CheckNow makes a check due, starts it with CheckUpdate and waits until updateCheckBusy turns
 * false before the log view is read. Cases cover which version texts are announced, the request's
 * headers, redirects, oversized answers, certificate trust, silent servers, one check at a time
 * off the main thread, and the one-day wait between checks.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/Product.h"
#include "core/Update.h"
#include "support/LogFixture.h"
#include "support/Origin.h"
#include "support/TestCertificate.h"

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

std::string compress(const std::string& data, bool gzip) {
    z_stream z{};
    // Window bits of 31 (15 plus 16) give a gzip wrapper and 15 a zlib wrapper, which serves the
    // deflate encoding; deflateBound sizes the output so one Z_FINISH call ends the stream, and
    // the string is then cut to total_out.
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, gzip ? 31 : 15, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string answer(const std::string& body, const std::string& status = "200 OK",
                   const std::string& encoding = {}) {
    const std::string sent = encoding.empty() ? body : compress(body, encoding == "gzip");
    std::string head =
        "HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nConnection: close\r\n";
    if (!encoding.empty()) head += "Content-Encoding: " + encoding + "\r\n";
    // Content-Length counts the bytes actually sent, which after compression are the compressed
    // ones, not the body's.
    return head + "Content-Length: " + std::to_string(sent.size()) + "\r\n\r\n" + sent;
}

// An HTTPS server on 127.0.0.1 whose certificate names that address. Each request gets
// the reply the script makes of it; an empty reply holds the connection until the client
// goes.
class VersionServer {
public:
    using Script = std::function<std::string(const std::string& request)>;

    explicit VersionServer(Script script) : script_(std::move(script)) {
        certFile_ = certs_.Certificate("server.crt", 0, 30, "IP:127.0.0.1");
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(ctx_, certFile_.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx_, certs_.KeyFile().c_str(), SSL_FILETYPE_PEM);
        origin_ = std::make_unique<fixtures::Origin>([this](fixtures::Peer& peer) { serve(peer); },
                                                     fixtures::OriginOptions{.tls = ctx_});
    }
    // The Origin goes first so no connection can still use the TLS context when it is freed.
    ~VersionServer() {
        origin_.reset();
        SSL_CTX_free(ctx_);
    }

    // The certificate file doubles as the CA file, so the client can verify this server's
    // certificate.
    UpdateQuery Request(const std::string& path = "/version.ver") const {
        return {"https://127.0.0.1:" + std::to_string(origin_->Port()) + path, certFile_, 10000,
                10000, 20000};
    }
    int Connections() const { return origin_->Accepted(); }
    Strings Requests() { return origin_->Requests(); }

private:
    void serve(fixtures::Peer& peer) {
        const std::string reply = script_(peer.ReadRequest());
        if (reply.empty()) {
            // Sending nothing keeps the connection open until the client closes it, which the
            // silent-server and busy tests rely on; otherwise the write side is shut so the client
            // sees the end of the answer.
            peer.HoldUntilClosed();
        } else {
            peer.Send(reply);
            peer.ShutdownWrite();
        }
    }

    TestCertificates certs_;
    std::string certFile_;
    SSL_CTX* ctx_ = nullptr;
    Script script_;
    std::unique_ptr<fixtures::Origin> origin_;
};

std::string newVersionLine(const std::string& text) {
    return "[Main] New version " + text +
           " is available, please contact developer for update request: " + ContactAddress;
}

}  // namespace

class UpdateTest : public LogFixture {
protected:
    void SetUp() override {
        InitQuor();
        LogFixture::SetUp();
        // Every check reads the time from now, so tests move it instead of waiting.
        UpdateClock = [this] { return now; };
    }
    void TearDown() override {
        // A check still running is stopped before the request it uses is put back.
        stopUpdateCheck();
        UpdateClock = nullptr;
        UpdateRequest = saved;
        LogFixture::TearDown();
    }
    // One check that is due, waited for until its answer is judged.
    void CheckNow(const UpdateQuery& request) {
        // A zero FUpdate makes the check due at once, whatever now holds.
        FUpdate = TDateTime();
        UpdateRequest = request;
        CheckUpdate();
        ASSERT_TRUE(fixtures::WaitFor([] { return !updateCheckBusy(); }));
    }

    TDateTime now = TDateTime::Now();
    const UpdateQuery saved = UpdateRequest;
};

TEST_F(UpdateTest, NewerVersionsAreAnnouncedOthersPassQuietly) {
    struct Case {
        std::string body;
        bool announced;
        std::string status = "200 OK";
        std::string encoding = {};
    };
    const Case cases[] = {
        {.body = "0.0.5.1", .announced = false},
        {.body = "0.0.5.0", .announced = false},
        {.body = "0.0.4.9", .announced = false},
        {.body = "0.0.5.2", .announced = true},
        {.body = "0.0.6.0", .announced = true},
        {.body = "0.1.0.0", .announced = true},
        {.body = "1.0.0.0", .announced = true},
        {.body = "0.0.5.10", .announced = true},
        {.body = "00.00.06.00", .announced = true},
        // The first component decides; the last is never read.
        {.body = "1.0.0.99999999999", .announced = true},
        {.body = "0.0.6.0\n", .announced = true},  // the line break stays in the line
        {.body = "0.0.6.0\r\n", .announced = true},
        {.body = "0.0.6.0\r", .announced = true},
        {.body = "0.0.6.0\n\n", .announced = false},
        {.body = "0.0.6.0 ", .announced = false},
        {.body = "0.6.0", .announced = false},
        {.body = "v0.0.6.0", .announced = false},
        {.body = "0.0.6", .announced = false},
        {.body = "", .announced = false},
        {.body = "\xff\xfe"
                 "0.0.6.0",
         .announced = false},
        {.body = "<html><body><h1>404 Not Found</h1></body></html>",
         .announced = false,
         .status = "404 Not Found"},
        {.body = "0.0.6.0", .announced = true, .status = "404 Not Found"},  // whatever the status
        {.body = "0.0.6.0", .announced = true, .status = "200 OK", .encoding = "gzip"},
        {.body = "0.0.7.0", .announced = true, .status = "200 OK", .encoding = "deflate"},
    };
    std::string body, status, encoding;
    // One server serves every case: its script reads the body, status and encoding variables as
    // they stand when each request comes.
    VersionServer server([&](const std::string&) { return answer(body, status, encoding); });
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.body) + " " + c.status + " " + c.encoding);
        body = c.body, status = c.status, encoding = c.encoding;
        form->LogMemo.Clear();
        CheckNow(server.Request());
        // The announced line quotes the body as received, line break included.
        EXPECT_EQ(Texts(), c.announced ? Strings{newVersionLine(c.body)} : Strings{});
    }
}

TEST_F(UpdateTest, ComponentBeyondThirtyTwoBitsRaisesWhenItMustBeRead) {
    // Components are parsed into 32 bits only as far as the comparison reads them: a first
    // component of 99999999999 overflows at once, and 0.0.5 equals the running version's first
    // three, so 2147483648 in the fourth is read and overflows, while 2147483647 fits and, being
    // above 1, is announced.
    EXPECT_THROW(applyVersionText("99999999999.0.0.0"), EConvertError);
    EXPECT_THROW(applyVersionText("0.0.5.2147483648"), EConvertError);
    EXPECT_NO_THROW(applyVersionText("0.0.5.2147483647"));
    EXPECT_EQ(Texts(), Strings{newVersionLine("0.0.5.2147483647")});
}

TEST_F(UpdateTest, RequestIsAGetOfTheVersionFileWithTheProgramsHeaders) {
    VersionServer server([](const std::string&) { return answer("0.0.5.1"); });
    CheckNow(server.Request());
    const Strings requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& r = requests[0];
    EXPECT_TRUE(r.starts_with("GET /version.ver HTTP/1.1\r\n")) << r;
    EXPECT_NE(r.find("\r\nAccept: */*\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("\r\nUser-Agent: QuorvaneRuza/0.0.5.1\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("\r\nAccept-Encoding: gzip, deflate\r\n"), std::string::npos) << r;
    EXPECT_EQ(r.find("Cookie"), std::string::npos) << r;
}

TEST_F(UpdateTest, OneRedirectIsFollowedASecondIsNot) {
    VersionServer server([](const std::string& request) {
        if (request.starts_with("GET /version.ver "))
            return std::string(
                "HTTP/1.1 302 Found\r\nLocation: /moved.ver\r\nConnection: "
                "close\r\nContent-Length: 0\r\n\r\n");
        if (request.starts_with("GET /moved.ver ")) return answer("0.0.6.0");
        return std::string(
            "HTTP/1.1 302 Found\r\nLocation: /loop.ver\r\nConnection: close\r\nContent-Length: "
            "0\r\n\r\n");
    });
    CheckNow(server.Request());
    EXPECT_EQ(Texts(), Strings{newVersionLine("0.0.6.0")});

    form->LogMemo.Clear();
    CheckNow(server.Request("/loop.ver"));
    // Each reply closes its connection, so each request costs one: two for /version.ver and
    // /moved.ver, two for /loop.ver and its one followed redirect, whose own redirect is dropped.
    EXPECT_EQ(server.Connections(), 4) << "the loop is left after one redirect";
    EXPECT_EQ(Texts(), Strings{});
}

TEST_F(UpdateTest, AnswerBeyondAFewKilobytesIsNoVersion) {
    // Decoded, this body is far beyond the answer size the check takes, so no version is read, by
    // CheckUpdate or by fetchVersionText called directly.
    const std::string bomb = compress(std::string(16 << 20, '0'), true);  // 16 MiB in about 16 KiB
    VersionServer server([&](const std::string&) {
        return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
               std::to_string(bomb.size()) + "\r\n\r\n" + bomb;
    });
    CheckNow(server.Request());
    EXPECT_EQ(Texts(), Strings{});
    EXPECT_EQ(fetchVersionText(server.Request(), std::atomic<bool>(false)), "");
}

TEST_F(UpdateTest, ServerOutsideTheTrustStoreIsNotBelieved) {
    VersionServer server([](const std::string&) { return answer("0.0.6.0"); });
    UpdateQuery request = server.Request();
    request.CAFile.clear();  // the system's store, which does not know the test certificate
    CheckNow(request);
    EXPECT_EQ(Texts(), Strings{});
    EXPECT_EQ(server.Requests(), Strings{}) << "no request goes to a server that failed its check";
}

TEST_F(UpdateTest, SilentServerEndsTheCheckQuietlyAfterItsTime) {
    VersionServer server([](const std::string&) { return std::string(); });
    UpdateQuery request = server.Request();
    // Short time-outs end the check soon; the server still receives the one request, but no line
    // is logged.
    request.ConnectTimeout = request.SendTimeout = request.ResponseTimeout = 300;
    CheckNow(request);
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(Texts(), Strings{});
}

TEST_F(UpdateTest, CheckRunsOffTheMainThreadOneAtATime) {
    VersionServer server([](const std::string&) { return std::string(); });  // holds every request
    UpdateRequest = server.Request();
    CheckUpdate();  // returns while the server still holds the request
    EXPECT_TRUE(updateCheckBusy());
    ASSERT_TRUE(fixtures::WaitFor([&] { return server.Requests().size() == 1; }));

    // Three days on a check would be due, yet FUpdate keeps its start time because one is already
    // running.
    now = now.AddSeconds(3 * 86400);
    const TDateTime began = FUpdate;
    CheckUpdate();
    EXPECT_EQ(FUpdate, began) << "no second check while one is under way";

    stopUpdateCheck();  // abandons the request at once rather than after its time-outs
    EXPECT_FALSE(updateCheckBusy());
    fixtures::WaitFor([] { return false; }, 50ms);  // an abandoned answer is never judged
    EXPECT_EQ(Texts(), Strings{});
}

TEST_F(UpdateTest, FailedCheckIsNotRepeatedBeforeADayHasPassed) {
    // The port is taken and then closed, so connecting to it fails.
    const int closed = fixtures::Listen();
    UpdateRequest = {
        "https://127.0.0.1:" + std::to_string(fixtures::LocalPort(closed)) + "/version.ver", {}};
    ::close(closed);  // nothing listens there: the request fails

    const TDateTime first = now;
    CheckUpdate();
    EXPECT_EQ(FUpdate, first) << "set before the request";
    ASSERT_TRUE(fixtures::WaitFor([] { return !updateCheckBusy(); }));
    EXPECT_EQ(Texts(), Strings{});

    // One second short of 24 hours after the first check nothing starts and FUpdate stays; at
    // exactly 1440 minutes the next check starts and FUpdate takes the new time.
    now = first.AddSeconds(1439 * 60 + 59);
    CheckUpdate();
    EXPECT_FALSE(updateCheckBusy());
    EXPECT_EQ(FUpdate, first);

    now = first.AddSeconds(1440 * 60);
    CheckUpdate();
    EXPECT_EQ(FUpdate, now);
    ASSERT_TRUE(fixtures::WaitFor([] { return !updateCheckBusy(); }));
}
