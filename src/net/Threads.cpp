/*
 * Starts a POSIX thread with the connection layer's fixed stack size, detached when asked, and
 * answers pthread_create's result; the attribute object is destroyed whether or not creation
 * succeeded.
 */
#include "net/Threads.h"

namespace netdetail {

int startThread(pthread_t& thread, void* (*run)(void*), void* argument, bool detached) {
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setstacksize(&attributes, kThreadStackSize);
    if (detached) ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    const int error = ::pthread_create(&thread, &attributes, run, argument);
    ::pthread_attr_destroy(&attributes);
    return error;
}

}  // namespace netdetail
