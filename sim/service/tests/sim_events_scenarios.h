// Scenarios shared by the in-process and the out-of-process event tests: a
// round trip through Send and every numbered indication reaching a sink from
// the service's own thread.
#pragma once

#include "sim_test_support.h"

namespace simtest {

// UTF-16 units of a text, high byte first, as hex.
std::string UnitsHex(const std::wstring &text);

// The numbered bodies of EmitNumbered(0, 12) right after a Reset, in order,
// with the built-in profile's values.
struct NumberedCase {
    USHORT resource, messageType;
    std::string body;
};
std::vector<NumberedCase> FirstTwelveNumbered();

// Opens a chain in the context, checks a Send round trip, registers the 0x0B
// types, advises a sink and checks the twelve numbered indications and a
// service event arriving in order, each once, on a thread other than the
// caller's unless the caller is a single-threaded apartment (callbacks then
// come through its message pump, on its own thread).
void RoundTripAndCallbacks(DWORD context, bool singleThreadedApartment);

}  // namespace simtest
