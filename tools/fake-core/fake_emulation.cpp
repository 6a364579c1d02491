// The emulation model of the recording core.
#include "fake_emulation.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "bvntrace.h"
#include "corelink_table.h"
#include "fake_core.h"
#include "fake_rules.h"
#include "tle_ioctl_req.h"

namespace {

// Guards g_rules and g_served. The rules file is read before the lock is taken, and the chosen
// rule is applied after it is released, so a rule's delay holds up no other thread.
std::mutex g_mu;
std::vector<fake_rule> g_rules;
std::map<int, size_t> g_served;  // requests answered per command

int model(ioctllib_msg *m) {
    if (!m->buffer || size_t(m->buffer_length) < sizeof(TLE_IOCTL_REQ)) return -EINVAL;
    TLE_IOCTL_REQ env;
    memcpy(&env, m->buffer, sizeof env);
    const corelink_rec *desc = corelink_find_cmd(env.iCmd);
    auto *rec = static_cast<uint8_t *>(env.pCmd);
    // Length 0, for a command outside the table or a null record, makes fake_rule_apply copy no
    // bytes and no status; the rule's result still answers.
    size_t len = desc && rec ? desc->size : 0;

    std::vector<fake_rule> all = fake_rules_read(fake_emulation_rules_path());
    std::vector<fake_rule> mine;
    size_t turn = 0;
    {
        std::lock_guard<std::mutex> g(g_mu);
        all.insert(all.end(), g_rules.begin(), g_rules.end());
        for (fake_rule &r : all)
            if (r.tle && r.code == env.iCmd) mine.push_back(std::move(r));
        // Counts unanswered requests too: after two requests without a rule, rules added later
        // start at turn 2.
        turn = g_served[env.iCmd]++;
    }
    if (mine.empty()) return FAKE_EMULATION_UNSUPPORTED;
    // With three rules, turns 0, 1 and 2 take one each, and turn 5 takes index 2 again.
    const fake_rule &r = mine[std::min(turn, mine.size() - 1)];
    fake_rule_apply(r, rec, len, desc);
    return r.result;
}

}  // namespace

std::string fake_emulation_rules_path() {
    return fake_core_dir() + "/emulation";
}

int fake_emulation_install() {
    return fake_core_register(100, model);
}

int fake_emulation_rule(const std::string &line) {
    fake_rule r;
    std::string why;
    if (!fake_rule_parse(line, &r, &why) || !r.tle) {
        // An empty reason means a blank line, a comment or a well-formed "code" rule.
        tlog_msg(0, "fake-core: emulation rule '%s' refused: %s", line.c_str(),
                 why.empty() ? "not a tle rule" : why.c_str());
        return -EINVAL;
    }
    std::lock_guard<std::mutex> g(g_mu);
    g_rules.push_back(std::move(r));
    return 0;
}

void fake_emulation_reset() {
    std::lock_guard<std::mutex> g(g_mu);
    g_rules.clear();
    g_served.clear();
}
