#pragma once
// The socket layer's errors, each worded once.

#include <string>

#include "platform/Exception.h"

QV_DECLARE_EXCEPTION(EIdException, Exception);

// A read found the peer gone and nothing buffered.
QV_DECLARE_FIXED_EXCEPTION(EIdConnClosedGracefully, EIdException, "Connection Closed Gracefully.");
// A line or a length-bounded text field went past the connection's limit.
QV_DECLARE_FIXED_EXCEPTION(EIdReadLineMaxLineLengthExceeded, EIdException,
                           "Max line length exceeded.");
QV_DECLARE_FIXED_EXCEPTION(EIdAcceptTimeout, EIdException, "Accept timed out.");
QV_DECLARE_FIXED_EXCEPTION(EIdConnectTimeout, EIdException, "Connect timed out.");
// An outbound connect whose address is the connecting server's own listening address.
QV_DECLARE_FIXED_EXCEPTION(EIdConnectToSelf, EIdException,
                           "Remote address is the server's own listening address.");

// "Socket Error # <errno>" + line feed + the system's text.
class EIdSocketError : public EIdException {
public:
    explicit EIdSocketError(int error);
    const char* ClassName() const override { return "EIdSocketError"; }
    int LastError() const { return error_; }

private:
    int error_;
};

// A host name that the system cannot resolve.
QV_DECLARE_EXCEPTION(EIdResolveError, EIdException);
// A listening socket that cannot be set up (address in use, bad address, ...).
QV_DECLARE_EXCEPTION(EIdCouldNotBindSocket, EIdException);
// TLS set-up or handshake failures, with OpenSSL's reason.
QV_DECLARE_EXCEPTION(ETaurusTLSError, EIdException);
// DNS client failures: time-out, error reply, unparsable answer, unusable server.
QV_DECLARE_EXCEPTION(EIdDnsResolverError, EIdException);
