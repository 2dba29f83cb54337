// Pointer validation: a pointer from outside (or read from a table or object
// before a call through it) counts as absent when it is null or the platform
// reports the memory it points to as unreadable.
#pragma once

#include <windows.h>

namespace brim {

inline bool IsValidPointer(const void *p) {
    return p != nullptr && !IsBadCodePtr(reinterpret_cast<FARPROC>(const_cast<void *>(p)));
}

// The whole range [p, p + size) is readable.
inline bool IsReadable(const void *p, size_t size) {
    return p != nullptr && !IsBadReadPtr(p, size);
}

// The whole range [p, p + size) is writable.
inline bool IsWritable(void *p, size_t size) {
    return p != nullptr && !IsBadWritePtr(p, size);
}

}  // namespace brim
