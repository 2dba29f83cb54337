// The request records the send benchmarks use, filled as an application
// fills them anew for every send.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <cstdint>
#include <cstring>

#include "brimapi.h"

namespace bench {

struct SendRequest {
    union {
        RecordHeader header;
        BRIMAPI_Msg0401 m0401;
        BRIMAPI_Msg0402 m0402;
        BRIMAPI_Msg1001 m1001;
    };
};

// 0x0401 carries a number item on the process heap, which its FreeMessage
// releases; 0x0402 a reference; anything else is sent as an empty 0x1001.
inline void FillSendRequest(SendRequest &r, uint32_t id) {
    std::memset(&r, 0, sizeof r);
    if (id == BRIMAPI_MSG_0401) {
        r.m0401.header = {sizeof(BRIMAPI_Msg0401), id};
        r.m0401.option = 1;
        r.m0401.reference = 7;
        auto *item = static_cast<TextItem *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(TextItem)));
        item->size = sizeof(TextItem);
        item->kind = 1;
        item->numberType = 0x81;
        item->text = SysAllocString(L"+4930123456789");
        r.m0401.number = item;
    } else if (id == BRIMAPI_MSG_0402) {
        r.m0402.header = {sizeof(BRIMAPI_Msg0402), id};
        r.m0402.reference = 5;
    } else {
        r.m1001.header = {sizeof(BRIMAPI_Msg1001), id};
    }
}

}  // namespace bench
