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

namespace trace {
// A record argument: its address, and its id and size when they can be read.
struct Record {
    explicit Record(const void *r) : record(r) {}
    void Put(Line &line) const {
        RecordHeader header{};
        line.PutPointer("record", record);
        if (PeekRecord(record, &header)) {
            line.PutHex("record_id", header.id);
            line.PutNumber("record_size", header.size);
        }
    }
    const void *record;
};
}  // namespace trace

// Runs exported(body) and, with the trace on, writes the call's line after
// it, for the handle the call is on. describe(line, result) adds the
// arguments.
template <class Exported, class Describe, class Body>
BRIMAPI_RESULT TracedCall(const char *name, const void *handle, Exported &&exported, Describe &&describe,
                          Body &&body) {
    if (!trace::Enabled(trace::kCalls)) return exported(body);
    trace::HandleScope scope(handle);
    const uint64_t start = trace::NowUs();
    const BRIMAPI_RESULT r = exported(body);
    trace::Line line(trace::event::kCall);
    line.Add(trace::Text("call", name));
    describe(line, r);
    line.Add(trace::Code("result", static_cast<HRESULT>(r)), trace::Since(start));
    return r;
}

}  // namespace brim
