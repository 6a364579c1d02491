/*
 * Keeps one command per exact trap OID plus a default, filled from configuration lines by
 * tsh_parse_traphandle, read by tsh_lookup and emptied by tsh_release.
 */
#include "ts_traphandle.h"

#include <map>
#include <string>
#include <vector>

namespace {

std::map<std::vector<oid>, std::string> g_handlers;
std::string g_default;
bool g_has_default = false;

}  // namespace

void tsh_parse_traphandle(const char * /*token*/, char *line) {
    char word[SPRINT_MAX_LEN];
    const char *cmd = copy_nword(line, word, sizeof word);
    // copy_nword answers null when nothing follows the first word, so a lone OID is refused.
    if (word[0] == '\0' || cmd == nullptr || *cmd == '\0') {
        config_perror("traphandle needs an OID or \"default\" and a command");
        return;
    }
    if (strcmp(word, "default") == 0) {
        g_default = cmd;
        g_has_default = true;
        return;
    }
    oid name[MAX_OID_LEN];
    size_t len = MAX_OID_LEN;
    // len goes in as the capacity and comes back as the count.
    if (snmp_parse_oid(word, name, &len) == nullptr) {
        config_perror("traphandle: cannot read the OID");
        return;
    }
    g_handlers[std::vector<oid>(name, name + len)] = cmd;
}

void tsh_release() {
    g_handlers.clear();
    g_default.clear();
    g_has_default = false;
}

void tsh_register_directive(const char *app_type) {
    register_config_handler(app_type, "traphandle", tsh_parse_traphandle, tsh_release,
                            "oid|\"default\" program [args ...] ");
}

// The returned pointer refers to the registry's own string and holds until that entry is replaced
// or released.
const char *tsh_lookup(const oid *name, size_t len) {
    auto it = g_handlers.find(std::vector<oid>(name, name + len));
    if (it != g_handlers.end()) return it->second.c_str();
    return g_has_default ? g_default.c_str() : nullptr;
}
