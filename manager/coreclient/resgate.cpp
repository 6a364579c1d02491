// The transport of configuration-node requests over the command IPC, and the library's flags.
#include "resgate.h"

#include "corelink.h"
#include "kbv_abi.h"

std::atomic<int> resBusy{0};
std::atomic<int> loadingRes{0};
std::atomic<int> recoverTLE{0};
std::atomic<int> offlineImport{0};
pthread_mutex_t dmut = PTHREAD_MUTEX_INITIALIZER;

int qs_ioctl(int /*fd*/, unsigned long request, void *record) {
    // The word's own decoding: the number, and the length folded over the type byte.
    return exec_mgtcmd(int(kbv_req_nr(request)), record, int(kbv_req_len(request)));
}

int lockDCache() {
    return pthread_mutex_lock(&dmut);
}

int unlockDCache() {
    return pthread_mutex_unlock(&dmut);
}

void setResBusy(int value) {
    resBusy = value;
}

void setResLoading(int value) {
    resBusy = value;
    loadingRes = value;
}

int isResBusy() {
    return (loadingRes != 0 || resBusy != 0) ? 1 : 0;
}

int isResLoading() {
    return loadingRes;
}

void setRecoverTLE(int value) {
    offlineImport = 1;
    recoverTLE = value;
}

int doRecoverTLE() {
    return recoverTLE;
}
