// The names of the trace's lines (the "event" member), for the library that
// writes them and for the tools that read them (brimctl's printer, the
// service simulator's replay). A new kind of line gets its name here and a
// row in the trace section of docs/troubleshooting.md.
#pragma once

namespace brim::trace::event {

// The trace switched on: level, process, file_limit_kb, flush_ms.
inline constexpr char kTraceStart[] = "trace.start";
// Lines lost since the last one written: count.
inline constexpr char kTraceDropped[] = "trace.dropped";
// One exported call: call, its arguments, result, duration_us.
inline constexpr char kCall[] = "call";
// A step of open or close, or one call to the device service: step, result.
inline constexpr char kStep[] = "step";
// A processor fault caught at a boundary and turned into a result: code.
inline constexpr char kFault[] = "fault";
// The device-management library.
inline constexpr char kDmLoad[] = "dm.load";
inline constexpr char kDmCall[] = "dm.call";
inline constexpr char kDmUnload[] = "dm.unload";
inline constexpr char kDmReload[] = "dm.reload";
// Indications on their way to the application's receivers.
inline constexpr char kNotificationQueued[] = "notification.queued";
inline constexpr char kNotificationDropped[] = "notification.dropped";
inline constexpr char kNotificationDelivered[] = "notification.delivered";
// Message bodies as they crossed to and from the device service.
inline constexpr char kWireSend[] = "wire.send";
inline constexpr char kWireIndication[] = "wire.indication";
inline constexpr char kWireServiceEvent[] = "wire.service_event";

}  // namespace brim::trace::event
