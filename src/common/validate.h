// Pointer validation: a pointer from outside (or read from a table or object
// before a call through it) counts as absent when it is null or the memory
// it points to cannot be read.
//
// The probe reads the memory itself, inside a structured-exception frame of
// its own, exactly as the platform's IsBadCodePtr and IsBadReadPtr do (the
// first and last byte, and one in every page between): the same answer,
// without a call into the platform and its frame for every pointer looked
// at (a delivery probes four, a send a dozen). A probe that faults answers
// "unreadable" and touches nothing else; a guard page's one-time fault is
// taken by the probe as the platform's would be.
#pragma once

#include <windows.h>

#include <cstddef>

namespace brim {

// [p, p + size) can be read; size 0 reads nothing.
// Not noexcept: the frame below must see the fault it claims.
bool ProbeReadable(const void *p, size_t size);

inline bool IsValidPointer(const void *p) { return p != nullptr && ProbeReadable(p, 1); }

// The whole range [p, p + size) is readable.
inline bool IsReadable(const void *p, size_t size) { return p != nullptr && ProbeReadable(p, size); }

// The whole range [p, p + size) is writable.
inline bool IsWritable(void *p, size_t size) {
    return p != nullptr && !IsBadWritePtr(p, size);
}

}  // namespace brim
