// The configuration node's journal and rules file (kbv_conf.h says their format), for its handler.
#pragma once

#include <cstdint>
#include <string>
#include <functional>
#include <mutex>
#include <vector>

// What the rules say of one open (nr -1) or request of nr in direction dir.
struct kbvconf_scripted {
    bool hit = false;
    int err = 0;                 // hit: the errno, or 0 for a reply
    std::vector<uint8_t> reply;  // hit with err 0: bytes for the record
};
// Consults the rules file, using up what applies. Never fails: a file that may not be used, or cannot
// be read, scripts nothing (and is traced).
kbvconf_scripted kbvconf_rules_take(int nr, unsigned dir);

// A record's bytes as the journal keeps them (request 39's secret withheld).
std::string kbvconf_record_hex(unsigned nr, const uint8_t *p, unsigned long len);

// Appends one record; a journal that cannot be written is traced, never fails the request.
void kbvconf_journal_open(int flags, int result);
void kbvconf_journal_ioctl(unsigned long word, long result, const std::string &sent,
                           const std::string &answered);

// A model's store file in the node's folder: checks the folder and the file (-EPERM, traced, when they
// may not be used), then runs serve under mu and the file's lock file (file + ".lock"). serve answers
// the request and sets *dirty when the state changed; save then writes it, and its failure (traced)
// is the answer.
int kbvconf_with_store(const std::string &file, std::mutex &mu, const std::function<int(bool *dirty)> &serve,
                       const std::function<int()> &save);
