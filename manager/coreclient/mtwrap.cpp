// Thread-safe wrappers of the system library.
#include "mtwrap.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

pthread_mutex_t getHostMut = PTHREAD_MUTEX_INITIALIZER;

namespace {

pthread_mutex_t popenMut = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t strerrorMut = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t mktimeMut = PTHREAD_MUTEX_INITIALIZER;

// Unlocks when its scope ends, so early returns in the wrappers cannot leave a mutex held; a copy
// would unlock twice, hence none is allowed.
struct Held {
    pthread_mutex_t *m;
    explicit Held(pthread_mutex_t *mu) : m(mu) { pthread_mutex_lock(m); }
    ~Held() { pthread_mutex_unlock(m); }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
};

}  // namespace

FILE *popen_mt(const char *command, const char *mode) {
    if (command == nullptr || mode == nullptr) return nullptr;
    Held h(&popenMut);
    // The lock covers only the start of the command; reading the stream and closing it happen
    // outside.
    return popen(command, mode);
}

char *strerror_mt(int errnum, char *buf) {
    if (buf == nullptr) return nullptr;
    Held h(&strerrorMut);
    // strerror_r invents "Unknown error N" for numbers the system has no text for.
    const char *text = strerrordesc_np(errnum) ? strerror_r(errnum, buf, STRERROR_MT_LEN) : "bad errno";
    // The GNU strerror_r may answer a constant string and leave buf untouched, so that text is
    // copied in; when text is buf, snprintf would overlap itself.
    if (text != buf) snprintf(buf, STRERROR_MT_LEN, "%s", text);
    return buf;
}

time_t mktime_mt(struct tm *tm) {
    if (tm == nullptr) return time_t(-1);
    Held h(&mktimeMut);
    // mktime also normalises the caller's struct in place: tm_mon 0 with tm_mday 32 becomes tm_mon
    // 1, tm_mday 1.
    return mktime(tm);
}

char *getHostDotNotation(const char *name, char *buf) {
    if (buf == nullptr) return nullptr;
    memset(buf, 0, HOST_DOT_LEN);
    if (name == nullptr) return nullptr;
    Held h(&getHostMut);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr) return nullptr;
    char text[INET_ADDRSTRLEN] = "";
    const auto *sin = reinterpret_cast<const sockaddr_in *>(res->ai_addr);
    bool ok = res->ai_addr != nullptr && inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr;
    freeaddrinfo(res);
    if (!ok) return nullptr;
    static_assert(INET_ADDRSTRLEN <= HOST_DOT_LEN);
    memcpy(buf, text, strlen(text) + 1);
    return buf;
}
