/*
 * brimapi_records.h - native record layouts of the supported messages.
 * Included by brimapi.h; not meant to be included on its own.
 *
 * Records are little-endian structures with natural alignment and 8-byte
 * pointers; each starts with a RecordHeader. Strings are BSTRs (BRIMAPI_BSTR),
 * blocks hanging from a record live on the process heap.
 */
#ifndef BRIMAPI_RECORDS_H
#define BRIMAPI_RECORDS_H

typedef wchar_t *BRIMAPI_BSTR; /* a BSTR of the system string allocator */

#endif /* BRIMAPI_RECORDS_H */
