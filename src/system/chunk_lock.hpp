// The chunk file's lock: one run at a time in a working folder.
#pragma once

#include <cstdint>

// The lock that keeps two runs from sharing one chunk file: an exclusive lock of the operating
// system's own, gone with the process that holds it however it ends. The chunk file stays open to
// every reader and writer.
struct chunk_lock {
    std::intptr_t handle = -1; // the descriptor (or Windows handle) that holds the lock; -1: none
    bool created = false;      // the chunk file was made for the lock
};

// Takes the lock on the chunk file `name` at once, without waiting, creating the file (empty) if
// there is none. False only when another process holds it: a chunk file that can't be opened or
// locked at all gives no lock and true, since nothing can then be written into it.
bool take_chunk_lock(const char* name, chunk_lock& lock);

// Gives the lock up. A chunk file made for the lock alone, `keep` false, goes with it, so that a
// run that wrote no chunk leaves nothing behind.
void release_chunk_lock(const char* name, chunk_lock& lock, bool keep);
