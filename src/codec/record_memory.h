// Record memory: blocks on the process heap and BSTR copies. Records the
// library allocates, and every block hanging from a record, come from here, so
// that the releasers and the caller agree on who frees what.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <cstdint>

namespace brim {

// A zeroed block of size bytes, or a copy of size bytes from source when
// source is readable. Null when the heap has no room.
void *AllocBlock(uint32_t size, const void *source);

// Frees a block of the process heap, zeroing its whole size first when wipe
// is set (temporary copies of wire bytes). Null, and pointers the heap does
// not own, are left alone. Always S_OK.
HRESULT FreeBlock(void *block, bool wipe);

// A new BSTR copy of a NUL-terminated string; null for a null or unreadable
// string, or when the string allocator has no room.
BSTR AllocBstr(const wchar_t *text);

// Frees a BSTR unless it is null or unreadable. Returns null, so a field can be
// cleared with the result: field = FreeBstr(field).
BSTR FreeBstr(BSTR s);

// A NUL-terminated string whose every unit up to the terminator is readable.
bool IsReadableString(const wchar_t *text);

}  // namespace brim
