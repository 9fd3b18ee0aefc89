#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "NetFixtures.h"
#include "net/Connection.h"
#include "net/Errors.h"

using namespace fixtures;

namespace {

template <typename E, typename Fn>
std::string messageOf(Fn fn) {
    try {
        fn();
    } catch (const E& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(Connection, ReadsBytesLinesAndTextAcrossArbitrarySegments) {
    ConnectionPair p;
    // Split mid-line and mid-field so no read may assume one recv is one message.
    std::thread writer([&] {
        p.peer.Send("\x05");
        p.peer.Send("\x01\x02");
        p.peer.Send("\x03GET / HT");
        p.peer.Send("TP/1.0\r\n\r\nbare\nX: a\rb\r\nab\xC3\xA9z");
    });
    EXPECT_EQ(p.connection.ReadByte(), 5);
    uint8_t two[2];
    p.connection.ReadBytes(two, 2);
    EXPECT_EQ(two[0], 1);
    EXPECT_EQ(two[1], 2);
    EXPECT_EQ(p.connection.ReadByte(), 3);
    EXPECT_EQ(p.connection.ReadLn(), "GET / HTTP/1.0");
    EXPECT_EQ(p.connection.ReadLn(), "");
    EXPECT_EQ(p.connection.ReadLn(), "bare");
    EXPECT_EQ(p.connection.ReadLn(), "X: a b");  // a bare CR ends no line
    // Bytes above 127 become U+FFFD, one each.
    EXPECT_EQ(p.connection.ReadString(5), "ab\xEF\xBF\xBD\xEF\xBF\xBDz");
    writer.join();
}

TEST(Connection, LineLengthLimit) {
    struct Case {
        size_t length;
        const char* ending;
        bool fits;
    };
    const size_t max = TIdTCPConnection::MaxLineLength;
    const Case cases[] = {
        {.length = max, .ending = "\n", .fits = true},
        {.length = max - 1, .ending = "\r\n", .fits = true},  // the CR counts until it is removed
        {.length = max + 1, .ending = "\n", .fits = false},
        {.length = max, .ending = "\r\n", .fits = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        ConnectionPair p;
        const std::string line(c.length, 'x');
        std::thread writer([&] { p.peer.Send(line + c.ending + "next\n"); });
        if (c.fits) {
            EXPECT_EQ(p.connection.ReadLn(), line);
            EXPECT_EQ(p.connection.ReadLn(), "next");
        } else {
            EXPECT_EQ(messageOf<EIdReadLineMaxLineLengthExceeded>([&] { p.connection.ReadLn(); }),
                      "Max line length exceeded.");
        }
        writer.join();
    }
}

TEST(Connection, OverlongLineWithoutLineFeedRaisesWithoutWaitingForMore) {
    ConnectionPair p;
    // The peer stays open: the error must come from the length alone.
    p.peer.Send(std::string(TIdTCPConnection::MaxLineLength + 1, 'x'));
    EXPECT_THROW(p.connection.ReadLn(), EIdReadLineMaxLineLengthExceeded);
}

TEST(Connection, ClosedErrorOnlyAfterBufferedBytesAreDrained) {
    ConnectionPair p;
    p.peer.Send("abc");
    p.peer.ShutdownWrite();
    ASSERT_TRUE(p.connection.CheckForDataOnSource(5000));
    // Wait until the end of the stream has been seen as well.
    EXPECT_FALSE(p.connection.CheckForDataOnSource(5000));
    EXPECT_TRUE(p.connection.Connected());
    EXPECT_NO_THROW(p.connection.CheckForDisconnect());
    EXPECT_EQ(p.connection.ReadString(3), "abc");
    EXPECT_FALSE(p.connection.Connected());
    EXPECT_EQ(messageOf<EIdConnClosedGracefully>([&] { p.connection.CheckForDisconnect(); }),
              "Connection Closed Gracefully.");
    EXPECT_THROW(p.connection.ReadByte(), EIdConnClosedGracefully);
}

TEST(Connection, ShortReadAtEndOfStreamRaisesClosed) {
    ConnectionPair p;
    p.peer.Send("ab");
    p.peer.ShutdownWrite();
    uint8_t four[4];
    EXPECT_THROW(p.connection.ReadBytes(four, 4), EIdConnClosedGracefully);
    EXPECT_THROW(p.connection.ReadLn(), EIdConnClosedGracefully);
}

TEST(Connection, DisconnectFromAnotherThreadEndsABlockedRead) {
    ConnectionPair p;
    std::thread other([&] {
        // The read may or may not be blocked yet; either way it must end.
        p.connection.Disconnect();
    });
    EXPECT_THROW(p.connection.ReadByte(), EIdConnClosedGracefully);
    other.join();
    EXPECT_FALSE(p.connection.Connected());
    EXPECT_TRUE(p.peer.PeerClosed());
    EXPECT_EQ(p.connection.PeerIP(), "127.0.0.1");  // still known after the disconnect
}

// Ending the sending side after the peer's end: with nothing left to read the socket
// closes there and then (the peer still sees a clean end); with input still buffered it
// only shuts down, and the input stays readable.
TEST(Connection, EndingBothDirectionsClosesOnlyOnceAllInputIsTaken) {
    for (const bool buffered : {false, true}) {
        SCOPED_TRACE(buffered ? "input buffered" : "input taken");
        ConnectionPair p;
        if (buffered) p.peer.Send("ab");
        p.peer.ShutdownWrite();
        while (!p.connection.EndOfInput()) p.connection.CheckForDataOnSource(5000);
        p.connection.ShutdownWrite();
        EXPECT_TRUE(p.peer.SeesEnd());
        EXPECT_EQ(p.connection.Disconnected(), !buffered);
        EXPECT_EQ(p.connection.IOHandler().IsClosed(), !buffered);
        EXPECT_EQ(p.connection.PeerIP(), "127.0.0.1");
        if (buffered) {
            EXPECT_EQ(p.connection.ReadString(2), "ab");
        }
    }
}

// The owner's Close ends the connection in one step; a Disconnect afterwards (a stopping
// server) must leave alone whatever socket now has the closed one's number.
TEST(Connection, CloseEndsAtOnceAndALaterDisconnectTouchesNoOtherSocket) {
    ConnectionPair p;
    const int number = p.connection.Socket();
    p.connection.Close();
    EXPECT_TRUE(p.peer.SeesEnd());
    EXPECT_TRUE(p.connection.Disconnected());
    EXPECT_EQ(p.connection.PeerIP(), "127.0.0.1");
    EXPECT_EQ(::fcntl(number, F_GETFD), -1) << "the socket is still open";
    const int anywhere = Listen("127.0.0.1", 0, 1);
    const int listener = ::dup3(anywhere, number, O_CLOEXEC);  // a new socket, same number
    ::close(anywhere);
    ASSERT_EQ(listener, number);
    p.connection.Disconnect();
    Socket client = Socket::Connect(LocalPort(listener));
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(accepted, 0) << "the listener was shut down";
    if (accepted >= 0) ::close(accepted);
    ::close(listener);
}

TEST(Connection, LocalDisconnectDropsLeftoverInput) {
    ConnectionPair p;
    p.peer.Send("leftover");
    ASSERT_TRUE(p.connection.CheckForDataOnSource(5000));
    p.connection.Disconnect();
    EXPECT_FALSE(p.connection.Connected());
    EXPECT_THROW(p.connection.ReadByte(), EIdConnClosedGracefully);
    EXPECT_THROW(p.connection.CheckForDisconnect(), EIdConnClosedGracefully);
}

TEST(Connection, CheckForDataOnSourceWaitsAtMostItsTimeout) {
    ConnectionPair p;
    EXPECT_FALSE(p.connection.CheckForDataOnSource(0));
    EXPECT_FALSE(p.connection.CheckForDataOnSource(20));
    EXPECT_EQ(p.connection.InputBufferSize(), 0u);
    p.peer.Send("hello");
    ASSERT_TRUE(WaitFor([&] {
        p.connection.CheckForDataOnSource(50);
        return p.connection.InputBufferSize() == 5;
    }));
    EXPECT_EQ(std::string(p.connection.InputBuffer().begin(), p.connection.InputBuffer().end()),
              "hello");
    p.connection.Consume(2);
    EXPECT_EQ(p.connection.ReadString(3), "llo");
}

TEST(Connection, WriteReportsEachSendWithTheCountSoFar) {
    struct Case {
        size_t size;
        std::vector<int64_t> reports;
    };
    const Case cases[] = {
        {4096, {4096}},
        {65536, {32768, 65536}},
        {70000, {32768, 65536, 70000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        ConnectionPair p;
        std::vector<int64_t> reports;
        p.connection.OnWork = [&](int64_t count, int64_t size) {
            EXPECT_EQ(size, static_cast<int64_t>(c.size));
            reports.push_back(count);
        };
        std::string received;
        std::thread reader([&] { received = p.peer.Receive(c.size); });
        const std::vector<uint8_t> block(c.size, 0x5A);
        p.connection.Write(block);
        reader.join();
        EXPECT_EQ(received.size(), c.size);
        EXPECT_EQ(reports, c.reports);
    }
}

// The two ways a handler can count: the growth within each write, or each write's size
// once its count reaches it. Both must see every byte once, whole writes and partial
// WriteNows alike.
TEST(Connection, WorkReportsCountEveryByteOnce) {
    struct Counter {
        int64_t byGrowth = 0, bySize = 0, previous = 0;
        void operator()(int64_t count, int64_t size) {
            byGrowth += count - previous;
            previous = count == size ? 0 : count;
            if (count == size) bySize += size;
        }
    };
    ConnectionPair p;
    Counter counter;
    p.connection.OnWork = [&](int64_t count, int64_t size) { counter(count, size); };
    std::string received;
    std::thread reader([&] { received = p.peer.Receive(70000); });
    p.connection.Write(std::vector<uint8_t>(30000, 'a'));
    p.connection.Write(std::vector<uint8_t>(40000, 'b'));
    reader.join();
    EXPECT_EQ(received.size(), 70000u);
    EXPECT_EQ(counter.byGrowth, 70000);
    EXPECT_EQ(counter.bySize, 70000);

    // Nobody reads: WriteNow takes what fits, and only that is reported.
    counter = {};
    const std::vector<uint8_t> block(1 << 20, 'c');
    int64_t taken = 0;
    bool partial = false;
    for (int i = 0; i < 64 && !partial; ++i) {
        const size_t n = p.connection.WriteNow(block);
        taken += static_cast<int64_t>(n);
        partial = n < block.size();
    }
    ASSERT_TRUE(partial);
    EXPECT_EQ(counter.byGrowth, taken);
    EXPECT_EQ(counter.bySize, taken);
}

TEST(Connection, TextWritesAreSevenBit) {
    ConnectionPair p;
    // One "?" per character: what a 7-bit read made of one byte goes back as one byte.
    p.connection.WriteLn("caf\xC3\xA9 \xEF\xBF\xBD");
    EXPECT_EQ(p.peer.Receive(8), "caf? ?\r\n");
}

TEST(Connection, InterceptSeesEveryReceivedBlockInOrder) {
    struct Recorder : TIdConnectionIntercept {
        std::string seen;
        void Receive(std::span<const uint8_t> data) override {
            seen.append(data.begin(), data.end());
        }
    } recorder;
    ConnectionPair p;
    p.connection.Intercept = &recorder;
    std::string sent;
    for (int i = 0; sent.size() <= 2 * TIdTCPConnection::kInputCapacity; ++i)
        sent += std::to_string(i) + std::string(1000, 'a' + i % 26);
    std::thread writer([&] {
        p.peer.Send(sent);
        p.peer.ShutdownWrite();
    });
    std::string read(sent.size(), '\0');
    // A read larger than the input buffer goes partly straight to the caller.
    p.connection.ReadBytes(reinterpret_cast<uint8_t*>(read.data()), read.size());
    writer.join();
    EXPECT_EQ(read, sent);
    EXPECT_EQ(recorder.seen, sent);
}

TEST(Connection, WaitForAnyReadableReportsWhichOnes) {
    ConnectionPair a, b;
    TIdTCPConnection* both[] = {&a.connection, &b.connection};
    bool readable[2] = {};
    WaitForAnyReadable(both, 20, readable);
    EXPECT_FALSE(readable[0]);
    EXPECT_FALSE(readable[1]);

    b.peer.Send("x");
    WaitForAnyReadable(both, 5000, readable);
    EXPECT_FALSE(readable[0]);
    EXPECT_TRUE(readable[1]);
    EXPECT_EQ(b.connection.InputBufferSize(), 1u);

    // Buffered input counts as readable without waiting; a closed peer counts too.
    a.peer.ShutdownWrite();
    WaitForAnyReadable(both, -1, readable);
    EXPECT_TRUE(readable[1]);
    ASSERT_TRUE(WaitFor([&] {
        WaitForAnyReadable(both, 50, readable);
        return !a.connection.Connected();
    }));
    EXPECT_TRUE(readable[0]);
}

TEST(Connection, WaitsLongerThanTheIdleTimeKeepInputAndReadOnAfterwards) {
    const int longer = TIdTCPConnection::kIdleReleaseMs * 3;
    ConnectionPair a, b;
    TIdTCPConnection* both[] = {&a.connection, &b.connection};
    bool readable[2] = {};
    a.peer.Send("ab");
    EXPECT_EQ(a.connection.ReadByte(), 'a');
    // b is idle with an empty buffer, a still holds "b": only empty buffers are given back.
    b.peer.Send("x");
    EXPECT_EQ(b.connection.ReadByte(), 'x');
    EXPECT_FALSE(a.connection.CheckForDataOnSource(longer));
    EXPECT_EQ(a.connection.ReadByte(), 'b');
    WaitForAnyReadable(both, longer, readable);
    EXPECT_FALSE(readable[0]);
    EXPECT_FALSE(readable[1]);

    a.peer.Send("cd");
    b.peer.Send("yz\n");
    EXPECT_EQ(a.connection.ReadString(2), "cd");
    EXPECT_EQ(b.connection.ReadLn(), "yz");
}

TEST(Connection, WriteToAClosedPeerRaisesTheSocketError) {
    ConnectionPair p;
    p.peer = Socket();
    const std::vector<uint8_t> block(65536, 1);
    std::string error;
    for (int i = 0; i < 100 && error.empty(); ++i) {
        try {
            p.connection.Write(block);
        } catch (const EIdSocketError& e) {
            error = e.what();
        }
    }
    EXPECT_TRUE(error.starts_with("Socket Error # " + std::to_string(EPIPE) + "\n") ||
                error.starts_with("Socket Error # " + std::to_string(ECONNRESET) + "\n"))
        << error;
}
