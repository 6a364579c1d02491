// Libraries' command locks held by management handlers while they read or change slots, tape lists
// or drives. A host move can free a tape record on the library's thread, so a walk of those lists
// holds the lock; a handler releases it before it asks that thread for a move (V_MoveMedium).
//
// Threads: the management path only, one command at a time under the management lock; a drive or
// library thread never takes more than its own library's lock, so taking several here in list order
// cannot deadlock.
#pragma once

#include <vector>

#include "tle_locate.h"
#include "tle_records.h"

// One library's CmdActive for a scope; a null library holds nothing.
class LibCmdActive {
  public:
    explicit LibCmdActive(PVIRTUAL_LIBRARY lib) : lib_(lib) {
        if (lib_) TLELockCmdActive(lib_);
    }
    ~LibCmdActive() { unlock(); }
    void unlock() {
        if (lib_) TLEUnlockCmdActive(lib_);
        lib_ = nullptr;
    }
    LibCmdActive(const LibCmdActive &) = delete;
    LibCmdActive &operator=(const LibCmdActive &) = delete;

  private:
    PVIRTUAL_LIBRARY lib_;
};

// Every library's CmdActive of every attached repository, for a lookup across them all.
class AllLibsCmdActive {
  public:
    AllLibsCmdActive() {
        for (REP_CONTROL_BLOCK *r = gpRepository; r; r = reinterpret_cast<REP_CONTROL_BLOCK *>(r->List.next))
            for (VIRTUAL_LIBRARY *l = r->pVLibs; l; l = reinterpret_cast<VIRTUAL_LIBRARY *>(l->List.next)) {
                TLELockCmdActive(l);
                held_.push_back(l);
            }
    }
    ~AllLibsCmdActive() {
        for (auto it = held_.rbegin(); it != held_.rend(); ++it) TLEUnlockCmdActive(*it);
    }
    AllLibsCmdActive(const AllLibsCmdActive &) = delete;
    AllLibsCmdActive &operator=(const AllLibsCmdActive &) = delete;

  private:
    std::vector<PVIRTUAL_LIBRARY> held_;
};
