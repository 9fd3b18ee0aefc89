#pragma once
// Threads of the connection layer. Their code runs shallow (the deepest paths are TLS
// handshakes and the system's name lookup, well under 64 KiB), so each gets a small
// stack: thread creation stays cheap, and thousands of them do not map gigabytes.

#include <pthread.h>

#include <cstddef>

namespace netdetail {

inline constexpr size_t kThreadStackSize = 256 * 1024;

// pthread_create with a kThreadStackSize stack, detached when asked. Answers 0 or the
// error.
int startThread(pthread_t& thread, void* (*run)(void*), void* argument, bool detached = false);

}  // namespace netdetail
