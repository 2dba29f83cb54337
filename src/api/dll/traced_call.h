// The trace of one exported call: its name, arguments, result and duration.
// With tracing off the call costs one compare before the body runs as it
// always does.
#pragma once

#include <cstdint>

#include "brimapi.h"
#include "common/guard.h"
#include "common/trace.h"
#include "common/validate.h"

namespace brim {

// The size and id of a record the caller handed in, read under a guard;
// false when the pointer does not reach 8 readable bytes.
inline bool PeekRecord(const void *record, RecordHeader *out) noexcept {
    if (!IsReadable(record, sizeof(RecordHeader))) return false;
    return SUCCEEDED(Guarded([&] { *out = *static_cast<const RecordHeader *>(record); }));
}

inline void TraceRecordArgument(trace::Line &line, const void *record) noexcept {
    RecordHeader header{};
    line.Pointer("record", record);
    if (PeekRecord(record, &header)) line.Hex("record_id", header.id).Number("record_size", header.size);
}

// Runs exported(body) and, with the trace on, writes the call's line after
// it. describe(line, result) adds the arguments.
template <class Exported, class Describe, class Body>
BRIMAPI_RESULT TracedCall(const char *name, const void *handle, Exported &&exported, Describe &&describe,
                          Body &&body) {
    if (!trace::Enabled(trace::kCalls)) return exported(body);
    trace::HandleScope scope(handle);
    const uint64_t start = trace::NowUs();
    const BRIMAPI_RESULT r = exported(body);
    trace::Line line("call", handle);
    line.Text("call", name);
    describe(line, r);
    line.Code("result", static_cast<HRESULT>(r)).DurationSince(start);
    return r;
}

}  // namespace brim
