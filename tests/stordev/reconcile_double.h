// A recording double of the reconciliation's entry points (manager/config/reconcile.h), linked in
// their place: every call is recorded with its arguments, and each answers the next value queued for
// its function (0 when none is queued).
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "reconcile.h"

struct ReconcileCall {
    std::string fn;
    int count = 0;  // devices handed over (a full scan's count, or the list's)
    std::vector<std::string> addresses;  // "H:C:I:L" of the devices handed over
    std::string conf, dyn;
    int mode = 0, adapterCount = 0, partial = 0;
    bool callback = false;
    int range[8] = {};  // a list's range
    std::vector<int> ids, luns;
};

struct ReconcileDouble {
    std::vector<ReconcileCall> calls;
    std::map<std::string, std::deque<int>> answers;
    void reset() {
        calls.clear();
        answers.clear();
    }
    std::vector<std::string> names() const {
        std::vector<std::string> v;
        for (auto &c : calls) v.push_back(c.fn);
        return v;
    }
};

ReconcileDouble &reconcile_double();
