// Owner of a temporary copy of wire bytes: zeroed, then freed.
#pragma once

#include <cstdint>

#include "codec/record_memory.h"

namespace brim {

class WipedBlock {
public:
    WipedBlock() = default;
    ~WipedBlock() { reset(); }
    WipedBlock(const WipedBlock &) = delete;
    WipedBlock &operator=(const WipedBlock &) = delete;

    uint8_t **put() {
        reset();
        return &bytes_;
    }
    uint8_t *get() const { return bytes_; }
    void reset() {
        if (bytes_ != nullptr) FreeBlock(bytes_, true);
        bytes_ = nullptr;
    }

private:
    uint8_t *bytes_ = nullptr;
};

}  // namespace brim
