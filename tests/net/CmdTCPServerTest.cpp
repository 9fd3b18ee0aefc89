/*
 * Checks TIdCmdTCPServer's line protocol over a loopback connection: dispatch by first word,
 * parameter parsing, reply codes, the unknown-command and too-many-connections replies, and how
 * errors reach OnException. TestCommands registers a few handlers and records disconnect and
 * exception events in an EventLog, which the tests poll because these events come from the
 * server's side after the client has read its replies.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/CmdTCPServer.h"
#include "support/Fixtures.h"

namespace {

using fixtures::Socket;

class TestCommands : public TIdCmdTCPServer {
public:
    TestCommands() {
        // Port 0 asks for an ephemeral port; Start reads the bound port back from Bindings after
        // activation.
        Bindings.push_back({"127.0.0.1", 0, TIdIPVersion::Id_IPv4});
        OnDisconnect = [this](TIdServerContext&) { events.Add("disconnect"); };
        OnException = [this](TIdServerContext&, const std::exception& e) {
            events.Add("exception " + std::string(ExceptionClassName(e)) + ": " + e.what());
        };
    }
    ~TestCommands() override { SetActive(false); }

    uint16_t Start() {
        SetActive(true);
        return Bindings[0].Port;
    }
    bool WaitForDisconnects(size_t n) { return events.WaitForCount(n, "disconnect"); }
    std::vector<std::string> Errors() { return events.Starting("exception "); }

    fixtures::EventLog events;  // disconnects and exceptions

protected:
    void InitializeCommandHandlers() override {
        AddCommandHandler("SAY").OnCommand = [](TIdCommand& c) {
            std::string joined;
            // Parameters come back joined with "|", so "say a  b c" shows as "a|b|c": the repeated
            // space does not produce an empty parameter.
            for (size_t i = 0; i < c.Params.Count(); ++i) joined += (i ? "|" : "") + c.Params[i];
            c.Reply.Text = joined;
        };
        TIdCommandHandler& raw = AddCommandHandler("Raw");
        // Without parameter parsing, the text after the command reaches the handler as-is and
        // Params stays empty, hence "a  b/0".
        raw.ParseParams = false;
        raw.OnCommand = [](TIdCommand& c) {
            c.Reply.Text = c.UnparsedParams + "/" + std::to_string(c.Params.Count());
        };
        // Params[1] is the second parameter; "SECOND only" has one, which raises the EListError in
        // the errors test.
        AddCommandHandler("SECOND").OnCommand = [](TIdCommand& c) { c.Reply.Text = c.Params[1]; };
        TIdCommandHandler& quiet = AddCommandHandler("QUIET");
        quiet.OnCommand = [](TIdCommand& c) { c.PerformReply = false; };
        TIdCommandHandler& quit = AddCommandHandler("QUIT");
        // Disconnect ends the session after the 221 reply, so the "SAY late" that follows it is
        // never answered.
        quit.Disconnect = true;
        quit.NormalReply = {"221", "Bye"};
    }
};

TEST(CmdTCPServer, RunsCommandsByFirstWordAndEndsQuietlyOnDisconnectFlag) {
    TestCommands server;
    Socket client = Socket::Connect(server.Start());
    client.Send(
        "say a  b c\r\n\r\nSAY x\nRAW a  b\r\nquiet\r\nnope x\r\nSAYX y\r\nQuit now\r\nSAY "
        "late\r\n");
    // The empty line gets no reply, a bare LF ends a line, command names ignore case, "quiet"
    // answers nothing, and "SAYX" is unknown because names must match the whole first word.
    EXPECT_EQ(client.ReadToEnd(),
              "200 Welcome\r\n"
              "200 a|b|c\r\n"
              "200 x\r\n"
              "200 a  b/0\r\n"
              "400 Unknown Command\r\n"
              "400 Unknown Command\r\n"
              "221 Bye\r\n");
    ASSERT_TRUE(server.WaitForDisconnects(1));
    EXPECT_TRUE(server.Errors().empty());
}

TEST(CmdTCPServer, EmptiedUnknownCommandTextEchoesTheLine) {
    TestCommands server;
    server.Greeting.Clear();
    // With the unknown-command text emptied, the reply repeats the whole received line after its
    // 400 code; the empty line still gets no reply.
    server.ReplyUnknownCommand.Text.clear();
    Socket client = Socket::Connect(server.Start());
    client.Send("PUT http://h/ HTTP/1.1\r\nHost: h\r\n\r\nquit\r\n");
    EXPECT_EQ(client.ReadToEnd(), "400 PUT http://h/ HTTP/1.1\r\n400 Host: h\r\n221 Bye\r\n");
}

TEST(CmdTCPServer, ErrorsEndTheConnectionThroughTheExceptionEvent) {
    struct Case {
        std::string input;
        bool closeAfter = false;
        std::string error;
    } cases[] = {
        {.input = "SECOND only\r\n", .error = "EListError: List index out of bounds (1)"},
        {.input = "SAY half",
         .closeAfter = true,
         .error = "EIdConnClosedGracefully: Connection Closed Gracefully."},
        {.input = std::string(16385, 'x') + "\r\n",
         .error = "EIdReadLineMaxLineLengthExceeded: Max line length exceeded."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 20));
        TestCommands server;
        Socket client = Socket::Connect(server.Start());
        client.Send(c.input);
        if (c.closeAfter) client.ShutdownWrite();
        EXPECT_EQ(client.ReadToEnd(), "200 Welcome\r\n");
        ASSERT_TRUE(server.events.WaitForCount(1, "exception "));
        EXPECT_EQ(server.events.Events(),
                  (std::vector<std::string>{"disconnect", "exception " + c.error}));
    }
}

TEST(CmdTCPServer, ClientOverTheLimitGetsOneLineAndNoEvents) {
    TestCommands server;
    // MaxConnections 1 turns the second client away with the 300 line and then closes it.
    server.MaxConnections = 1;
    std::atomic<int> connects{0};
    server.OnConnect = [&](TIdServerContext&) { ++connects; };
    const uint16_t port = server.Start();
    Socket first = Socket::Connect(port);
    EXPECT_EQ(first.ReadUntil("\r\n"), "200 Welcome\r\n");
    Socket second = Socket::Connect(port);
    EXPECT_EQ(second.ReadToEnd(), "300 Too many connections. Try again later.\r\n");
    first.Send("SAY still here\r\n");
    EXPECT_EQ(first.ReadUntil("\r\n"), "200 still|here\r\n");
    // OnConnect runs only for the first client: the refused one raises no events at all.
    EXPECT_EQ(connects, 1);
}

}  // namespace
