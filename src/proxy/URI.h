#pragma once
// An absolute URI taken apart: scheme://[user@]host[:port]/path/document?query#fragment.
// Bracketed IPv6 hosts lose their brackets. Text without "://" has no scheme or host,
// and is all path.

#include <string>
#include <string_view>

struct TIdURI {
    explicit TIdURI(std::string_view uri);

    std::string Protocol;  // the scheme, as written
    std::string Host;
    std::string Port;      // as written; empty when absent
    std::string Path;      // up to and including the last "/"
    std::string Document;  // after the last "/"
    std::string Params;    // the query, without "?"
    bool HasParams = false;
    std::string Bookmark;  // the fragment, without "#"
};
