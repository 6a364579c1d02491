// A counting double of the block-I/O submit: it wraps the submit TLEGetScsiExec() answers when it is
// installed and fails the k-th READ or WRITE from then on, either at submit (the submit's error, the
// command never runs) or at completion (the command runs, then completes with CHECK CONDITION, a
// medium error). Installed by the guard, which puts the previous submit back.
#pragma once

#include <cstdint>

#include "bv_faultcount.h"
#include "tle_blockio.h"

enum class TleIoDir { Read, Write, Both };
enum class TleIoFail { AtSubmit, AtCompletion };

struct TleFaultExec {
    static BvFaultCount &faults();          // the commands of dir counted, the k-th failed
    static void set(TleIoDir dir, TleIoFail how);
    static constexpr int kSubmitError = -5;   // what a failed submit answers (-EIO)
};

class TleFaultExecGuard {
public:
    TleFaultExecGuard(TleIoDir dir, TleIoFail how);
    ~TleFaultExecGuard();
    TleFaultExecGuard(const TleFaultExecGuard &) = delete;
    TleFaultExecGuard &operator=(const TleFaultExecGuard &) = delete;

private:
    tle_scsiexec_fn prev_;
};
