#include "devinfo/dm_tokens.h"

#include <map>

#include "common/result.h"

namespace brim::detail {

namespace {

struct Session {
    ZvxHandle handle;
    uint64_t load;
};

std::map<uintptr_t, Session> g_sessions BRIM_GUARDED_BY(g_loaderLock);
uintptr_t g_lastToken BRIM_GUARDED_BY(g_loaderLock) = 0;

// Tokens lie outside every address a process can use, so one handed to the
// library by mistake faults at once instead of naming something.
constexpr uintptr_t kTokenBase = 0xD0000000'00000000ull;

}  // namespace

HRESULT HandleOfToken(ZvxHandle token, uint64_t currentLoad, bool forget, ZvxHandle *handle) {
    const auto it = g_sessions.find(reinterpret_cast<uintptr_t>(token));
    if (it == g_sessions.end()) return Hr(BRIMAPI_E_NOT_INITIALIZED);
    const Session session = it->second;
    if (forget) g_sessions.erase(it);
    if (session.load != currentLoad) return Hr(BRIMAPI_E_NOT_INITIALIZED);
    *handle = session.handle;
    return S_OK;
}

ZvxHandle NewToken(ZvxHandle handle, uint64_t currentLoad) {
    try {
        const uintptr_t token = kTokenBase + ++g_lastToken;
        g_sessions.emplace(token, Session{handle, currentLoad});
        return reinterpret_cast<ZvxHandle>(token);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace brim::detail
