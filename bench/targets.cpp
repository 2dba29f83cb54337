#include "targets.h"

namespace bench {

Aim AimOf(Target target) {
    switch (target) {
        case Target::None: return {Goal::None, 0};
        case Target::SendDirect: return {Goal::AtMost, 1.1};
        case Target::SendWorker: return {Goal::AtMost, 1.05};
        case Target::SendOutOfProcess: return {Goal::AtMost, 1.02};
        case Target::TraceOn: return {Goal::AtMost, 1.25};
        case Target::TraceLevel: return {Goal::None, 0};
        case Target::Refusal: return {Goal::AtMost, 0.5};
        case Target::FailedOpen: return {Goal::None, 0};
        case Target::CountedSameSteps: return {Goal::Counted, 0};
        case Target::CountedOpenClose: return {Goal::Counted, 0};
        case Target::OpenCloseRaw: return {Goal::None, 0};
        case Target::OpenCloseFair: return {Goal::AtMost, 1.3};
        case Target::OpenCloseFairAndSteps: return {Goal::AtMost, 1.3};
        case Target::ScaleGrowth: return {Goal::AtMost, 1.5};
        case Target::GrowthBytes: return {Goal::AtMost, 1.0};
        case Target::GrowthHandles: return {Goal::AtMost, 1.0};
        case Target::OwnGrowthBytes: return {Goal::AtMost, 1.0};
        case Target::OwnGrowthHandles: return {Goal::AtMost, 1.0};
        case Target::FourThreadSends: return {Goal::AtLeast, 1.5};
        case Target::CodecRow: return {Goal::AtMost, 2.0};
        case Target::HandOff: return {Goal::AtMost, 2.0};
        case Target::HandOffSlowReceiver: return {Goal::AtMost, 1.25};
        case Target::DeliveryRate: return {Goal::AtLeast, 1.0};
        case Target::ControlSend: return {Goal::AtMost, 1.1};
        case Target::BurstHeldPerItem: return {Goal::AtMost, 1.25};
        case Target::BurstHeapAfter: return {Goal::AtMost, 1.0};
        case Target::RegistryLookup: return {Goal::AtMost, 3.0};
        case Target::HandlesFromThreads: return {Goal::AtLeast, 0.9};
    }
    return {Goal::None, 0};
}

}  // namespace bench
