// tapedesk: the developers' console of the tape library emulation. It takes no arguments; it sends
// each menu item's commands to the running tapecore through the command-IPC library.
#include "corelink.h"
#include "tapedesk_items.h"

namespace {

int client_exec(void *, int code, void *record, int length) {
    return exec_mgtcmd(code, record, length);
}

int client_init(void *, const char *path) {
    return init_mgtstatus(path);
}

int client_cleanup(void *, const char *path) {
    return cleanup_mgtstatus(path);
}

}  // namespace

int main() {
    const TAPEDESK_TRANSPORT io = {client_exec, client_init, client_cleanup, nullptr};
    TAPEDESK td;
    td_init(&td, io, stdin, stdout);
    return tapedesk_run(&td, true);
}
