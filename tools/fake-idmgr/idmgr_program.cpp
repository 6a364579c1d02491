/*
 * Answers name lookups from an in-memory table of machines and loads that table from a private
 * text file. Loading reads the whole file, parses it line by line and hands back a vector, which
 * idmgr_set_table then makes current. For each request the transport calls idmgr_program_callback,
 * which checks version and procedure before lookup decodes the arguments, searches the table,
 * writes the results and replies. Table, log and counter are shared under the transport's critical
 * section: the setters and idmgr_lookups take it themselves, while the callback relies on its
 * caller holding it. Buffers that held secrets are wiped before they are released.
 */
#include "idmgr_program.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "sanrpc.h"
#include "sio_critsec.h"

namespace {

// 64 wire bytes hold 32 two-byte characters, so a limit of 31 leaves room for a closing zero pair.
constexpr uint32_t kNameBytes = 64, kSecretBytes = 48, kMaxName = 31;

// Guarded by the transport's critical section.
std::vector<IdmgrMachine> g_machines;
// Borrowed: idmgr_set_log replaces it without closing the old one, so whoever opened the file
// closes it.
FILE *g_log = nullptr;
uint64_t g_lookups = 0;

// Turns the wire name into one byte per character, stopping at the first zero pair: 00 41 00 42 00
// 00 gives "AB". A name filling all 32 places needs no zero pair.
std::string name_of(const uint8_t wire[64], bool *ascii) {
    std::string s;
    *ascii = true;
    for (uint32_t i = 0; i < kNameBytes / 2; ++i) {
        const uint8_t hi = wire[2 * i], lo = wire[2 * i + 1];
        if (hi == 0 && lo == 0) break;
        if (hi != 0 || lo < 0x21 || lo > 0x7E) {
            *ascii = false;
            // The '?' keeps the log line printable; *ascii, now false, keeps such a name from
            // matching a table entry that really contains '?'.
            s += '?';
        } else {
            s += char(lo);
        }
    }
    return s;
}

void lookup(PSANRPC_REQ r) {
    uint32_t len = 0, addr = 0;
    uint8_t wire[kNameBytes];
    if (!XDR_getlong(r->XDR_Args, &len) || len != kNameBytes ||
        !XDR_getbytes(r->XDR_Args, kNameBytes, wire) || !XDR_getlong(r->XDR_Args, &addr)) {
        SANRPCReply(r, SANRPC_GARBAGE_ARGS, nullptr);
        return;
    }
    bool ascii = false;
    const std::string name = name_of(wire, &ascii);
    const IdmgrMachine *m = nullptr;
    // Runs to the end, so of two entries with the same name the later one answers.
    for (const IdmgrMachine &e : g_machines)
        if (ascii && e.name == name) m = &e;
    // Calls with undecodable arguments have returned by now and are not counted; unknown names
    // are.
    ++g_lookups;
    XDRPUT *x = r->XDR_Reply;
    XDR_putlong(x, m ? IDMGR_FOUND : IDMGR_UNKNOWN);
    XDR_putlong(x, m ? uint32_t(m->caller) : uint32_t(-1));
    XDR_putlong(x, 0);  // the unused opaque
    XDR_putlong(x, m ? uint32_t(m->secret.size()) : 0);
    if (m) XDR_putbytes(x, uint32_t(m->secret.size()), m->secret.data());  // copied: the table may change
    if (g_log) {
        fprintf(g_log, "lookup name=%s caller=%d address=%u.%u.%u.%u status=%u\n", name.c_str(),
                m ? m->caller : -1, addr >> 24, (addr >> 16) & 255, (addr >> 8) & 255, addr & 255,
                m ? IDMGR_FOUND : IDMGR_UNKNOWN);
        // Flushed before the reply is sent, so the log already has the line when the client gets
        // its answer.
        fflush(g_log);
    }
    SANRPCReply(r, SANRPC_SUCCESS, nullptr);
}

}  // namespace

bool idmgr_read_private_file(const std::string &path, std::string *bytes, std::string *err) {
    // O_NOFOLLOW refuses a symbolic link as the last path component. The checks below use the
    // descriptor, so they concern the very file that is read, even if the path is replaced
    // meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *err = path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (!ok)
        *err = path + ": " + strerror(errno);
    else if (!S_ISREG(st.st_mode))
        *err = path + ": not a regular file";
    else if (st.st_uid != geteuid())
        *err = path + ": not owned by the running user";
    else if (st.st_mode & 077)
        *err = path + ": open to group or others (mode 0600 wanted)";
    // A message already in *err counts as a failure too, so callers must pass an empty string.
    ok = ok && err->empty();
    char buf[4096];
    while (ok) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *err = path + ": " + strerror(errno);
            ok = false;
        }
        if (n <= 0) break;
        bytes->append(buf, size_t(n));
    }
    OPENSSL_cleanse(buf, sizeof buf);
    close(fd);
    return ok;
}

bool idmgr_parse_hex(const std::string &text, std::vector<uint8_t> *bytes) {
    size_t b = text.find_first_not_of(" \t\r\n"), e = text.find_last_not_of(" \t\r\n");
    bytes->clear();
    // Nothing but white space is a valid empty value; idmgr_load_table demands the length it needs
    // itself.
    if (b == std::string::npos) return true;
    // An even count also keeps text[i + 1] within the trimmed range in the loop below.
    if ((e - b + 1) % 2) return false;
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = b; i <= e; i += 2) {
        const int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) {
            OPENSSL_cleanse(bytes->data(), bytes->size());
            bytes->clear();
            return false;
        }
        bytes->push_back(uint8_t(hi << 4 | lo));
    }
    return true;
}

bool idmgr_load_table(const std::string &path, std::vector<IdmgrMachine> *machines, std::string *err) {
    std::string text;
    if (!idmgr_read_private_file(path, &text, err)) return false;
    std::istringstream in(text);
    std::string line;
    bool ok = true;
    for (int n = 1; ok && std::getline(in, line); ++n) {
        std::istringstream f(line);
        std::string name, caller, secret, extra;
        if (!(f >> name) || name[0] == '#') continue;
        IdmgrMachine m;
        m.name = name;
        char *end = nullptr;
        // Without a second word end stays null, and that, not the 0, makes the line fail.
        const long id = (f >> caller) ? strtol(caller.c_str(), &end, 10) : 0;
        // The order matters: the secret must be extracted before the test that no further word
        // follows it.
        ok = name.size() <= kMaxName && end && *end == 0 && id >= INT32_MIN && id <= INT32_MAX &&
             (f >> secret) && !(f >> extra) && idmgr_parse_hex(secret, &m.secret) &&
             m.secret.size() == kSecretBytes;
        // The same range, 0x21 to 0x7E, that name_of accepts; a name outside it could never be
        // matched.
        for (char c : name) ok = ok && c > 0x20 && c < 0x7F;
        if (!ok) *err = path + ":" + std::to_string(n) + ": want NAME CALLER_ID SECRET (96 hex digits)";
        m.caller = int32_t(id);
        OPENSSL_cleanse(secret.data(), secret.size());
        // After a bad line the machines read before it remain in *machines, so the return value
        // decides whether they may be used.
        if (ok) machines->push_back(std::move(m));
    }
    OPENSSL_cleanse(line.data(), line.size());
    OPENSSL_cleanse(text.data(), text.size());
    return ok;
}

void idmgr_set_table(std::vector<IdmgrMachine> machines) {
    SioCritsec cs;
    // Done before the assignment, which would release the old secrets' memory without clearing it.
    for (IdmgrMachine &m : g_machines) OPENSSL_cleanse(m.secret.data(), m.secret.size());
    g_machines = std::move(machines);
}

void idmgr_set_log(FILE *log) {
    SioCritsec cs;
    g_log = log;
}

uint64_t idmgr_lookups() {
    SioCritsec cs;
    return g_lookups;
}

void idmgr_program_callback(int type, void *params) {
    if (type != SANRPC_REQUEST_RECEIVED) return;
    auto *r = static_cast<PSANRPC_REQ>(params);
    if (r->Version != IDMGR_VERSION)
        SANRPCReply(r, SANRPC_PROG_MISMATCH, nullptr);
    else if (r->Procedure != IDMGR_LOOKUP)
        SANRPCReply(r, SANRPC_PROC_UNAVAIL, nullptr);
    else
        lookup(r);
}
