#pragma once
// The system's name lookup as a DNS server that never answers makes it: every lookup waits
// until the test releases them all, then answers 127.0.0.1. A lookup that runs out of
// patience first counts as rescued: whoever started it needed the answer. Counts the
// calls, and the most that ran at once. Installed for the object's life.

#include <netdb.h>

#include <algorithm>
#include <cstddef>
#include <mutex>

#include "net/NameLookup.h"
#include "support/Fixtures.h"

namespace fixtures {

class HeldLookups {
public:
    HeldLookups() {
        state().changed.Notify([] { state().counts = {}; });
        NameLookup::Run = &lookup;
    }
    ~HeldLookups() {
        Release();
        NameLookup::Run = &::getaddrinfo;
    }
    HeldLookups(const HeldLookups&) = delete;
    HeldLookups& operator=(const HeldLookups&) = delete;

    static void Release() {
        state().changed.Notify([] { state().counts.released = true; });
    }
    static bool WaitRunning(size_t n) {
        return state().changed.WaitFor([n] { return state().counts.running == n; });
    }
    struct Counts {
        size_t calls = 0, running = 0, mostAtOnce = 0;
        bool released = false, rescued = false;
    };
    static Counts Now() {
        std::lock_guard lock(state().changed.Mutex());
        return state().counts;
    }

private:
    struct State {
        Condition changed;
        Counts counts;
    };
    // Never destroyed: the lookup threads end on their own, unjoined.
    static State& state() {
        static State& s = *new State;
        return s;
    }
    static int lookup(const char*, const char* service, const addrinfo* hints, addrinfo** found) {
        Counts& c = state().counts;
        state().changed.Notify([&] {
            ++c.calls;
            c.mostAtOnce = std::max(c.mostAtOnce, ++c.running);
        });
        const bool released = state().changed.WaitFor([&] { return c.released; });
        state().changed.Notify([&] {
            --c.running;
            if (!released) c.rescued = true;
        });
        return ::getaddrinfo("127.0.0.1", service, hints, found);
    }
};

}  // namespace fixtures
