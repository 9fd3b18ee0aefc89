/*
 * Any thread sets the flag as a connection ends; the release clears it and trims the heap only
 * when it was set.
 */
#include "net/Memory.h"

#include <malloc.h>

#include <atomic>

namespace {

std::atomic<bool> connectionEnded{false};

}  // namespace

void noteConnectionEnded() { connectionEnded.store(true, std::memory_order_relaxed); }

bool releaseFreedMemory() {
    if (!connectionEnded.exchange(false, std::memory_order_relaxed)) return false;
    ::malloc_trim(0);
    return true;
}
