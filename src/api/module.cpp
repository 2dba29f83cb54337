#include "api/module.h"

namespace brim {

namespace {
HMODULE g_module = nullptr;
}

uint32_t g_initCount = 0;

HMODULE ModuleHandle() { return g_module; }
void SetModuleHandle(HMODULE module) { g_module = module; }

}  // namespace brim
