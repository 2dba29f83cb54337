// The simulated phone behind the service: the reply body of every request
// message and the numbered indication bodies, built from the device profile
// with the simulator's own writer.
#pragma once

#include <windows.h>

#include <cstdint>
#include <set>

#include "profile.h"
#include "wire.h"

namespace brimsim {

// Service codes of the simulated device (severity 1, facility 4).
constexpr HRESULT kCodeNotConnected = static_cast<HRESULT>(0x80043601);
constexpr HRESULT kCodeBadRequest = static_cast<HRESULT>(0x80043603);
constexpr HRESULT kCodeUnknown = static_cast<HRESULT>(0x80043604);
constexpr HRESULT kCodeNotOpened = static_cast<HRESULT>(0x80043606);
constexpr HRESULT kCodeUnknownDevice = static_cast<HRESULT>(0x80043609);

// The five resources the service offers.
bool IsKnownResource(uint16_t resource);

// The twelve indication ids (resource << 8 | message type), in the order
// EmitNumbered(0, ...) cycles through them.
constexpr uint32_t kIndicationIds[12] = {0x6FE, 0x6FF, 0xBFD, 0xBFE, 0xBFF, 0x4F7,
                                         0x4FA, 0x4FC, 0x4FD, 0x4FE, 0x4FF, 0x10FF};
bool IsIndicationId(uint32_t id);

struct RequestOutcome {
    HRESULT code = S_OK;
    Bytes reply;
    bool registration = false;         // a 0x0B notification-registration request
    std::set<uint8_t> registeredTypes;  // its list of message types
};

// Answers one request as the device would. listEntries is the number of
// entries of the list replies (resource 0x10).
RequestOutcome AnswerRequest(const ServiceValues &values, ULONG listEntries, uint16_t resource,
                             uint16_t messageType, uint16_t replyType, const Bytes &request);

// The body of a device indication of the given id carrying the sequence
// number; false for an id that is not an indication.
bool BuildNumberedIndication(const ServiceValues &values, uint32_t id, uint32_t sequence, Bytes *body);

}  // namespace brimsim
