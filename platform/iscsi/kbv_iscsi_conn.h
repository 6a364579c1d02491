// Inside the iSCSI target: the records of one connection (a session: one connection per session) and
// of the listener, shared by the session code (kbv_iscsi_target.cpp) and the login and text code
// (kbv_iscsi_login.cpp). Not for use outside platform/iscsi.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kbv_iscsi.h"
#include "kbv_iscsi_pdu.h"

struct kbv_initiator;

namespace kiscsi_impl {

constexpr uint32_t kNoTag = 0xFFFFFFFF;

struct conn;

// One LUN a session serves: the attachment to its device and what the target learned of the device
// (peripheral type from INQUIRY, block size from READ CAPACITY) to read the lengths of its CDBs.
struct lun_ent {
    uint32_t vid = 0;
    int attribute = 0;
    kbv_initiator *ini = nullptr;
    int ptype = -1;
    uint32_t block = 0;
    bool block_unknown = false;  // READ CAPACITY is not answered: block counts stay unread
    int running = 0;    // commands of it in the server (conn mu)
    bool gone = false;  // the server took the attachment back (conn mu)
};

// A command goes through gathering its data (writes), waiting its turn on its LUN, running in the
// server, and replying.
enum task_state { T_GATHER, T_READY, T_RUNNING, T_REPLY };

struct task {
    conn *c = nullptr;
    uint32_t itt = 0, ttt = kNoTag, expected = 0, got = 0, r2t_at = 0, r2tsn = 0, datasn = 0;
    int lun = 0;
    uint8_t cdb[16] = {};
    bool rd = false, wr = false, aborted = false, r2t_open = false, counted = true;
    bool queued = false;  // in its LUN's order, not yet handed to the server
    // Data the command may not have (too much, or unsolicited where none may come): what still comes
    // is read and dropped, then the command is answered with this sense, never run.
    bool sink = false;
    uint8_t sink_key = 0, sink_asc = 0, sink_ascq = 0;
    task_state state = T_GATHER;
    std::vector<uint8_t> buf;  // the data
    uint64_t held = 0;         // of it, the bytes counted in the session's buffered bytes
    std::shared_ptr<lun_ent> ent;
    uint32_t in_len = 0;  // Data-In bytes to send
    uint8_t status = 0;
    std::vector<uint8_t> sense;
    uint8_t resid_flag = 0;  // 0x04 overflow, 0x02 underflow (SCSI Response byte 1 and the last Data-In)
    uint32_t resid = 0;
    bool in_plan = false;  // the server got room for what the CDB implies: residuals from its answer
};

// A task management request waits for the reset upcall and the commands it aborted in the server;
// its response goes out when both are done, so the initiator hears of an aborted command only once.
struct tmf {
    conn *c = nullptr;
    uint8_t bhs[48] = {};
    int resets = 0;
    bool failed = false;
    std::set<uint32_t> waits;
};

struct out_pdu {
    uint8_t bhs[48] = {};
    std::vector<uint8_t> data;
    bool status = false;    // takes the next StatSN
    task *reply = nullptr;  // the Data-In and status of this command, after which it ends
};

struct conn {
    int fd = -1;
    std::atomic<bool> recheck{false};  // the session's devices and access are to be looked at again
    uint64_t serial = 0;  // names the connection (addresses are reused)
    std::string peer;     // the initiator's address and port
    uint64_t login_deadline = 0;
    std::mutex mu;                // everything below but the reader's own fields
    std::condition_variable cv;   // running fell
    std::condition_variable wcv;  // the writer has work
    std::deque<out_pdu> outq;
    bool wstop = false, wdead = false;
    std::thread writer;
    std::map<uint32_t, std::unique_ptr<task>> tasks;
    // Per LUN, the commands not yet handed to the server, in the order they came (CmdSN order on
    // one connection): each goes only after every one before it, so a command never overtakes a
    // write still waiting for its data. A tape drive runs commands in the order it gets them.
    std::map<int, std::deque<task *>> order;
    std::vector<std::unique_ptr<tmf>> tmfs;
    std::map<int, std::shared_ptr<lun_ent>> luns;
    std::vector<std::shared_ptr<lun_ent>> retired;  // let go of; freed once nothing runs on them
    std::set<int> missing;  // assigned LUNs whose device could not be attached yet (reader only)
    // Of those, the ones the server refused because another attachment holds the device for its own
    // (exclusive assignment): LUN -> device and attribute. They exist, so REPORT LUNS names them, and
    // their commands end in RESERVATION CONFLICT until an attach succeeds. Reader only.
    std::map<int, std::pair<uint32_t, int>> held_elsewhere;
    bool luns_changed = false;  // REPORTED LUNS DATA HAS CHANGED is due on the next command
    uint64_t buffered = 0;      // bytes of task and spare buffers
    uint32_t statsn = 0, expcmdsn = 0;
    uint32_t open = 0;  // commands that take room in the CmdSN window
    int running = 0;    // calls into the server (commands, resets) not yet completed
    kiscsi_params p;    // the reader's
    kiscsi_params wp;   // the writer's, with the digests of the full feature phase
    std::string target, initiator;
    uint8_t isid[6] = {};
    int client_id = -1;
    bool full = false, discovery = false, closing = false;
    // Dropped before its login ended to make room for a newer connection (g.mu).
    bool evicted = false;
    // How the session's client was found (a kind of initiator record and the name or user that
    // matched it); fixed, like target and client_id, once serving is set.
    int kind = 0;
    std::string who;
    std::atomic<bool> serving{false};
    uint32_t next_ttt = 1;
    bool window_noted = false;
    // Buffers of finished commands, taken again as they are: a fresh buffer per command costs its
    // zero-filling and page faults, which showed as the largest cost of sequential reads.
    std::vector<std::vector<uint8_t>> spare;
    // Writes aborted while their data was coming: the rest of it, which the initiator may still
    // send, is dropped quietly (ITT -> the tag it travels with). Reader only.
    std::map<uint32_t, uint32_t> discard;
    // A text answer longer than one PDU: the rest, sent when the initiator asks with this tag.
    // Reader only.
    std::vector<uint8_t> text_rest;
    uint32_t text_itt = kNoTag, text_ttt = kNoTag;
};

// The listener and what every connection shares.
struct tgt_state {
    std::mutex mu;
    std::condition_variable cv;  // a connection ended
    std::thread listener;
    int lfd = -1, wake[2] = {-1, -1};
    int port = 0;
    bool started = false;
    std::set<conn *> conns;
    std::atomic<int> commands{0};
    uint16_t tsih = 0;
    uint64_t serial = 0;
    // The settings of the store that bound what the target takes.
    std::atomic<int> max_sessions{KISCSI_DEFAULT_SESSIONS};
    std::atomic<int> max_connections{KISCSI_DEFAULT_CONNECTIONS};
    std::atomic<int> login_timeout_s{KISCSI_DEFAULT_LOGIN_TIMEOUT_S};
};
extern tgt_state g;

// ---- the session side, used by the login code (kbv_iscsi_target.cpp) ----

// Writes one PDU now, with StatSN (advanced when statsn is 2), ExpCmdSN and MaxCmdSN filled in.
bool send_now(conn *c, uint8_t *b, int statsn, const void *d, uint32_t n);
// Queues a PDU for the writer (full feature phase).
void queue(conn *c, const uint8_t *bhs, bool status, std::vector<uint8_t> data = {});
// Attaches the session to the devices its target has; false when its access is gone.
bool sync_luns(conn *c, bool at_login);
// Closes the session of the same initiator port (initiator name and ISID) to the same target, if
// any, and waits until it has let go of its devices; false when that took past the login's time.
bool reinstate(conn *c);

// ---- the login side (kbv_iscsi_login.cpp) ----

struct login_state {
    kiscsi_config cf;
    int public_cid = -1;
    bool mobile = false;      // CHAP can make this initiator a client
    bool needs_chap = false;  // the security stage chose CHAP
    bool chap_sent = false, authed = false;
    std::string user;  // the user CHAP authenticated
    uint8_t chap_id = 0, challenge[16] = {};
};

// The client of an initiator on target by one kind of record: a stationary one by the initiator's
// name, a mobile one by a user of its list (who empty: any user), the public one. -1: none.
int client_for(const kiscsi_config &cf, const std::string &target, int type, const std::string &who);
// A login request; false when the connection must close (after the failure response).
bool login(conn *c, login_state &ls, const uint8_t *h, std::vector<uint8_t> &data);
// Sends a login failure response and traces why.
void login_fail(conn *c, const uint8_t *h, uint8_t cls, uint8_t detail);
// A text request (SendTargets, and the continuation of a long answer); false on a malformed one.
bool text(conn *c, const login_state &ls, const uint8_t *h, std::vector<uint8_t> &data);

}  // namespace kiscsi_impl
