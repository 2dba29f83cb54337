// brimapi.hpp compiled with -fno-exceptions: the Try forms are all there is,
// and they need no exception support.
#include "brimapi.hpp"

static_assert(BRIMAPI_HPP_EXCEPTIONS == 0, "this file is built without exceptions");

int OpenSendAndReceiveWithoutExceptions() {
    brimapi::Library library(nullptr);
    if (BRIMAPI_FAILED(brimapi::Library::TryInitialize(&library))) return 1;
    brimapi::Device device;
    if (BRIMAPI_FAILED(brimapi::Device::TryOpen(L"SIMDEV-0001", &device))) return 2;
    int received = 0;
    brimapi::Receiver receiver;
    brimapi::Receiver::TryRegister(device, [&received](const brimapi::Notification &) { ++received; }, &receiver);
    brimapi::Request<BRIMAPI_Msg0402> request;
    request->reference = 5;
    return BRIMAPI_FAILED(device.TrySend(request)) ? 3 : 0;
}
