// santp-client: a remote client of the SCSI-over-RPC program, for tests and by hand.
//
//   santp-client --to ADDR:PORT [--name NAME --secret-file FILE [--cipher]] [--chunk BLOCKS]
//                [--time-limit SEC] STEP...
//
// Steps, run in order on one connection:
//   attach VDEV MODE            procedure 1; later commands use the handle it answered
//   inquiry                     INQUIRY, 96 bytes asked
//   capacity                    READ CAPACITY(10); its block size is used from then on (else 512)
//   tur                         TEST UNIT READY
//   write LBA FILE              WRITE(10) of the file's blocks, --chunk blocks a command (default: up
//                               to 1 MiB)
//   read LBA COUNT OUT          READ(10) of COUNT blocks into the file OUT, chunked the same way
//   cdb HEX [--in N | --out FILE]  any CDB, with N bytes of data in or the file's bytes out, sent once
// The other commands are sent once more after a unit attention (printed).
//   detach                      procedure 2 on the handle
//   unauth                      no authentication (must come first; --name is then not needed)
// Each step prints "STEP: status S words W..." (the reply's words; "rpc N" or "error N" when the call
// itself failed), then "  sense HEX" and, for inquiry, capacity and cdb --in, "  data HEX" when they
// came. The secret file holds 96 hexadecimal digits and is closed to group and others. After the last
// step the client waits up to 3 s for the server to hang up and prints "connection: hung up" or
// "connection: open". Exit status: 0 every step answered status 0, 1 a step failed, 2 usage.
#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "idmgr_program.h"
#include "santp_client.h"
#include "tool_args.h"
#include "tool_help.h"

namespace {

constexpr uint32_t kMaxBytes = 0x100000;

const char kUsage[] =
    "usage: santp-client --to ADDR:PORT [--name NAME --secret-file FILE [--cipher]] [--chunk BLOCKS]\n"
    "                    [--time-limit SEC] STEP...\n"
    "steps: attach VDEV MODE | inquiry | capacity | tur | write LBA FILE | read LBA COUNT OUT |\n"
    "       cdb HEX [--in N | --out FILE] | detach | unauth\n"
    "\n"
    "Options:\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and the source revision and exit\n";

// A command line that is wrong: named, then the pointer to --help; exit 2.
int usage(const std::string &why) {
    return tool_usage_error(2, "santp-client", "%s", why.c_str());
}

bool parse_hex(const std::string &s, std::vector<uint8_t> *out) {
    out->clear();
    std::string t;
    for (char ch : s)
        if (ch != ' ' && ch != ':') t += ch;
    if (t.size() % 2) return false;
    for (size_t i = 0; i < t.size(); i += 2) {
        char *end;
        const std::string two = t.substr(i, 2);
        const long v = strtol(two.c_str(), &end, 16);
        if (*end) return false;
        out->push_back(uint8_t(v));
    }
    return true;
}

std::string hex(const std::vector<uint8_t> &b) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < b.size(); ++i) {
        snprintf(buf, sizeof buf, i ? " %02x" : "%02x", b[i]);
        s += buf;
    }
    return s;
}

std::vector<uint8_t> cdb10(uint8_t op, uint32_t lba, uint32_t blocks) {
    return {op,
            0,
            uint8_t(lba >> 24),
            uint8_t(lba >> 16),
            uint8_t(lba >> 8),
            uint8_t(lba),
            0,
            uint8_t(blocks >> 8),
            uint8_t(blocks),
            0};
}

struct Run {
    SantpClient client;
    int handle = -1;
    uint32_t block = 512;
    uint32_t chunk = 0;  // blocks a command; 0: as many as fit in 1 MiB
    int timeout_ms = 30000;
    bool failed = false;

    // A command answered with a unit attention (the attach reports a power-on reset first) is sent
    // once more, as an initiator does.
    SantpReply exec(const std::vector<uint8_t> &cdb, uint32_t dir, uint32_t in, const std::vector<uint8_t> &out = {}) {
        SantpReply r = client.exec(handle, cdb, dir, in, out, 6, timeout_ms);
        if (r.ok() && r.status() != 0 && r.sense.size() > 2 && (r.sense[2] & 0x0F) == 6) {
            printf("  unit attention %02x/%02x, sent again\n", r.sense.size() > 12 ? r.sense[12] : 0,
                   r.sense.size() > 13 ? r.sense[13] : 0);
            r = client.exec(handle, cdb, dir, in, out, 6, timeout_ms);
        }
        return r;
    }
    uint32_t per_command() const {
        const uint32_t most = kMaxBytes / block;
        return chunk && chunk < most ? chunk : most;
    }
    // Prints the reply; true when it answered status 0.
    bool report(const char *step, const SantpReply &r, bool show_data) {
        if (r.err) {
            printf("%s: error %d\n", step, r.err);
        } else if (r.rpc_status != 0) {
            printf("%s: rpc %d\n", step, r.rpc_status);
        } else {
            printf("%s: status %d words", step, r.status());
            for (int32_t w : r.words) printf(" %d", w);
            printf("\n");
            if (!r.sense.empty()) printf("  sense %s\n", hex(r.sense).c_str());
            if (show_data && !r.data.empty()) printf("  data %s\n", hex(r.data).c_str());
        }
        fflush(stdout);
        const bool ok = r.ok() && r.status() == 0;
        if (!ok) failed = true;
        return ok;
    }
    void write(uint32_t lba, const std::vector<uint8_t> &data) {
        if (data.size() % block) {
            printf("write: the file is not a whole number of %u-byte blocks\n", block);
            failed = true;
            return;
        }
        const uint32_t blocks = uint32_t(data.size() / block);
        int32_t last = 0;
        for (uint32_t done = 0; done < blocks;) {
            const uint32_t n = std::min(per_command(), blocks - done);
            std::vector<uint8_t> piece(data.begin() + long(done) * block, data.begin() + long(done + n) * block);
            SantpReply r = exec(cdb10(0x2A, lba + done, n), 2, 0, piece);
            if (!r.ok() || r.status() != 0) return (void)report("write", r, false);
            last = r.status();
            done += n;
        }
        printf("write: status %d blocks %u\n", last, blocks);
    }
    void read(uint32_t lba, uint32_t blocks, const std::string &out) {
        std::vector<uint8_t> all;
        for (uint32_t done = 0; done < blocks;) {
            const uint32_t n = std::min(per_command(), blocks - done);
            SantpReply r = exec(cdb10(0x28, lba + done, n), 1, n * block);
            if (!r.ok() || r.status() != 0) return (void)report("read", r, false);
            all.insert(all.end(), r.data.begin(), r.data.end());
            done += n;
        }
        std::ofstream f(out, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char *>(all.data()), std::streamsize(all.size()));
        if (!f) {
            printf("read: cannot write %s\n", out.c_str());
            failed = true;
            return;
        }
        printf("read: status 0 bytes %zu\n", all.size());
    }
};

}  // namespace

int main(int argc, char **argv) {
    if (int rc = tool_help_version(argc, argv, "santp-client", kUsage); rc >= 0) return rc;
    sockaddr_in to{};
    bool have_to = false, cipher = false, unauth = false;
    std::string name, secret_file;
    Run run;
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
        const std::string a = argv[i];
        if (a == "--cipher") {
            cipher = true;
            continue;
        }
        if (i + 1 >= argc) return usage(a + " needs a value");
        const char *v = argv[++i];
        uint32_t n = 0;
        if (a == "--to") {
            if (!(have_to = parse_addr(v, &to)))
                return usage("--to: '" + std::string(v) + "' is not ADDR:PORT");
        } else if (a == "--name") {
            name = v;
        } else if (a == "--secret-file") {
            secret_file = v;
        } else if (a == "--chunk" && parse_u32(v, &n) && n) {
            run.chunk = n;
        } else if (a == "--time-limit" && parse_u32(v, &n) && n) {
            run.timeout_ms = int(n * 1000);
        } else if (a == "--chunk" || a == "--time-limit") {
            return usage(a + ": '" + v + "' is not a number above 0");
        } else {
            return usage("unknown option " + a);
        }
    }
    const std::vector<std::string> steps(argv + i, argv + argc);
    for (const std::string &s : steps) unauth |= s == "unauth";
    if (!have_to) return usage("--to is needed");
    if (steps.empty()) return usage("no step");
    if (!unauth && (name.empty() || secret_file.empty())) return usage("--name and --secret-file are needed");
    std::vector<uint8_t> secret;
    if (!unauth) {
        std::string text, err;
        if (!idmgr_read_private_file(secret_file, &text, &err) || !idmgr_parse_hex(text, &secret)) {
            fprintf(stderr, "santp-client: %s\n", err.empty() ? "the secret file is not hexadecimal" : err.c_str());
            return 2;
        }
        OPENSSL_cleanse(text.data(), text.size());
    }
    if (SANRPC_Init() != 0) {
        fprintf(stderr, "santp-client: the transport did not start\n");
        return 1;
    }
    const int rc = run.client.open(to, unauth ? std::string() : name, secret, cipher);
    OPENSSL_cleanse(secret.data(), secret.size());
    if (rc != 0) {
        fprintf(stderr, "santp-client: connect failed: %d\n", rc);
        SANRPC_Shutdown(nullptr);
        return 1;
    }
    std::string bad_usage;  // the step that was wrong, and why
    for (size_t k = 0; k < steps.size() && bad_usage.empty(); ++k) {
        const std::string &s = steps[k];
        auto arg = [&](size_t j) -> const char * { return k + j < steps.size() ? steps[k + j].c_str() : nullptr; };
        uint32_t a1 = 0, a2 = 0;
        if (s == "unauth") {
            continue;
        } else if (s == "attach") {
            if (!arg(2) || !parse_u32(arg(1), &a1) || !parse_u32(arg(2), &a2)) {
                bad_usage = "attach takes VDEV MODE";
                break;
            }
            k += 2;
            SantpReply r = run.client.attach(a1, a2, run.timeout_ms);
            if (run.report("attach", r, false)) run.handle = r.words.size() > 2 ? r.words[2] : -1;
        } else if (s == "inquiry") {
            run.report("inquiry", run.exec({0x12, 0, 0, 0, 96, 0}, 1, 96), true);
        } else if (s == "capacity") {
            SantpReply r = run.exec({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1, 8);
            if (run.report("capacity", r, true) && r.data.size() >= 8) {
                const uint8_t *d = r.data.data();
                const uint32_t last = uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
                const uint32_t bs = uint32_t(d[4]) << 24 | uint32_t(d[5]) << 16 | uint32_t(d[6]) << 8 | d[7];
                printf("  last lba %u block size %u\n", last, bs);
                if (bs) run.block = bs;
            }
        } else if (s == "tur") {
            run.report("tur", run.exec({0, 0, 0, 0, 0, 0}, 0, 0), false);
        } else if (s == "write") {
            std::vector<uint8_t> data;
            if (!arg(2) || !parse_u32(arg(1), &a1)) {
                bad_usage = "write takes LBA FILE";
                break;
            }
            if (!read_file(arg(2), &data)) {
                printf("write: cannot read %s\n", arg(2));
                run.failed = true;
            } else {
                run.write(a1, data);
            }
            k += 2;
        } else if (s == "read") {
            if (!arg(3) || !parse_u32(arg(1), &a1) || !parse_u32(arg(2), &a2)) {
                bad_usage = "read takes LBA COUNT OUT";
                break;
            }
            run.read(a1, a2, arg(3));
            k += 3;
        } else if (s == "cdb") {
            std::vector<uint8_t> cdb, out;
            uint32_t in = 0;
            if (!arg(1) || !parse_hex(arg(1), &cdb)) {
                bad_usage = "cdb takes HEX";
                break;
            }
            k += 1;
            if (arg(1) && std::string(arg(1)) == "--in") {
                if (!arg(2) || !parse_u32(arg(2), &in)) {
                    bad_usage = "cdb --in takes N";
                    break;
                }
                k += 2;
            } else if (arg(1) && std::string(arg(1)) == "--out") {
                if (!arg(2) || !read_file(arg(2), &out)) {
                    bad_usage = "cdb --out takes a readable FILE";
                    break;
                }
                k += 2;
            }
            const uint32_t dir = in ? 1 : out.empty() ? 0 : 2;
            run.report("cdb", run.client.exec(run.handle, cdb, dir, in, out, 6, run.timeout_ms), true);
        } else if (s == "detach") {
            run.report("detach", run.client.detach(run.handle, run.timeout_ms), false);
        } else {
            bad_usage = "unknown step '" + s + "'";
        }
    }
    if (!bad_usage.empty()) {
        run.client.close();
        SANRPC_Shutdown(nullptr);
        return usage(bad_usage);
    }
    printf("connection: %s\n", run.client.wait_gone(3000) ? "hung up" : "open");
    fflush(stdout);
    run.client.close();
    SANRPC_Shutdown(nullptr);
    return run.failed ? 1 : 0;
}
