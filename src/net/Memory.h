#pragma once
// Memory that ended connections freed, handed back to the system.
//
// Threads: noteConnectionEnded from any connection thread; releaseFreedMemory from one
// thread at a time (the main thread's timer tick and its stop of the service).

// A server's connection thread calls it once its client's context is gone.
void noteConnectionEnded();

// Gives the allocator's free pages back to the system when a connection ended since the
// last call; answers whether it did. Without it the allocator keeps them for reuse: 200
// clients that had sent 1 MB of header lines each left 200 MB behind them.
bool releaseFreedMemory();
