// Test equipment: the emulation's saved-file slot (commands 71 and 72) as a model of the recording
// core's code 100, one slot per attached repository, so that the slot's clients run without tapecore.
//   71: 103 without data, for a size of 0 or above TLE_SAVE_FILE_MAX, or an unknown repository; else
//       the header and the data are stored, replacing what was there.
//   72: 103 for an unknown repository or a name other than the stored one (a slot never written);
//       with a null buffer the stored header is copied into the record; else the smaller of the two
//       lengths is copied into the buffer.
// Every other emulation command answers 138. Thread-safe (the core serves on its own threads).
#pragma once

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fake_core.h"
#include "tle_ioctl_req.h"
#include "tle_mgt_records.h"

struct TleSlot {
    bool written = false;
    char name[TLE_SAVE_NAME_LEN] = {};
    int32_t instance = 0;
    std::vector<uint8_t> data;
};

struct TleSlotModel {
    std::mutex mu;
    std::set<uint32_t> repos;
    std::map<uint32_t, TleSlot> slots;
    int saves = 0;

    static TleSlotModel &get() {
        static TleSlotModel m;
        return m;
    }
    void reset(std::set<uint32_t> attached) {
        std::lock_guard<std::mutex> g(mu);
        repos = std::move(attached);
        slots.clear();
        saves = 0;
    }
    TleSlot slot(uint32_t rep) {
        std::lock_guard<std::mutex> g(mu);
        return slots[rep];
    }
    // Puts bytes into a slot as a save would have.
    void plant(uint32_t rep, int32_t instance, const std::string &bytes, const char *name = "brevan.conf") {
        std::lock_guard<std::mutex> g(mu);
        TleSlot &s = slots[rep];
        s.written = true;
        memset(s.name, 0, sizeof s.name);
        strncpy(s.name, name, sizeof s.name - 1);
        s.instance = instance;
        s.data.assign(bytes.begin(), bytes.end());
    }
    int saves_seen() {
        std::lock_guard<std::mutex> g(mu);
        return saves;
    }

    static int serve(ioctllib_msg *m) {
        if (!m->buffer || size_t(m->buffer_length) < sizeof(TLE_IOCTL_REQ)) return -EINVAL;
        TLE_IOCTL_REQ env;
        memcpy(&env, m->buffer, sizeof env);
        auto *rec = static_cast<S_SAVE_FILE *>(env.pCmd);
        if ((env.iCmd != 71 && env.iCmd != 72) || rec == nullptr) return 138;
        TleSlotModel &me = get();
        std::lock_guard<std::mutex> g(me.mu);
        if (!me.repos.count(rec->RepID)) return 103;
        TleSlot &s = me.slots[rec->RepID];
        if (env.iCmd == 71) {
            if (!rec->ucFileData || rec->uiFileSizeB == 0 || rec->uiFileSizeB > TLE_SAVE_FILE_MAX) return 103;
            me.saves++;
            s.written = true;
            memcpy(s.name, rec->sFileName, sizeof s.name);
            s.instance = rec->iInstance;
            s.data.assign(rec->ucFileData, rec->ucFileData + rec->uiFileSizeB);
            return 0;
        }
        if (!s.written || strncmp(s.name, rec->sFileName, sizeof s.name) != 0) return 103;
        if (rec->ucFileData == nullptr) {
            memcpy(rec->sFileName, s.name, sizeof s.name);
            rec->iInstance = s.instance;
            rec->uiFileSizeB = uint32_t(s.data.size());
            return 0;
        }
        memcpy(rec->ucFileData, s.data.data(), std::min<size_t>(s.data.size(), rec->uiFileSizeB));
        return 0;
    }
};
