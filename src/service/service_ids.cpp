// The service's class id is declared by the generated header; this is its one
// definition in the library.
#include <initguid.h>

#include "brim_service.h"
