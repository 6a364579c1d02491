// The transport's one recursive critical section. The reliable-UDP transport, the SAN RPC layer and
// the trace ring all serialise on it; it is held across every user callback, so a callback may call
// any of them again on the same thread.
//
// Threads: callable from any thread. The owner re-entering only counts up; another thread blocks
// until the owner's count is back to zero. Leaving by a thread that does not own it does nothing.
#pragma once

void _enter_sio_critsec();
void _leave_sio_critsec();

// The caller's nesting depth: 0 when the calling thread does not hold the section.
int _sio_critsec_depth();

// Holds the section for a scope.
class SioCritsec {
  public:
    SioCritsec() { _enter_sio_critsec(); }
    ~SioCritsec() { _leave_sio_critsec(); }
    SioCritsec(const SioCritsec &) = delete;
    SioCritsec &operator=(const SioCritsec &) = delete;
};
