/*
 * Implements the command loop. DoConnect registers the handlers once for all connections, then
 * greets the client. DoExecute reads one line, finds the handler for its first word and builds a
 * TIdCommand whose Disconnect flag and Reply start as the handler's defaults. It splits the
 * parameters when the handler asks for it and runs OnCommand. Afterwards it writes the reply, if
 * any, and closes the connection when the command asks for it.
 */
#include "net/CmdTCPServer.h"

#include "platform/Text.h"

EListError::EListError(size_t index)
    : EIdException("List index out of bounds (" + std::to_string(index) + ")") {}

const std::string& TIdCommandParams::operator[](size_t index) const {
    if (index >= words_.size()) throw EListError(index);
    return words_[index];
}

namespace {

// Runs of blanks are skipped, so "a  b " gives "a" and "b"; only the space character separates
// words.
std::vector<std::string> splitAtBlanks(std::string_view text) {
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] == ' ') {
            ++pos;
            continue;
        }
        // find returns npos for the last word; min clamps it to the text's end.
        const size_t end = std::min(text.find(' ', pos), text.size());
        words.emplace_back(text.substr(pos, end - pos));
        pos = end;
    }
    return words;
}

}  // namespace

TIdCmdTCPServer::TIdCmdTCPServer() = default;

TIdCommandHandler& TIdCmdTCPServer::AddCommandHandler(std::string command) {
    auto handler = std::make_unique<TIdCommandHandler>();
    handler->Command = std::move(command);
    CommandHandlers.push_back(std::move(handler));
    // The reference stays valid as the vector grows, since each handler lives behind its own
    // pointer.
    return *CommandHandlers.back();
}

// The first match in registration order wins, so a later duplicate is never reached.
TIdCommandHandler* TIdCmdTCPServer::FindHandler(std::string_view word) const {
    for (const auto& handler : CommandHandlers)
        if (sameText(handler->Command, word)) return handler.get();
    return nullptr;
}

void TIdCmdTCPServer::RejectOverLimit(TIdTCPConnection& connection) {
    // With an empty code the client is closed without any reply.
    if (MaxConnectionReply.IsEmpty()) return;
    try {
        connection.WriteLn(MaxConnectionReply.Line());
    } catch (const EIdException&) {
        // The client is being closed anyway; one that already left needs no reply.
    }
}

void TIdCmdTCPServer::DoConnect(TIdServerContext& context) {
    // call_once makes concurrent first connections wait until registration has finished.
    std::call_once(handlersInitialized_, [this] { InitializeCommandHandlers(); });
    TIdCustomTCPServer::DoConnect(context);
    if (!Greeting.IsEmpty()) context.Connection().WriteLn(Greeting.Line());
}

bool TIdCmdTCPServer::DoExecute(TIdServerContext& context) {
    TIdTCPConnection& connection = context.Connection();
    // Returning false ends this connection's command loop.
    if (!connection.Connected()) return false;
    const std::string line = connection.ReadLn();
    if (line.empty()) return true;

    const size_t blank = line.find(' ');
    // With no blank, npos makes the word the whole line: "QUIT" gives "QUIT" with empty
    // parameters, while "USER bob smith" gives "USER" and "bob smith".
    const std::string_view word = std::string_view(line).substr(0, blank);
    TIdCommandHandler* handler = FindHandler(word);
    if (!handler) {
        if (!ReplyUnknownCommand.IsEmpty())
            connection.WriteLn(
                ReplyUnknownCommand.Code + " " +
                (ReplyUnknownCommand.Text.empty() ? line : ReplyUnknownCommand.Text));
        return true;
    }

    // The handler may change Disconnect, PerformReply and Reply; these start from its defaults.
    TIdCommand command{
        *handler, context,
        line,     blank == std::string::npos ? std::string() : line.substr(blank + 1),
        {},       handler->Disconnect,
        true,     handler->NormalReply};
    if (handler->ParseParams)
        command.Params = TIdCommandParams(splitAtBlanks(command.UnparsedParams));
    if (handler->OnCommand) handler->OnCommand(command);
    // The reply is written before any close, so a disconnecting command still answers.
    if (command.PerformReply && !command.Reply.IsEmpty()) connection.WriteLn(command.Reply.Line());
    if (command.Disconnect) {
        connection.Close();
        return false;
    }
    return true;
}
