// Host side of the kernel stand-in: what the outside Fibre Channel and iSCSI target drivers do. An
// initiator attaches to a virtual device (upcall 4, answered with a handle), sends SCSI commands with
// data in or out (upcall 5, completed by control request 7), detaches (upcalls 7, 8, 9), resets
// (upcall 11, completed by request 27) and hears of the server's detach requests (request 50).
//
// Tests call this in process; the iSCSI front end sits on it. Every completion and notice runs on the
// stand-in's host thread, never on the caller's or the server's thread. All calls are thread-safe.
// The module must be loaded (its control node exists); calls answer -ENODEV otherwise.
#pragma once

#include <cstdint>

struct kbv_initiator;

enum { KBV_TRANSPORT_FC = 2, KBV_TRANSPORT_ISCSI = 3 };

// What the host sees of one command.
struct kbv_host_result {
    int32_t raw_status;      // the status the server completed with (vdev_result encoding) or a local one
    uint8_t scsi_status;     // 0 GOOD, 2 CHECK CONDITION, 8 BUSY, 18h RESERVATION CONFLICT, 28h TASK SET FULL
    uint8_t sense[252];
    uint32_t sense_len;
    uint32_t data_in_len;    // bytes placed in the host's buffer
};

typedef void (*kbv_host_done_fn)(void *user, const kbv_host_result *res);
// The server asked (request 50) that the initiator let go of handle. Null: a quiet detach is sent.
typedef void (*kbv_host_detach_fn)(void *user, kbv_initiator *ini, int handle);
// A reset finished: status 0, or a negative errno (-ETIMEDOUT when the server never completed it).
typedef void (*kbv_host_reset_fn)(void *user, int status);

// An initiator of one transport with its own detach-callback token. Null when no module is loaded.
kbv_initiator *kbv_host_new(int transport, kbv_host_detach_fn on_detach, void *user);
// Later completions of its commands are dropped. Detach it first when the server should know.
void kbv_host_free(kbv_initiator *ini);
void *kbv_host_token(const kbv_initiator *ini);

// Attaches and waits for the answer (at most host_answer_timeout_ms, on the clock seam). Answers the
// handle (> 0) or the server's negative result; -ETIMEDOUT, and a late positive answer is undone by a
// quiet detach.
int kbv_host_attach(kbv_initiator *ini, uint32_t vdev_id, int client_id, int attach_mode, int host,
                    int channel, int id, int lun);
// Detach (upcall 7, or 8 when quiet) and wait for the server's result.
int kbv_host_detach(kbv_initiator *ini, bool quiet);
// Upcall 9 with the initiator's token: the server drops every attachment using it; answers the count.
int kbv_host_detach_all(kbv_initiator *ini);

// Sends one command. data_out (out_len bytes) or data_in (room in_len) name the host's memory, which must
// stay valid until done runs. A CDB longer than 16 bytes reaches the server as it stands (cmdlen tells).
// Answers 0; done then runs exactly once (also for local refusals: no queue room gives BUSY, a handle
// the server asked back gives ILLEGAL REQUEST 25h/00h).
int kbv_host_exec(kbv_initiator *ini, const uint8_t *cdb, uint32_t cdblen, const void *data_out, uint32_t out_len,
                  void *data_in, uint32_t in_len, kbv_host_done_fn done, void *user);
// The same, waiting for the result (for tests and simple callers; never on the host thread).
int kbv_host_exec_sync(kbv_initiator *ini, const uint8_t *cdb, uint32_t cdblen, const void *data_out,
                       uint32_t out_len, void *data_in, uint32_t in_len, kbv_host_result *res);

// Host commands the module has sent to the server and not yet seen completed (all initiators); 0
// when no module is loaded. For the target drivers' status lines.
int kbv_host_outstanding();
// How long a frame of the host channel may take once it has begun (the setting host_frame_timeout_ms;
// its default when no module is loaded).
uint32_t kbv_host_frame_timeout_ms();

// Upcall 11: resets devices (is_client 0: the listed device ids; 1: devices of the listed clients; no
// items: every device). More than 1024 items answer -EINVAL and send nothing. done runs once.
int kbv_host_reset(int is_client, const uint32_t *items, uint32_t num_items, kbv_host_reset_fn done, void *user);
