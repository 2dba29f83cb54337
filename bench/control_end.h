// Ends a control object of the library's core the way the library does:
// End, then the creator's reference goes (its threads keep it until they are
// done with it). For the programs that link the core.
#pragma once

#include "control/brim_control.h"

namespace bench {

inline void EndControl(brim::CBRIMControl *control,
                       brim::CHandleBase::Ending ending = brim::CHandleBase::Ending::DestroyOnly) {
    control->End(ending);
    control->Release();
}

}  // namespace bench
