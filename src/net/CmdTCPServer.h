#pragma once
// A line-oriented command server: each connection's thread reads a line, skips an empty
// one, looks its first word up among the registered commands without regard to case and
// runs that command's handler with the remaining blank-separated words.
//
// Threads: configured by the owner while inactive (handlers are registered once, in
// InitializeCommandHandlers); the command loop and every handler run on the connection's
// thread. Handlers of many connections run at once.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/Errors.h"
#include "net/TCPServer.h"

// A list read past its end: "List index out of bounds (<index>)".
class EListError : public EIdException {
public:
    explicit EListError(size_t index);
    const char* ClassName() const override { return "EListError"; }
};

// A one-line reply: code, blank, text. An empty code sends nothing.
struct TIdReply {
    std::string Code;
    std::string Text;

    void Clear() {
        Code.clear();
        Text.clear();
    }
    bool IsEmpty() const { return Code.empty(); }
    std::string Line() const { return Text.empty() ? Code : Code + " " + Text; }
};

// The words after the command; reading one that is not there raises EListError.
class TIdCommandParams {
public:
    TIdCommandParams() = default;
    explicit TIdCommandParams(std::vector<std::string> words) : words_(std::move(words)) {}
    size_t Count() const { return words_.size(); }
    const std::string& operator[](size_t index) const;

private:
    std::vector<std::string> words_;
};

class TIdCommandHandler;

// One received command, handed to its handler.
struct TIdCommand {
    TIdCommandHandler& CommandHandler;
    TIdServerContext& Context;
    std::string RawLine;         // as received, without the line end
    std::string UnparsedParams;  // the line after the command word and its blank
    TIdCommandParams Params;     // filled when the handler parses parameters
    bool Disconnect;             // close the client after the handler
    bool PerformReply = true;    // send Reply after the handler
    TIdReply Reply;
};

class TIdCommandHandler {
public:
    using TIdCommandEvent = std::function<void(TIdCommand&)>;

    std::string Command;      // matched without regard to case
    bool Disconnect = false;  // default of each command's flag
    bool ParseParams = true;  // split the parameters at blanks
    TIdReply NormalReply{"200", "OK"};
    TIdCommandEvent OnCommand;
};

class TIdCmdTCPServer : public TIdCustomTCPServer {
public:
    TIdCmdTCPServer();

    // Sent when a client connects, unless empty.
    TIdReply Greeting{"200", "Welcome"};
    // The answer to a line whose first word is no command; an empty text answers with
    // the line itself.
    TIdReply ReplyUnknownCommand{"400", "Unknown Command"};
    // Written to a client accepted over the connection limit, before it is closed.
    TIdReply MaxConnectionReply{"300", "Too many connections. Try again later."};

    std::vector<std::unique_ptr<TIdCommandHandler>> CommandHandlers;
    TIdCommandHandler& AddCommandHandler(std::string command);

protected:
    // Runs once, before the first connection is served; derived servers register their
    // commands here.
    virtual void InitializeCommandHandlers() {}

    void RejectOverLimit(TIdTCPConnection& connection) override;
    void DoConnect(TIdServerContext& context) override;
    bool DoExecute(TIdServerContext& context) override;

    // Finds the handler for a line's first word, or nullptr.
    TIdCommandHandler* FindHandler(std::string_view word) const;

private:
    std::once_flag handlersInitialized_;
};
