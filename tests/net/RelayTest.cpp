#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "NetFixtures.h"
#include "net/Relay.h"
#include "support/RelayThrough.h"

using namespace fixtures;

namespace {

// A relay between two connections, run on its own thread; the test speaks through the
// raw peers: `client` stands for the relay's client, `origin` for the other side.
class RelayRun {
public:
    // The origin side's descriptor is a raw peer's, or one connected elsewhere.
    explicit RelayRun(size_t chunk = 0, size_t spliceAfter = SIZE_MAX,
                      TIdConnectionIntercept* originIntercept = nullptr,
                      SocketPair originSide = MakeSocketPair())
        : b_(std::move(originSide)) {
        RelayOptions options{
            .Chunk = chunk,
            .OnMoved =
                [this](RelayDirection direction, size_t n) {
                    (direction == RelayDirection::ToClient ? clientWrites_ : otherWrites_).Add(n);
                },
            .SpliceAfter = spliceAfter};
        b_.connection.Intercept = originIntercept;
        result_ = std::async(std::launch::async, [this, options] {
            try {
                Relay(a_.connection, b_.connection, options).Run();
                return std::string("ended");
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
        });
    }
    // Ends both sides, as a stop does: a relay may be waiting on either alone.
    ~RelayRun() {
        a_.connection.Disconnect();
        b_.connection.Disconnect();
        if (result_.valid()) result_.wait();
    }

    Socket& client = a_.peer;
    Socket& origin = b_.peer;
    TIdTCPConnection& clientConnection = a_.connection;

    // How the relay ended: "ended" or its error's message.
    std::string Outcome() {
        if (result_.wait_for(Patience) != std::future_status::ready) return "still running";
        return result_.get();
    }
    bool Running() {
        return result_.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready;
    }
    // The sizes of the writes reported, each direction apart.
    std::vector<size_t> ClientWrites() { return clientWrites_.Events(); }
    std::vector<size_t> OtherWrites() { return otherWrites_.Events(); }

private:
    ConnectionPair a_, b_;
    Recorder<size_t> clientWrites_, otherWrites_;
    std::future<std::string> result_;
};

// Which way the relay moves bytes: through its input buffers, through kernel pipes from
// the first byte, or through pipes once a side has carried some (what is buffered then
// goes first). Every behaviour below holds for each.
class RelayWay : public ::testing::TestWithParam<size_t> {};

INSTANTIATE_TEST_SUITE_P(Ways, RelayWay, ::testing::Values(SIZE_MAX, 0, 100000),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return info.param == SIZE_MAX ? std::string("Copy")
                                    : info.param == 0      ? std::string("Pipe")
                                                           : std::string("PipeLater");
                         });

size_t sum(const std::vector<size_t>& sizes) {
    return std::accumulate(sizes.begin(), sizes.end(), size_t{0});
}

// The receiver ends its stream and reads no more; the sender then fills the way until the
// relay holds its bytes and waits for room. Answers what the sender sent.
std::string holdBytesFor(Socket& receiver, Socket& sender) {
    receiver.ShutdownWrite();
    EXPECT_TRUE(sender.SeesEnd());
    return SendUntilFull(sender);
}

}  // namespace

// A side that ends its stream before the answer comes still gets the answer: the end is
// passed on as a half-close, and the relay ends only once the other side has ended too.
TEST_P(RelayWay, HalfCloseIsPassedOnAndTheAnswerStillArrives) {
    for (const bool clientEndsFirst : {true, false}) {
        SCOPED_TRACE(clientEndsFirst ? "client ends first" : "origin ends first");
        RelayRun run(4096, GetParam());
        Socket& first = clientEndsFirst ? run.client : run.origin;
        Socket& second = clientEndsFirst ? run.origin : run.client;
        const std::string question = Pattern(1000, 1), answer = Pattern(20000, 2);
        first.Send(question);
        first.ShutdownWrite();
        EXPECT_EQ(second.ReadToEnd(), question);
        EXPECT_TRUE(run.Running());
        second.Send(answer);
        EXPECT_EQ(first.Receive(answer.size()), answer);
        second.ShutdownWrite();
        EXPECT_TRUE(first.SeesEnd());
        EXPECT_EQ(run.Outcome(), "ended");
    }
}

// Everything a side sent before it closed reaches the other, also when the receiver takes
// it more slowly than it came; a chunk bounds each write to the client, no chunk leaves
// them unbounded. Each write to the client is reported once, as one towards the client.
TEST_P(RelayWay, BytesFromAClosedSideAreDeliveredInBoundedWrites) {
    for (const size_t chunk : {size_t{4096}, size_t{0}}) {
        SCOPED_TRACE(chunk);
        RelayRun run(chunk, GetParam());
        const std::string data = Pattern(4 << 20, 3);
        std::thread sender([&] {
            run.origin.Send(data);
            run.origin.Close();
        });
        EXPECT_TRUE(run.client.ReadToEnd() == data);
        sender.join();
        run.client.ShutdownWrite();
        EXPECT_EQ(run.Outcome(), "ended");
        const auto writes = run.ClientWrites();
        EXPECT_EQ(sum(writes), data.size());
        EXPECT_TRUE(run.OtherWrites().empty());
        size_t largest = 0;
        for (size_t w : writes) largest = std::max(largest, w);
        if (chunk > 0)
            EXPECT_LE(largest, chunk);
        else
            EXPECT_GT(largest, size_t{4096});
    }
}

// The full-duplex echo through the bare relay, its origin side connected to the origin.
TEST_P(RelayWay, PeerThatAnswersBeforeReadingOnIsRelayedFullDuplex) {
    for (const size_t chunk : {size_t{65536}, size_t{0}}) {
        SCOPED_TRACE(chunk);
        std::optional<RelayRun> run;
        const auto relayed = [&](uint16_t originPort) {
            run.emplace(chunk, GetParam(), nullptr,
                        SocketPair{Socket(), Socket::Connect(originPort).Release()});
            return std::move(run->client);
        };
        const DuplexEcho echo;
        EXPECT_EQ(RelayThrough(relayed, echo), echo.blocks);
    }
}

// What ends a relay at once, without waiting for the other side's end.
TEST_P(RelayWay, StopsResetsAndGoneSidesEndItAtOnce) {
    enum class How {
        Disconnect,
        ResetWhileSending,
        ClientResetsWhileHeld,
        OriginResetsWhileHeld,
        GoneAfterItsEnd
    };
    const struct {
        const char* name;
        How how;
        const char* outcome;
    } cases[] = {
        {"disconnected from another thread", How::Disconnect, "ended"},
        {"a side still sending resets", How::ResetWhileSending,
         "Socket Error # 104\nConnection reset by peer"},
        // The other side ended its stream and reads no more: the relay holds bytes for it
        // and waits for room that never comes.
        {"the client resets while its bytes wait", How::ClientResetsWhileHeld,
         "Socket Error # 104\nConnection reset by peer"},
        {"the origin resets while its bytes wait", How::OriginResetsWhileHeld,
         "Socket Error # 104\nConnection reset by peer"},
        // It ended its stream and closed for good: what is still sent to it cannot arrive.
        {"a side that ended is gone", How::GoneAfterItsEnd, "ended"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        RelayRun run(0, GetParam());
        run.client.Send("x");
        EXPECT_EQ(run.origin.Receive(1), "x");
        switch (test.how) {
            case How::Disconnect:
                run.clientConnection.Disconnect();
                break;
            case How::ResetWhileSending:
                Reset(run.client);
                break;
            case How::ClientResetsWhileHeld:
            case How::OriginResetsWhileHeld: {
                const bool client = test.how == How::ClientResetsWhileHeld;
                Socket& sender = client ? run.client : run.origin;
                holdBytesFor(client ? run.origin : run.client, sender);
                Reset(sender);
                break;
            }
            case How::GoneAfterItsEnd:
                run.client.Close();
                EXPECT_TRUE(run.origin.SeesEnd());
                // The origin goes on sending into the void until the relay notices.
                for (int i = 0; i < 100 && run.Running(); ++i) run.origin.SendAll("more", 4);
                break;
        }
        EXPECT_EQ(run.Outcome(), test.outcome);
    }
}

// A side that ends its stream while its bytes wait for room on a side that ended its own:
// once that side reads again, every byte arrives, then the end.
TEST_P(RelayWay, AnEndBehindHeldBytesFollowsThem) {
    for (const bool clientSends : {true, false}) {
        SCOPED_TRACE(clientSends ? "client sends" : "origin sends");
        RelayRun run(0, GetParam());
        Socket& sender = clientSends ? run.client : run.origin;
        Socket& receiver = clientSends ? run.origin : run.client;
        const std::string sent = holdBytesFor(receiver, sender);
        sender.ShutdownWrite();
        EXPECT_TRUE(receiver.ReadToEnd() == sent);
        EXPECT_EQ(run.Outcome(), "ended");
    }
}

// A receive intercept sees every byte its side sends: that side's bytes never take the
// pipe, the other side's still may. Copied or spliced, every write is reported.
TEST(Relay, AnInterceptedSideIsReadThroughTheBuffer) {
    struct Counter : TIdConnectionIntercept {
        std::atomic<size_t> bytes{0};
        void Receive(std::span<const uint8_t> data) override { bytes += data.size(); }
    } counter;
    RelayRun run(0, 0, &counter);
    const std::string download = Pattern(2 << 20, 7), upload = Pattern(1 << 20, 8);
    std::thread sender([&] {
        run.origin.Send(download);
        run.origin.ShutdownWrite();
    });
    std::thread uploader([&] {
        run.client.Send(upload);
        run.client.ShutdownWrite();
    });
    EXPECT_TRUE(run.client.ReadToEnd() == download);
    EXPECT_TRUE(run.origin.ReadToEnd() == upload);
    sender.join();
    uploader.join();
    EXPECT_EQ(run.Outcome(), "ended");
    EXPECT_EQ(counter.bytes, download.size());
    EXPECT_EQ(sum(run.ClientWrites()), download.size());
    EXPECT_EQ(sum(run.OtherWrites()), upload.size());
}
