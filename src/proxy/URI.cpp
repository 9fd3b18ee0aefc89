/*
 * Takes a URI text apart from the outside in: the fragment, then the query, then the scheme and
 * authority, then the path at its last slash.
 */
#include "proxy/URI.h"

TIdURI::TIdURI(std::string_view uri) {
    // The fragment is cut first, so a '?' after '#' stays in the fragment.
    if (const size_t hash = uri.find('#'); hash != std::string_view::npos) {
        Bookmark = uri.substr(hash + 1);
        uri = uri.substr(0, hash);
    }
    if (const size_t mark = uri.find('?'); mark != std::string_view::npos) {
        Params = uri.substr(mark + 1);
        HasParams = true;
        uri = uri.substr(0, mark);
    }

    if (const size_t sep = uri.find("://"); sep != std::string_view::npos) {
        Protocol = uri.substr(0, sep);
        uri = uri.substr(sep + 3);
        const size_t slash = uri.find('/');
        std::string_view authority = uri.substr(0, slash);
        uri = slash == std::string_view::npos ? std::string_view() : uri.substr(slash);

        // rfind drops user information up to the last '@', so an '@' inside a password does not
        // end it early.
        if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
            authority = authority.substr(at + 1);
        std::string_view portText;
        if (authority.starts_with('[')) {
            const size_t close = authority.find(']');
            if (close != std::string_view::npos) {
                Host = authority.substr(1, close - 1);
                std::string_view rest = authority.substr(close + 1);
                if (rest.starts_with(':')) portText = rest.substr(1);
            } else {
                // With no closing bracket, the whole authority, bracket included, becomes the
                // host.
                Host = authority;
            }
        } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
            // Without brackets the first colon splits the host from the port.
            Host = authority.substr(0, colon);
            portText = authority.substr(colon + 1);
        } else {
            Host = authority;
        }
        Port = portText;
    }

    const size_t lastSlash = uri.rfind('/');
    if (lastSlash == std::string_view::npos) {
        Document = uri;
    } else {
        Path = uri.substr(0, lastSlash + 1);
        Document = uri.substr(lastSlash + 1);
    }
}
