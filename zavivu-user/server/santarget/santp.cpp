// The SCSI-over-RPC target: connection records, request handling on the event thread, command
// completion, and the life of attachments and connections.
#include "santp.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "blockdev.h"
#include "bvntrace.h"
#include "evtmgr.h"
#include "memmgr.h"
#include "qlncoll.h"
#include "sio_critsec.h"
#include "vdev_exec.h"
#include "zv_util.h"

namespace {

// The request's context: first the post that moves it to the event thread, then what its completion
// needs. Both live in the request's own area.
struct req_user {
    // The completion looks the attachment up again by this handle and compares the result with
    // attach below, so a record released in the meantime is never read through the stale pointer.
    int attach_handle;
    vdev_attach_info *attach;
    santp_conn *conn;  // null: the connection was unknown when the request came
    uint32_t direction;
    uint32_t datain_len;
};
// post has to stay the first member: req_of_post subtracts only the offset of user_defined, so it
// gets back to the request only if the post lies at offset 0 of the area.
struct req_area {
    saniiio_user_post post;
    req_user u;
};
static_assert(sizeof(req_area) <= sizeof(SANRPC_REQ::user_defined), "the request's context fits its user area");
static_assert(alignof(req_area) <= alignof(void *), "the user area is pointer aligned");

constexpr uint32_t kLoopbackIp = 0x7F000001;
// Only picks out completions worth a trace; the status still goes to the client unchanged.
constexpr uint32_t kBusy = 1032;
constexpr int kShutdownPasses = 200;

// Under the critical section.
coll_base g_conns;
bool g_started = false;
// Every linked attachment by handle: the I/O core may release one of ours itself (after its grace
// for a stuck command), and the list must then be mended without touching the released record.
std::map<int, std::pair<santp_conn *, vdev_attach_info *>> g_owned;
// Atomic because it is set without the critical section. Null means no flag was given, and then
// commands are not refused for shutdown.
std::atomic<const std::atomic<int> *> g_shutdown_flag{nullptr};

req_area *area_of(PSANRPC_REQ req) {
    return reinterpret_cast<req_area *>(req->user_defined);
}
PSANRPC_REQ req_of_post(saniiio_user_post *p) {
    return reinterpret_cast<PSANRPC_REQ>(reinterpret_cast<char *>(p) - offsetof(SANRPC_REQ, user_defined));
}

// Null when there is no collection or no such handle. The last argument 0 leaves the record in the
// collection; check_dead_connection passes 1 to take it out.
santp_conn *find_conn(SANRPC_HANDLE h) {
    if (!g_conns.objlist) return nullptr;
    return static_cast<santp_conn *>(qlncoll_getkey_remove(&g_conns, h, 0));
}

void ip_bytes(uint32_t ip, int b[4]) {
    // Highest byte first: 0x7F000001 gives 127, 0, 0, 1, and the unknown address 0xFFFFFFFF prints
    // as 255.255.255.255.
    for (int i = 0; i < 4; ++i) b[i] = int((ip >> (24 - 8 * i)) & 0xFF);
}

void disconnect(santp_conn *c) {
    SANRPCServerDisconnect(c->hConn, 1);
}

// Hangs a connection up once it owns nothing, and forgets it once it is gone. The record may be
// freed here: callers do not touch it afterwards unless they hold it (cmdsout).
void check_dead_connection(santp_conn *c) {
    // Attachments keep the record alive even after the disconnect event; the last kill_attachment
    // comes back here.
    if (c->num_attach > 0) return;
    // Requests in flight still point at the record, so it must stay. A killed connection is hung
    // up already now, and whoever drops the last count calls this function again.
    if (c->cmdsout > 0) {
        if (c->killed && !c->disconnected) {
            tlog_msg(1, "check_dead_connection, connection is being killed, cmdsout=%d\n", c->cmdsout);
            disconnect(c);
        }
        return;
    }
    if (c->disconnected)
        qlncoll_getkey_remove(&g_conns, c->hConn, 1);
    else
        disconnect(c);
}

// Needs an attachment that is on no list, with its handle already set. The g_owned entry is as
// necessary as the links: prune rebuilds the list from it, and santp_detach_callback finds the
// connection through it.
void link_attachment(santp_conn *c, vdev_attach_info *a) {
    a->owner = c;
    a->next = nullptr;
    a->prev = c->attach_tail;
    (c->attach_tail ? c->attach_tail->next : c->attach_list) = a;
    c->attach_tail = a;
    ++c->num_attach;
    g_owned[a->attach_handle] = {c, a};
}

void unlink_attachment(santp_conn *c, vdev_attach_info *a) {
    (a->prev ? a->prev->next : c->attach_list) = a->next;
    (a->next ? a->next->prev : c->attach_tail) = a->prev;
    // The null owner marks the attachment as unlinked, which makes a second kill_attachment on it
    // return without doing anything.
    a->prev = a->next = nullptr;
    a->owner = nullptr;
    --c->num_attach;
    g_owned.erase(a->attach_handle);
}

// Drops from the connection's list the attachments the I/O core released behind its back: the list
// is linked again from the live ones, in handle order, without reading a released record.
void prune(santp_conn *c) {
    std::vector<vdev_attach_info *> live;
    for (auto it = g_owned.begin(); it != g_owned.end();) {
        auto [conn, a] = it->second;
        if (conn != c) {
            ++it;
            continue;
        }
        // The pointer is compared before the owner is read, so the record is touched only when the
        // I/O core still knows it under this handle. The owner test also drops a record that now
        // belongs to something else.
        if (get_vdev_attach_info(it->first) == a && a->owner == c) {
            live.push_back(a);
            ++it;
        } else {
            tlog_msg(0, "santp, attachment %d was released by the I/O core\n", it->first);
            it = g_owned.erase(it);
        }
    }
    // The old links may lead through released records, so nothing of them is kept. With handles 3,
    // 5 and 9 owned and 5 released, the list becomes 3, 9 and num_attach 2.
    c->attach_list = c->attach_tail = nullptr;
    c->num_attach = 0;
    for (vdev_attach_info *a : live) {
        a->prev = c->attach_tail;
        a->next = nullptr;
        (c->attach_tail ? c->attach_tail->next : c->attach_list) = a;
        c->attach_tail = a;
        ++c->num_attach;
    }
}

// A zombie while commands run (the last completion kills it); otherwise unlinked, its callback
// cleared and detached. An attachment already unlinked is left alone.
void kill_attachment(vdev_attach_info *a) {
    auto *c = static_cast<santp_conn *>(a->owner);
    if (!c) return;
    // Set before the count is tested: from here santp_exec refuses new commands on the handle, so
    // cmdsout can only fall, and the completion that brings it to 0 calls this function again.
    a->zombie.store(1);
    if (a->cmdsout > 0) return;
    // Unlinking reads the record and its handle, so it comes before the detach, after which the
    // record may be gone and g_owned must no longer name it.
    unlink_attachment(c, a);
    // The I/O core reads the callback under the memory manager's lock.
    qlnmem_lock();
    a->detach_callback = nullptr;
    qlnmem_unlock();
    const int h = a->attach_handle;
    tlog_msg(1, "kill_attachment, handle %d\n", h);
    brevan_vdev_detach(h);
    // May free the connection. Callers that go on using it need a count in cmdsout, either their
    // request's or a temporary one as in kill_all.
    check_dead_connection(c);
}

// Every attachment of the connection; the record is held meanwhile.
void kill_all(santp_conn *c) {
    // The walk below reads each record, so the released ones have to be off the list first.
    prune(c);
    // Without this hold, killing the last attachment could let check_dead_connection free the
    // record while the loop and the decrement still need it. The hold also puts off the final
    // check, so callers run check_dead_connection themselves afterwards.
    ++c->cmdsout;
    for (vdev_attach_info *a = c->attach_list; a;) {
        // Taken beforehand because kill_attachment clears the links and may release the record.
        vdev_attach_info *next = a->next;
        kill_attachment(a);
        a = next;
    }
    --c->cmdsout;
}

// The I/O core removes one of our attachments from outside: the whole connection goes.
void santp_detach_callback(int handle) {
    SioCritsec cs;
    // Released already when the I/O core lets go of it itself: the connection is found by the handle.
    auto it = g_owned.find(handle);
    santp_conn *c = it != g_owned.end() ? it->second.first : nullptr;
    if (!c) {
        tlog_msg(1, "santp_detach_callback, handle %d is not a connection's\n", handle);
        return;
    }
    // Set before kill_all, so that check_dead_connection hangs the connection up even while
    // requests are still in flight.
    c->killed = 1;
    kill_all(c);
    check_dead_connection(c);
}

// ---- replies ------------------------------------------------------------------------------------

// A reply that cannot go is answered at once: its result released, the request no longer counted.
void send_reply(PSANRPC_REQ req, santp_conn *c, int status, vdev_result *res) {
    // status is the RPC-level outcome only; errno values and SCSI status travel in the reply words
    // under SANRPC_SUCCESS. When the reply is accepted, the request's count and res stay held
    // until on_reply_sent drops them.
    const int rc = SANRPCReply(req, status, res);
    if (rc == 0) return;
    tlog_msg(1, "santp, SANRPCReply returns %d\n", rc);
    if (res) res->destructor(res);
    // c is null for a request whose connection was unknown; on_request took no count for it, so
    // there is none to give back.
    if (c) {
        --c->cmdsout;
        check_dead_connection(c);
    }
}

// The words go out in list order, negatives in two's complement: -13 is sent as 0xFFFFFFF3.
void put_words(PSANRPC_REQ req, std::initializer_list<int32_t> ws) {
    for (int32_t w : ws) XDR_putlong(req->XDR_Reply, uint32_t(w));
}

void refuse_exec(PSANRPC_REQ req, santp_conn *c, int err) {
    // The same layout as an executed command with no sense and no data, so the client parses both
    // alike: status, 0, sense length 0, data length 0.
    put_words(req, {err, 0, 0, 0});
    send_reply(req, c, SANRPC_SUCCESS, nullptr);
}

bool authenticated(PSANRPC_REQ req) {
    return req->AuthType == int(SANRPC_AUTH_MACHINE) && req->CallerID >= 0;
}

bool get_word(PSANRPC_REQ req, uint32_t *w) {
    return XDR_getlong(req->XDR_Args, w) != 0;
}

// ---- attach and detach --------------------------------------------------------------------------

void santp_attach(PSANRPC_REQ req, santp_conn *c) {
    uint32_t vdev = 0, mode = 0;
    if (!get_word(req, &vdev) || !get_word(req, &mode)) {
        tlog_msg(0, "santp_attach, unable to get required arguments ");
        send_reply(req, c, SANRPC_GARBAGE_ARGS, nullptr);
        return;
    }
    int32_t where[4] = {SANTP_ARG_ABSENT, SANTP_ARG_ABSENT, SANTP_ARG_ABSENT, SANTP_ARG_ABSENT};
    // The optional words are positional and reading stops at the first one missing. A call with
    // vdev, mode and two more words gives host and channel, while id and lun stay
    // SANTP_ARG_ABSENT.
    for (int32_t &w : where) {
        uint32_t v;
        if (!get_word(req, &v)) break;
        w = int32_t(v);
    }
    if (!authenticated(req)) {
        tlog_msg(0, "santp_attach, caller is not authenticated (auth %d, callerID %d), return -EACCES\n",
                 req->AuthType, req->CallerID);
        put_words(req, {-13, 0, -1});
        send_reply(req, c, SANRPC_SUCCESS, nullptr);
        return;
    }
    const int h = brevan_vdev_attach(vdev, req->CallerID, int(mode), santp_detach_callback, where[0], where[1],
                                     where[2], where[3]);
    vdev_attach_info *a = h >= 0 ? get_vdev_attach_info(h) : nullptr;
    if (!a) {
        // A negative h is the error itself and is passed on; a valid handle without a record is
        // answered as -6.
        const int err = h >= 0 ? -6 : h;
        tlog_msg(0, "santp_attach, failed to attach vdev %d access %d, callerID %d, IPAddress: %08X, error: %d\n",
                 int(vdev), int(mode), req->CallerID, c->remote_ip, err);
        put_words(req, {err, 0, -1});
        send_reply(req, c, SANRPC_SUCCESS, nullptr);
        return;
    }
    tlog_msg(1, "santp_attach, caller %d, vdev %d, mode %d, handle %d", req->CallerID, int(vdev), int(mode), h);
    // Cleared before the attachment is linked, since santp_exec and finish_exec_scsi keep the
    // count balanced from here on and kill_attachment detaches only at 0.
    a->cmdsout = 0;
    link_attachment(c, a);
    put_words(req, {0, 0, h});
    send_reply(req, c, SANRPC_SUCCESS, nullptr);
}

void santp_detach(PSANRPC_REQ req, santp_conn *c) {
    uint32_t h = 0;
    if (!get_word(req, &h)) {
        tlog_msg(0, "santp_detach, unable to get the attach handle\n");
        send_reply(req, c, SANRPC_GARBAGE_ARGS, nullptr);
        return;
    }
    if (!authenticated(req)) {
        tlog_msg(0, "santp_detach, caller is not authenticated, return -EACCES\n");
        put_words(req, {-13, 0});
        send_reply(req, c, SANRPC_SUCCESS, nullptr);
        return;
    }
    vdev_attach_info *a = get_vdev_attach_info(int(h));
    // The owner test keeps a client from detaching an attachment of another connection by naming
    // its handle.
    if (!a || a->owner != c) {
        tlog_msg(0, "santp_detach, invalid handle %d, return -ENXIO\n", int(h));
        put_words(req, {-6, 0});
        send_reply(req, c, SANRPC_SUCCESS, nullptr);
        return;
    }
    tlog_msg(1, "santp_detach, callerID %d, handle %d", req->CallerID, int(h));
    // With commands still running this only marks the attachment a zombie; the client gets 0 all
    // the same, and the last completion does the detach. The connection outlives the call because
    // this request is counted in its cmdsout.
    kill_attachment(a);
    put_words(req, {0, 0});
    send_reply(req, c, SANRPC_SUCCESS, nullptr);
}

// ---- commands -----------------------------------------------------------------------------------

void finish_exec_scsi(vdev_result *res);

// Appends the read data by reference, up to want bytes; the length actually appended. A piece that
// does not end on a 4-byte boundary but is followed by more would be padded in the middle of the
// data, so from such a piece on the rest is copied into one segment.
uint32_t put_read_data(XDRPUT *x, vdev_result *res, uint32_t want) {
    const brevan_buffer_ops *ops = res->bufops;
    std::vector<std::pair<void *, uint32_t>> pieces;
    uint32_t total = 0;
    // Without a segment reader, or with nothing wanted, only a zero length word is written.
    if (ops && ops->getsegment && want) {
        if (ops->setpos) ops->setpos(res->bufops_param, 0);
        while (total < want) {
            // n goes in as the room left and comes back as the piece's size. A null or empty piece
            // ends the data early, and total is then smaller than want.
            uint32_t n = want - total;
            void *p = ops->getsegment(res->bufops_param, &n);
            if (!p || !n) break;
            if (n > want - total) n = want - total;
            pieces.emplace_back(p, n);
            total += n;
        }
    }
    // The length stands before the data on the wire, which is why the pieces are collected first
    // and written only once the total is known.
    XDR_putlong(x, total);
    size_t i = 0;
    for (; i < pieces.size(); ++i) {
        // Pieces of 512, 510 and 100 bytes: the first goes by reference, the other two are copied
        // as one run of 610. With only 512 and 510 both go by reference, because padding after the
        // last piece does no harm.
        if (pieces[i].second % 4 != 0 && i + 1 < pieces.size()) break;
        XDR_putmembuf(x, pieces[i].second, pieces[i].first);
    }
    if (i < pieces.size()) {
        std::vector<uint8_t> run;
        for (; i < pieces.size(); ++i) {
            const auto *p = static_cast<const uint8_t *>(pieces[i].first);
            run.insert(run.end(), p, p + pieces[i].second);
        }
        // Has to be the copying call: run is gone at the end of this block, while referenced
        // memory must last until the reply is sent.
        XDR_putbytes(x, uint32_t(run.size()), run.data());
    }
    return total;
}

void santp_exec(PSANRPC_REQ req, santp_conn *c) {
    const std::atomic<int> *flag = g_shutdown_flag.load();
    if (flag && flag->load()) {
        tlog_msg(0, "santp_exec, ShutdownFlag is set, return -ENODEV\n");
        return refuse_exec(req, c, -19);
    }
    // For calls that cannot be parsed: an RPC-level error with no reply words, unlike refuse_exec,
    // which answers a well-formed command with an errno.
    auto bad = [&](const char *what) {
        tlog_msg(0, "%s", what);
        send_reply(req, c, SANRPC_GARBAGE_ARGS, nullptr);
    };
    uint32_t cdblen = 0, dir = 0, datain = 0, nopts = 0, dataout = 0;
    uint8_t cdb[SANTP_MAX_CDB] = {};
    // The length is tested before the bytes are read, because cdb holds just SANTP_MAX_CDB bytes.
    // The reads from here down follow the wire order and cannot be rearranged.
    if (!get_word(req, &cdblen) || cdblen > SANTP_MAX_CDB || !XDR_getbytes(req->XDR_Args, cdblen, cdb))
        return bad("santp_exec, unable to get command\n");
    if (!get_word(req, &dir) || dir > SANTP_DIR_OUT) return bad("santp_exec, unable to get data direction\n");
    if (!get_word(req, &datain) || datain > SANTP_MAX_DATA)
        return bad("santp_exec, unable to get data in phase length\n");
    if (!get_word(req, &nopts) || nopts > SANTP_MAX_OPTIONS) return bad("santp_exec, unable to get options\n");
    int handle = -1;
    for (uint32_t i = 0; i < nopts; ++i) {
        uint32_t type = 0, value = 0;
        if (!get_word(req, &type) || !get_word(req, &value)) return bad("santp_exec, unable to get options data\n");
        // If the option is repeated the last one counts; if it is absent the handle stays -1 and
        // the command is refused with -6 below.
        if (type == SANTP_OPT_HANDLE) handle = int(value);
        // A time-out (type 1) is carried and not applied; other types are skipped.
    }
    if (!get_word(req, &dataout) || dataout > SANTP_MAX_DATA) return bad("santp_exec, unable to get data out size\n");
    if (dataout && dir != SANTP_DIR_OUT) return bad("santp_exec, only dataout should have data size\n");
    uint32_t pos = 0;
    // pos is where the data-out bytes begin. They are not read here; the position becomes the
    // buffer's offset further down.
    XDR_getpos(req->XDR_Args, &pos);
    // The data-out bytes must lie in the record, so the walker never runs off its end.
    const uint32_t padded = (dataout + 3) & ~3u;
    // A position at or past the record's end counts as nothing left instead of wrapping around.
    // For 510 bytes of data, padded is 512 and that many must remain; dataout is already limited,
    // so adding 3 cannot overflow.
    const uint32_t left = req->XDR_Args->nRecordBytes > pos ? req->XDR_Args->nRecordBytes - pos : 0;
    if (left < padded) return bad("santp_exec, unable to get data out size\n");

    // The identity must still be the one recorded at connect, since the connection's attachments
    // were made under it.
    if (req->CallerID != c->caller_id) {
        tlog_msg(0, "santp_exec, invalid caller ID %d (expecting %d) return -ENXIO\n", req->CallerID, c->caller_id);
        return refuse_exec(req, c, -6);
    }
    if (!authenticated(req)) {
        tlog_msg(0, "santp_exec, caller is not authenticated, return -EACCES\n");
        return refuse_exec(req, c, -13);
    }
    vdev_attach_info *a = handle >= 0 ? get_vdev_attach_info(handle) : nullptr;
    // Refuses handles of other connections, and zombies, whose detach only waits for the commands
    // already running.
    if (!a || a->owner != c || a->zombie.load()) {
        tlog_msg(0, "santp_exec, invalid handle %d return -ENXIO\n", handle);
        return refuse_exec(req, c, -6);
    }

    brevan_bufferdesc d{};
    d.bufsrc = 6;  // process memory
    if (dir == SANTP_DIR_IN) {
        // No buffer: SCSI execution provides one, and the reply borrows it.
        d.buftype = BV_BUF_NONE;
        d.buflen = datain;
        d.is_datain = 1;
    } else if (dir == SANTP_DIR_OUT) {
        d.buftype = BV_BUF_OPS;
        d.bufptr = const_cast<brevan_buffer_ops *>(&brevan_xdr_bufops);
        // The device reads the written data straight from the request's argument stream, so the
        // request must stay unanswered until the command completes.
        d.param = req->XDR_Args;
        d.buflen = dataout;
        d.bufofs = pos;
    }
    // Filled in, and the command counted, before the call below: finish_exec_scsi reads this
    // context and takes the count back, so both must be in place when it runs.
    req_user &u = area_of(req)->u;
    u.attach_handle = handle;
    u.attach = a;
    u.direction = dir;
    u.datain_len = datain;
    ++a->cmdsout;
    const int rc = req->Procedure == SANSCSI_FSIO
                       ? brevan_vdev_fsioexec(handle, cdblen, cdb, &d, finish_exec_scsi, req)
                       : brevan_vdev_scsiexec(handle, cdblen, cdb, &d, finish_exec_scsi, req);
    if (rc != 0) {
        // A nonzero return is taken as a command that never started and gets no completion, so the
        // count is undone and the answer sent here. If the attachment became a zombie meanwhile,
        // this may have been its last command.
        --a->cmdsout;
        if (a->zombie.load() && a->cmdsout == 0) kill_attachment(a);
        refuse_exec(req, c, rc);
    }
}

void finish_exec_scsi(vdev_result *res) {
    SioCritsec cs;
    auto *req = static_cast<PSANRPC_REQ>(res->user_param);
    req_user &u = area_of(req)->u;
    santp_conn *c = u.conn;
    vdev_attach_info *a = get_vdev_attach_info(u.attach_handle);
    if (a && a == u.attach && a->owner == c) {
        --a->cmdsout;
        // May detach and release the attachment, so a is not used afterwards. The connection stays
        // valid, as this request is still counted in its cmdsout.
        if (a->zombie.load() && a->cmdsout == 0) kill_attachment(a);
    } else {
        tlog_msg(0, "finish_exec_scsi, attachment %d is gone\n", u.attach_handle);
        if (c) prune(c);
    }
    if (res->status == kBusy) tlog_msg(0, "finish_exec_scsi, error BUSY (attach handle %d)\n", u.attach_handle);
    XDRPUT *x = req->XDR_Reply;
    XDR_putlong(x, res->status);
    XDR_putlong(x, 0);
    const uint32_t slen = res->sense_data ? res->sense_data_length : 0;
    XDR_putlong(x, slen);
    if (slen) XDR_putbytes(x, slen, res->sense_data);
    // Data is also returned alongside sense, so a partly successful read keeps its bytes. The
    // smaller length wins: 4096 asked and 512 transferred sends at most 512. Otherwise a zero
    // length word keeps the reply layout the same.
    if ((res->status == 0 || slen) && u.direction == SANTP_DIR_IN)
        put_read_data(x, res, res->actual_length < u.datain_len ? res->actual_length : u.datain_len);
    else
        XDR_putlong(x, 0);
    // res travels as the reply's tag because the reply borrows its read buffers; on_reply_sent
    // releases it. c may be gone after this call.
    send_reply(req, c, SANRPC_SUCCESS, res);
}

// ---- requests -----------------------------------------------------------------------------------

void handle_request(PSANRPC_REQ req) {
    // On the direct path from on_request this is a second hold on top of the one santp_callback
    // has, so the critical section must allow nesting.
    SioCritsec cs;
    // Looked up in on_request, and still valid after a trip through the event queue because the
    // request has been counted since then.
    santp_conn *c = area_of(req)->u.conn;
    if (!c) {
        tlog_msg(0, "sanrpc_request_received, cannot get connection handle");
        send_reply(req, nullptr, SANRPC_PROG_UNAVAIL, nullptr);
        return;
    }
    if (req->Program != SANSCSI_PROGRAM) return send_reply(req, c, SANRPC_PROG_UNAVAIL, nullptr);
    if (req->Version != SANSCSI_VERSION) return send_reply(req, c, SANRPC_PROG_MISMATCH, nullptr);
    switch (req->Procedure) {
        case SANSCSI_ATTACH:
            return santp_attach(req, c);
        case SANSCSI_DETACH:
            return santp_detach(req, c);
        case SANSCSI_EXEC:
        case SANSCSI_FSIO:
            return santp_exec(req, c);
        default:
            return send_reply(req, c, SANRPC_PROC_UNAVAIL, nullptr);
    }
}

void request_post(saniiio_user_post *p) {
    handle_request(req_of_post(p));
}

// ---- events -------------------------------------------------------------------------------------

void on_connected(SANRPC_CONN *ci) {
    sockaddr_in sa{};
    uint32_t len = sizeof sa;
    // If the address cannot be read it becomes 0xFFFFFFFF, which is not the loopback address.
    const uint32_t ip =
        SANRPCServerGetRemoteAddr(ci->hConn, &sa, &len) == 0 ? ntohl(sa.sin_addr.s_addr) : 0xFFFFFFFFu;
    const int caller = SANRPCServerGetCallerID(ci->hConn);
    int b[4];
    ip_bytes(ip, b);
    tlog_msg(1, "santp_connected, client id %d at %d.%d.%d.%d has connected with handle %u", caller, b[0], b[1],
             b[2], b[3], unsigned(ci->hConn));
    auto *c = g_conns.objlist ? static_cast<santp_conn *>(qlncoll_newkey(&g_conns, ci->hConn)) : nullptr;
    if (!c) {
        tlog_msg(0, "santp_connected, no room for more connections");
        // No record exists for this handle, so its later disconnect event is only traced.
        SANRPCServerDisconnect(ci->hConn, 1);
        return;
    }
    // check_dead_connection is deliberately not part of this path: a new record has neither
    // attachments nor requests and would be hung up before its first call.
    c->remote_ip = ip;
    c->caller_id = caller;
}

void on_request(PSANRPC_REQ req) {
    santp_conn *c = find_conn(req->hConn);
    req_area *ar = area_of(req);
    ar->u = req_user{};
    ar->u.attach_handle = -1;
    ar->u.conn = c;
    // Counted before either path below. The count is given back once, by on_reply_sent or, when
    // the reply cannot go, by send_reply.
    if (c) ++c->cmdsout;
    // A loopback client may be calling from the event thread itself: its request waits its turn.
    if (c && c->remote_ip != kLoopbackIp && is_event_thread()) {
        handle_request(req);
        return;
    }
    // The post lives inside the request, so there is nothing to allocate or free for it.
    ar->post.next = nullptr;
    ar->post.post = request_post;
    SANiiiOScheduleUserPost(&ar->post);
}

void on_reply_sent(SANRPC_SENT *s) {
    if (santp_conn *c = find_conn(s->hConn)) {
        --c->cmdsout;
        check_dead_connection(c);
    }
    // Released even when the connection is no longer found. The tag is null for replies made only
    // of words.
    if (s->pTag) {
        auto *res = static_cast<vdev_result *>(s->pTag);
        res->destructor(res);
    }
}

void on_disconnected(SANRPC_DISCONN *d) {
    santp_conn *c = find_conn(d->hConn);
    if (!c) {
        tlog_msg(1, "santp_disconnected, connection doesn't exist");
        return;
    }
    int b[4];
    ip_bytes(c->remote_ip, b);
    tlog_msg(1, "santp_disconnected, client id %d at %d.%d.%d.%d has disconnected handle %u", c->caller_id, b[0],
             b[1], b[2], b[3], unsigned(d->hConn));
    if (c->disconnected) return;
    // Set before kill_all so that the final check removes the record instead of hanging up again.
    // Attachments with running commands become zombies, and the record then stays until their
    // replies are done.
    c->disconnected = 1;
    kill_all(c);
    check_dead_connection(c);
}

}  // namespace

void santp_callback(int type, void *params) {
    SioCritsec cs;
    switch (type) {
        case SANRPC_CONNECTED:
            return on_connected(static_cast<SANRPC_CONN *>(params));
        case SANRPC_REQUEST_RECEIVED:
            return on_request(static_cast<PSANRPC_REQ>(params));
        case SANRPC_REPLY_SENT:
            return on_reply_sent(static_cast<SANRPC_SENT *>(params));
        case SANRPC_DISCONNECTED:
            return on_disconnected(static_cast<SANRPC_DISCONN *>(params));
        default:
            return;
    }
}

int santp_startup() {
    {
        SioCritsec cs;
        if (g_started) return -114;
        // Listening and the collection under one hold, so no connection comes in between.
        const int rc = SANRPCListen(SANSCSI_PROGRAM, santp_callback);
        if (rc != 0) return rc;
        qlncoll_init(&g_conns, nullptr);
        if (qlncoll_new(&g_conns, "santp_conn", int(sizeof(santp_conn)), 0, SANTP_MAX_CONNS)) {
            g_started = true;
            return 0;
        }
    }
    tlog_msg(0, "santp_startup, cannot create the connection collection");
    // Called after the block above has let go of the critical section, because santp_shutdown
    // sleeps between passes and must not do so while holding it.
    santp_shutdown();
    return -12;
}

int santp_shutdown() {
    const int rc = SANRPCStopListening(SANSCSI_PROGRAM);
    // On an error nothing has been changed: the connections stay and g_started remains set.
    if (rc != 0) return rc;
    bool left = true;
    for (int pass = 0; pass < kShutdownPasses; ++pass) {
        {
            SioCritsec cs;
            if (!g_conns.objlist || qlncoll_count(&g_conns) == 0) {
                left = false;
                break;
            }
            for (auto *c = static_cast<santp_conn *>(qlncoll_getnextkey(&g_conns, 0)); c;) {
                // Kept because c may be freed below; the walk goes on from the key, not from the
                // record.
                const SANRPC_HANDLE h = c->hConn;
                // Keeps the record through kill_all and the disconnect, both of which still need
                // it, until check_dead_connection decides.
                ++c->cmdsout;
                kill_all(c);
                disconnect(c);
                --c->cmdsout;
                check_dead_connection(c);
                c = static_cast<santp_conn *>(qlncoll_getnextkey(&g_conns, h));
            }
        }
        // Outside the critical section, so that completions, reply-sent and disconnect events can
        // run and empty the collection before the next pass.
        brevan_sleep(50);
    }
    SioCritsec cs;
    // Counted again because the last connections may have gone during the final sleep. If some
    // remain, the collection and g_started are left as they are: late events still find their
    // records, and santp_startup answers -114.
    if (left && g_conns.objlist && qlncoll_count(&g_conns) != 0) {
        tlog_msg(0, "santp_shutdown, could not gracefully disconnect connections");
        return 0;
    }
    if (g_conns.objlist) qln_destroy_objectlist(g_conns.objlist);
    qlncoll_init(&g_conns, nullptr);
    g_owned.clear();
    g_started = false;
    return 0;
}

void santp_set_shutdown_flag(const std::atomic<int> *flag) {
    // The pointer is kept, not the value, so a flag raised later is seen by the next command, and
    // the flag must outlive its use here.
    g_shutdown_flag.store(flag);
}

uint32_t santp_connection_count() {
    SioCritsec cs;
    return g_conns.objlist ? qlncoll_count(&g_conns) : 0;
}
