// Stand-ins of the SAN RPC server, SCSI-over-RPC target, replication server, compression and mirror
// services: nothing is started, so nothing needs stopping.
#include <cstdlib>
#include <mutex>

#include "sanrpc_server.h"

std::atomic<int> replication_cmdsout{4};
std::atomic<int> replication_timeout_val{60000};
std::atomic<int> replication_microscan{0};
std::atomic<int> brevan_rep_upcalls_out{0};

namespace {
std::mutex params_mu;
SANRPC_PARAMS last_params = {-1, -1, -1, -1, -1, -1};
int params_calls = 0;
std::once_flag env_once;
std::atomic<int> fail_listen{0};
}  // namespace

int SANRPC_Init_Server() {
    return 0;
}
int SANRPC_Shutdown() {
    return 0;
}
int santp_startup() {
    return 0;
}
int santp_shutdown() {
    return 0;
}

int SANRPCListen(int, SANRPC_CALLBACK) {
    std::call_once(env_once, [] {
        if (const char *v = getenv("BV_TEST_SANRPC_LISTEN_FAIL")) fail_listen = atoi(v);
    });
    return fail_listen;
}

int SANRPCStopListening(int) {
    return 0;
}

int SANRPCSetParams(const SANRPC_PARAMS *params) {
    std::lock_guard<std::mutex> g(params_mu);
    last_params = *params;
    ++params_calls;
    return 0;
}

void brevan_replication_callback(int, void *) {}
int brevan_repserver_startup() {
    return 0;
}
void brevan_repserver_cleanup() {}
int init_lzo() {
    return 0;
}
void cleanup_lzo() {}
int brevan_init_mirror() {
    return 0;
}
void brevan_deinit_mirror() {}

void sanrpc_test_fail_listen(int code) {
    std::call_once(env_once, [] {});
    fail_listen = code;
}

SANRPC_PARAMS sanrpc_test_last_params(int *calls) {
    std::lock_guard<std::mutex> g(params_mu);
    if (calls) *calls = params_calls;
    return last_params;
}
