// iSCSI PDU framing, digests, LUN encoding and text keys (RFC 7143). Shared by the target and tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// What login settled for one connection.
struct kiscsi_params {
    uint32_t send_max = 8192;   // the initiator's MaxRecvDataSegmentLength
    uint32_t first_burst = 65536;
    uint32_t max_burst = 262144;
    bool immediate = true;
    bool initial_r2t = true;
    bool header_digest = false, data_digest = false;
    bool digests_on = false;   // digests apply from the first PDU after the final login response
};

uint32_t kiscsi_crc32c(const void *p, size_t n, uint32_t crc = 0);

// Reads one PDU: the 48-byte header (AHS skipped) and its data segment. 0; -EMSGSIZE when the segment
// is longer than limit; -EBADMSG on a digest mismatch; -EPIPE at end of stream or on a read error;
// -EAGAIN when the socket's receive time-out passed before the PDU began. A time-out inside a PDU is
// waited through when patient, else taken as the end of the stream.
int kiscsi_read_pdu(int fd, const kiscsi_params *p, uint8_t *bhs, std::vector<uint8_t> *data, uint32_t limit,
                    bool patient = true);
// Writes header, data, padding and the digests in effect; sets the data length in the header.
int kiscsi_write_pdu(int fd, const kiscsi_params *p, uint8_t *bhs, const void *data, uint32_t len);

// LUN field: peripheral addressing below 256, flat addressing up to 16383.
std::array<uint8_t, 8> kiscsi_lun_bytes(int lun);
int kiscsi_lun_number(const uint8_t *field);   // -1 for a form we do not hand out
uint32_t kiscsi_cdb_len(const uint8_t *cdb);

// Text keys: key=value pairs, each ended by a NUL.
struct kiscsi_kv {
    std::vector<std::pair<std::string, std::string>> kv;
    bool has(const std::string &k) const;
    std::string get(const std::string &k) const;
    void add(const std::string &k, const std::string &v) { kv.emplace_back(k, v); }
    std::vector<uint8_t> bytes() const;
};
bool kiscsi_kv_parse(const std::vector<uint8_t> &data, kiscsi_kv *out);
// Answers the operational keys offered in in (into out) and records the outcome in p.
void kiscsi_negotiate(kiscsi_params *p, const kiscsi_kv &in, kiscsi_kv *out, uint32_t our_max_recv,
                      uint32_t our_max_burst);
