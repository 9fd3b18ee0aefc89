/*
 * Builds the socket error's message from the errno value and the system's text for it.
 */
#include "net/Errors.h"

#include <cstring>

EIdSocketError::EIdSocketError(int error)
    : EIdException("Socket Error # " + std::to_string(error) + "\n" + std::strerror(error)),
      error_(error) {}
