/*
 * Checks that SendNow on a socket handler, plain or TLS, takes only what the socket has room for
 * and answers 0 instead of blocking once it is full. It also checks that a later call with the
 * same bytes from a fresh buffer resumes the stream with nothing lost or repeated. connectedPair
 * builds both ends over one loopback socket pair, running the TLS handshake's server half on a
 * second thread. offer hands at most 64 KiB from a new copy on each call. The test fills the
 * socket with nobody reading, then starts a reader and resumes on POLLOUT until the whole stream
 * has been sent and compared.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <random>
#include <thread>

#include "NetFixtures.h"
#include "net/IOHandler.h"
#include "net/TLS.h"
#include "support/TestCertificate.h"

namespace {

using namespace std::chrono_literals;
using namespace fixtures;

struct Transports {
    std::unique_ptr<TIdIOHandlerSocket> writer, reader;
};

// Both ends of one loopback connection, plain or after a TLS handshake.
Transports connectedPair(bool tls, const TTaurusTLSServerIOHandler& server,
                         const TTaurusTLSClientSettings& client) {
    SocketPair pair = MakeSocketPair();
    const int writerFd = ::dup(pair.peer.fd());  // the Socket closes its own copy
    if (!tls)
        return {std::make_unique<TIdIOHandlerSocket>(writerFd),
                std::make_unique<TIdIOHandlerSocket>(pair.fd)};
    // SetPassThrough(false) switches the server end to TLS; the client end has no such call before
    // StartClient.
    auto reader = std::make_unique<TTaurusTLSIOHandlerSocket>(pair.fd, server);
    reader->SetPassThrough(false);
    auto writer = std::make_unique<TTaurusTLSIOHandlerSocket>(writerFd, client);
    // The server's Handshake runs on another thread while StartClient drives the client: each side
    // waits for the other's messages, so doing both on one thread would stall.
    auto accepted = std::async(std::launch::async, [&] { reader->Handshake(); });
    writer->StartClient();
    accepted.get();
    return {std::move(writer), std::move(reader)};
}

// Offers the stream from sent on, each time from a fresh copy, as a relay whose buffer
// moves would; answers what SendNow took.
size_t offer(TIdIOHandlerSocket& writer, const std::string& stream, size_t sent) {
    // At most 64 KiB per offer; near the end n is the remainder, e.g. with 100 bytes left n is
    // 100.
    const size_t n = std::min<size_t>(65536, stream.size() - sent);
    const std::vector<uint8_t> copy(stream.begin() + sent, stream.begin() + sent + n);
    return writer.SendNow(copy.data(), copy.size());
}

}  // namespace

TEST(SendNow, TakesWhatFitsThenResumesWithTheSameBytesFromElsewhere) {
    static const TestCertificates certificates;
    TTaurusTLSServerIOHandler server;
    server.SetUp(TTaurusTLSVersion::TLSv1_2, certificates.Certificate("send.crt"),
                 certificates.KeyFile());
    TTaurusTLSClientSettings client;
    client.SetUp(TTaurusTLSVersion::TLSv1_2);
    // 16 MiB of seeded random bytes is far more than a loopback socket holds, so the unread fill
    // must stop short (ASSERT_LT below); the fixed seed keeps runs repeatable.
    std::string stream(16 << 20, '\0');
    std::mt19937 generator(7);
    for (char& c : stream) c = static_cast<char>(generator());

    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        Transports t = connectedPair(tls, server, client);

        // Nobody reads yet: the socket fills and SendNow answers 0 instead of waiting.
        auto filling = std::async(std::launch::async, [&] {
            size_t sent = 0;
            while (sent < stream.size()) {
                const size_t n = offer(*t.writer, stream, sent);
                if (n == 0) break;
                sent += n;
            }
            return sent;
        });
        if (filling.wait_for(Patience) != std::future_status::ready) {
            // Shutting the writer down wakes a SendNow that blocked, so the future can be waited
            // on before the test fails.
            t.writer->Shutdown();
            filling.wait();
            FAIL() << "SendNow waited for room";
        }
        size_t sent = filling.get();
        ASSERT_LT(sent, stream.size());

        std::string got;
        std::thread reading([&] {
            uint8_t buf[65536];
            while (got.size() < stream.size())
                if (const size_t n = t.reader->Recv(buf, sizeof buf))
                    got.append(reinterpret_cast<char*>(buf), n);
                else
                    break;
        });
        try {
            while (sent < stream.size()) {
                pollfd p{t.writer->Socket(), POLLOUT, 0};
                // A 10-second wait for room; a time-out or error leaves the loop, and the
                // EXPECT_EQ below reports the shortfall.
                if (::poll(&p, 1, 10000) <= 0) break;
                sent += offer(*t.writer, stream, sent);
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        t.writer->Shutdown();  // the reader's end of the stream, whatever came
        reading.join();
        EXPECT_EQ(sent, stream.size());
        EXPECT_TRUE(got == stream) << got.size() << " bytes arrived";
    }
}
