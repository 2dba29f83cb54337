// The service's COM classes: the locator, the service object (binding and
// device connection), the IBrimService object with its connection point, and
// the class factory. Each also answers IBrimSimControl.
#pragma once

#include <windows.h>
#include <ocidl.h>

#include "brim_sim.h"

namespace brimsim {

// A new ServiceLocator object for riid.
HRESULT CreateLocator(IUnknown *outer, REFIID riid, void **object);

// The class factory of ServiceLocator; a static object that counts
// LockServer on the server's lifetime.
IClassFactory *LocatorFactory();

}  // namespace brimsim
