// The golden drive vectors of tests/tle/drive_pages: reading a vector file and putting a drive (and
// its tape) into one of the file's states.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tle_records.h"

namespace tlevec {

inline std::vector<std::string> split(const std::string &line, char sep) {
    std::vector<std::string> f;
    std::string cur;
    std::istringstream in(line);
    while (std::getline(in, cur, sep)) f.push_back(cur);
    if (!line.empty() && line.back() == sep) f.push_back("");
    return f;
}

inline std::vector<uint8_t> unhex(const std::string &s) {
    std::vector<uint8_t> b;
    std::string digits;
    for (char c : s)
        if (isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        b.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return b;
}

inline std::string read_text(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A drive state of a vector file: the drive's status and settings and, when loaded, its tape.
struct State {
    int status = 1;
    uint8_t media = 0;
    uint64_t cap = 0, eod = 0, ew = 0, head = 0;
    uint32_t hdr = 0, bs = 0;
    uint8_t wp = 0, repl = 0, tcomp = 0, dcomp = 0, fixed = 0;
};

inline State parse_state(const std::vector<std::string> &f) {
    State s;
    s.status = std::stoi(f[2]);
    s.media = uint8_t(std::stoi(f[3]));
    s.cap = std::stoull(f[4]);
    s.eod = std::stoull(f[5]);
    s.ew = std::stoull(f[6]);
    s.head = std::stoull(f[7]);
    s.hdr = uint32_t(std::stoul(f[8]));
    s.wp = uint8_t(std::stoi(f[9]));
    s.repl = uint8_t(std::stoi(f[10]));
    s.tcomp = uint8_t(std::stoi(f[11]));
    s.dcomp = uint8_t(std::stoi(f[12]));
    s.bs = uint32_t(std::stoul(f[13]));
    s.fixed = uint8_t(std::stoi(f[14]));
    return s;
}

// Puts the drive (and tape) into the state; the tape record is the caller's.
inline void apply(VIRTUAL_TAPE_DRIVE *d, VIRTUAL_TAPE *t, const State &s) {
    d->iDriveStatus = s.status;
    d->bCompressionEnabled = s.dcomp;
    d->bFixedSizeBlock = s.fixed;
    d->ulBlockSizeB = s.bs;
    d->ullTapeHeadLoc = s.head;
    memset(t, 0, sizeof *t);
    if (s.status != 2) {
        d->pVirtualTape = nullptr;
        return;
    }
    t->ucMediaType = s.media;
    t->ullMaxCapacityB = s.cap;
    t->ullEndOfData = s.eod;
    t->ullEarlyWarningLocB = s.ew;
    t->ulTapeHdrSize512B = s.hdr;
    t->bWriteProtected = s.wp;
    t->bReplicationActive = s.repl;
    t->bCompressionEnabled = s.tcomp;
    t->bFixedSizeBlock = s.fixed;
    t->ulBlockSizeB = s.bs;
    t->handle = -1;
    d->pVirtualTape = t;
}

inline void set_identity(VIRTUAL_TAPE_DRIVE *d, const std::vector<std::string> &f) {
    auto put = [](char *dst, size_t room, const std::string &s) {
        memset(dst, 0, room);
        memcpy(dst, s.data(), std::min(s.size(), room - 1));
    };
    put(d->sVendorID, sizeof d->sVendorID, f[2]);
    put(d->sProductID, sizeof d->sProductID, f[3]);
    put(d->sProductRevision, sizeof d->sProductRevision, f[4]);
    put(d->sSerialNumber, sizeof d->sSerialNumber, f[5]);
    put(d->sLibrarySerialNo, sizeof d->sLibrarySerialNo, f[6]);
    std::vector<uint8_t> w = unhex(f[7]);
    memcpy(&d->uiWWNN, w.data(), std::min<size_t>(8, w.size()));
}

// One case line of a vector file: name, state, CDB, host buffer, status, decoder, payload.
struct Case {
    std::string name, state;
    std::vector<uint8_t> cdb;
    uint32_t buflen = 0, status = 0;
    std::string payload;  // data hex, "-", or "sense:FILE"
};

// A vector file: its device line, states and cases.
struct Vectors {
    std::vector<std::string> device;
    std::map<std::string, State> states;
    std::vector<Case> cases;
    // The case of that name in that state, else its first line.
    const Case *find(const std::string &name, const std::string &state) const {
        const Case *first = nullptr;
        for (const Case &c : cases)
            if (c.name == name) {
                if (c.state == state) return &c;
                if (!first) first = &c;
            }
        return first;
    }
};

inline Vectors load(const std::string &path) {
    Vectors v;
    std::istringstream in(read_text(path));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f = split(line, '\t');
        if (f.empty()) continue;
        if (f[0] == "device") {
            v.device = f;
        } else if (f[0] == "state") {
            v.states[f[1]] = parse_state(f);
        } else if (f[0] == "case" && f.size() == 8) {
            v.cases.push_back(
                {f[1], f[2], unhex(f[3]), uint32_t(std::stoul(f[4])), uint32_t(std::stoul(f[5])), f[7]});
        }
    }
    return v;
}

}  // namespace tlevec
