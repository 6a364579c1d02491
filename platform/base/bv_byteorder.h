// Byte-order helpers for fixed formats: every on-disk and wire field is read and written byte by byte
// at its offset, never by copying a native struct.
#pragma once

#include <cstddef>
#include <cstdint>

inline uint16_t load_be16(const void *p) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}
inline uint32_t load_be32(const void *p) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}
inline uint64_t load_be64(const void *p) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return uint64_t(load_be32(b)) << 32 | load_be32(b + 4);
}
inline uint16_t load_le16(const void *p) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return static_cast<uint16_t>(b[1] << 8 | b[0]);
}
inline uint32_t load_le32(const void *p) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | uint32_t(b[0]);
}
inline uint64_t load_le64(const void *p) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return uint64_t(load_le32(b + 4)) << 32 | load_le32(b);
}

inline void store_be16(void *p, uint16_t v) {
    uint8_t *b = static_cast<uint8_t *>(p);
    b[0] = uint8_t(v >> 8);
    b[1] = uint8_t(v);
}
inline void store_be32(void *p, uint32_t v) {
    uint8_t *b = static_cast<uint8_t *>(p);
    b[0] = uint8_t(v >> 24);
    b[1] = uint8_t(v >> 16);
    b[2] = uint8_t(v >> 8);
    b[3] = uint8_t(v);
}
inline void store_be64(void *p, uint64_t v) {
    uint8_t *b = static_cast<uint8_t *>(p);
    store_be32(b, uint32_t(v >> 32));
    store_be32(b + 4, uint32_t(v));
}
inline void store_le16(void *p, uint16_t v) {
    uint8_t *b = static_cast<uint8_t *>(p);
    b[0] = uint8_t(v);
    b[1] = uint8_t(v >> 8);
}
inline void store_le32(void *p, uint32_t v) {
    uint8_t *b = static_cast<uint8_t *>(p);
    b[0] = uint8_t(v);
    b[1] = uint8_t(v >> 8);
    b[2] = uint8_t(v >> 16);
    b[3] = uint8_t(v >> 24);
}
inline void store_le64(void *p, uint64_t v) {
    uint8_t *b = static_cast<uint8_t *>(p);
    store_le32(b, uint32_t(v));
    store_le32(b + 4, uint32_t(v >> 32));
}

// XDR pads every opaque or string to a multiple of four bytes.
inline constexpr size_t xdr_pad(size_t n) { return (4 - n % 4) % 4; }

// RPC record mark over a stream: bit 31 flags the last fragment, the low 31 bits carry its length.
inline constexpr uint32_t RPC_LAST_FRAG = 0x80000000u;
inline constexpr uint32_t rpc_recmark(uint32_t len, bool last) {
    return (len & 0x7fffffffu) | (last ? RPC_LAST_FRAG : 0u);
}
inline constexpr uint32_t rpc_recmark_len(uint32_t mark) { return mark & 0x7fffffffu; }
inline constexpr bool rpc_recmark_last(uint32_t mark) { return (mark & RPC_LAST_FRAG) != 0; }
