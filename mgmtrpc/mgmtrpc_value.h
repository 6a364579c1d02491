// Test equipment: a record of any type on the heap, and its bytes through a memory stream.
#pragma once

#include <cstdint>
#include <vector>

#include "TesselRPC_testgen.h"

namespace mgmtrpc {

// A zero-filled record of the type, released with its codec (everything a decode or fill allocated)
// and freed when it goes.
class Value {
  public:
    explicit Value(const TypeInfo *ti);
    Value(const TypeInfo *ti, uint32_t seed);  // filled from the seed
    ~Value();
    Value(const Value &) = delete;
    Value &operator=(const Value &) = delete;
    void *get() const { return p_; }
    template <class T>
    T *as() const {
        return static_cast<T *>(p_);
    }
    bool operator==(const Value &o) const { return ti_->equal(p_, o.p_); }

  private:
    const TypeInfo *ti_;
    void *p_;
};

// The bytes of objp in the codec's encoding, through a memory stream of cap bytes; false when the codec
// fails.
bool wire_encode(qlnrpc::xdrproc_t codec, void *objp, std::vector<uint8_t> *out, uint32_t cap = 1u << 20);
// Decodes the bytes into objp; used is what the codec consumed. False when the codec fails.
bool wire_decode(qlnrpc::xdrproc_t codec, const std::vector<uint8_t> &in, void *objp,
                 uint32_t *used = nullptr);

}  // namespace mgmtrpc
