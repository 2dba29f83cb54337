/*
 * Holds one process-wide module handle, null until the setter stores it.
 */
#include "api/module.h"

namespace brim {

namespace {
HMODULE g_module = nullptr;
}

HMODULE ModuleHandle() { return g_module; }
void SetModuleHandle(HMODULE module) { g_module = module; }

}  // namespace brim
