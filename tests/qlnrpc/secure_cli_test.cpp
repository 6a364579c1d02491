// The programs: fake-partner started as a process on a pipe, qlnrpc-call registering a machine by
// password and resuming its session, the files' modes, what the programs refuse, and that no file, trace
// line or output shows the password or the machine secret.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "fake_process.h"

using qlnrpc_test::FakeProcess;

namespace {

std::string tool(const std::string &rel) {
    return bvtest_binary_dir() + "/tools/" + rel;
}

void write_mode(const std::string &path, const std::string &text, mode_t mode) {
    bvtest_write_file(path, text);
    chmod(path.c_str(), mode);
}

// Every regular file below dir.
void files_below(const std::string &dir, std::vector<std::string> *out) {
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        std::string p = dir + "/" + n;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            files_below(p, out);
        else if (S_ISREG(st.st_mode))
            out->push_back(p);
    }
    closedir(d);
}

std::string unhex(const std::string &h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace

TEST(qlnrpc_secure_cli, RegisterResumeAndKeepSecrets) {
    BvTestSysroot root;
    const std::string w = root.path();
    write_mode(w + "/U", "admin:abJnggxhB/yWI\n", 0600);
    write_mode(w + "/pw", "password\n", 0600);
    write_mode(w + "/bad", "passw0rd\n", 0600);
    FakeProcess fake({"--state", w + "/D", "--users", w + "/U"}, w + "/fake.err");
    ASSERT_GT(fake.port(), 0) << fake.output() << bvtest_read_file(w + "/fake.err");
    const std::string call = tool("qlnrpc-call/qlnrpc-call") + " --port " + std::to_string(fake.port());

    std::vector<std::string> outputs;
    auto run = [&](const std::string &args, int want_rc) {
        int rc = -1;
        std::string out = bvtest_run(call + " " + args, &rc);
        EXPECT_EQ(rc, want_rc) << args << "\n" << out;
        if (want_rc != 2) outputs.push_back(out);  // not the usage text, which names --password-file
        return out;
    };
    EXPECT_EQ(
        run("--user admin --password-file " + w + "/pw --register m1 --secret-out " + w + "/s --proc 20000",
            0),
        "handshake status 0\nauth status 0\nregister status 0 machine_id 1\nstatus 0\nresult 1\n");
    struct stat st {};
    ASSERT_EQ(stat((w + "/s").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string secret_hex = bvtest_read_file(w + "/s");
    ASSERT_EQ(secret_hex.size(), 97u);
    secret_hex.pop_back();
    EXPECT_EQ(run("--machine m1 --secret-file " + w + "/s --proc 20000", 0),
              "handshake status 0\nstatus 0\nresult 1\n");
    EXPECT_EQ(run("--server 127.0.0.1 --user admin --password-file " + w + "/bad --proc 20000", 1),
              "handshake status 0\nauth status 7\n");

    // Refused before anything is sent: an existing secret file, secrets open to others, other hosts.
    write_mode(w + "/open", "password\n", 0644);
    std::string before = bvtest_read_file(w + "/s");
    run("--user admin --password-file " + w + "/pw --register m2 --secret-out " + w + "/s", 1);
    EXPECT_EQ(bvtest_read_file(w + "/s"), before);
    EXPECT_NE(run("--user admin --password-file " + w + "/open --proc 20000", 1).find("chmod 600"),
              std::string::npos);
    chmod((w + "/s").c_str(), 0640);
    run("--machine m1 --secret-file " + w + "/s --proc 20000", 1);
    run("--server 10.0.0.1 --proc 20000", 2);
    run("--user admin --proc 20000", 2);  // no password file

    EXPECT_EQ(fake.end_input(), 0);

    // Neither the password nor the machine secret (raw or as hex, either case) is in any output, trace
    // line or file the fake wrote, but for the registry whose job is to keep the secret.
    std::string secret = unhex(secret_hex);
    std::string upper = secret_hex;
    for (char &c : upper) c = char(toupper(c));
    std::vector<std::string> files;
    files_below(w + "/D", &files);
    files_below(w + "/var", &files);  // the trace
    files.push_back(w + "/fake.err");
    std::vector<std::string> texts = outputs;
    texts.push_back(fake.output());
    bool saw_trace = false;
    for (const std::string &f : files) {
        if (f == w + "/D/machines") continue;
        saw_trace |= f.find("fake-partner.trace") != std::string::npos;
        texts.push_back(bvtest_read_file(f));
    }
    EXPECT_TRUE(saw_trace);
    for (const std::string &t : texts) {
        for (const std::string &needle :
             {std::string("password"), std::string("passw0rd"), secret, secret_hex, upper}) {
            EXPECT_EQ(t.find(needle), std::string::npos) << needle;
        }
    }
    EXPECT_EQ(bvtest_read_file(w + "/D/machines").find(secret), 24u);  // at its offset in record 1
}

// What the fake refuses to start on.
TEST(qlnrpc_secure_cli, FakeRefusesUnsafeOrBadSetup) {
    BvTestSysroot root;
    const std::string w = root.path();
    write_mode(w + "/U", "admin:abJnggxhB/yWI\n", 0600);
    write_mode(w + "/U644", "admin:abJnggxhB/yWI\n", 0644);
    mkdir((w + "/open").c_str(), 0755);
    chmod((w + "/open").c_str(), 0755);
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--users", w + "/U644"}, 1},
        {{"--state", w + "/open"}, 1},
        {{"--users", w + "/missing"}, 1},
        {{"--host", "192.168.1.1"}, 2},
        {{"--dh", "768"}, 2},
        {{"--fault", "no-such-fault"}, 2},
        {{"--fault", "ys=2"}, 2},
        {{"--bogus"}, 2},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.args.back());
        FakeProcess fake(k.args, w + "/fake.err");
        EXPECT_EQ(fake.port(), 0);
        EXPECT_EQ(fake.wait_exit(), k.status) << bvtest_read_file(w + "/fake.err");
        EXPECT_FALSE(bvtest_read_file(w + "/fake.err").empty());
    }
    // Good options, faults among them: it starts, prints its port, and stops on either signal.
    for (int sig : {SIGTERM, SIGINT}) {
        FakeProcess fake(
            {"--users", w + "/U", "--dh", "512", "--fault", "generator=0002", "--host", "127.0.0.9"},
            w + "/fake.err");
        EXPECT_GT(fake.port(), 0) << bvtest_read_file(w + "/fake.err");
        EXPECT_EQ(fake.signal_stop(sig), 0) << sig;
    }
}
