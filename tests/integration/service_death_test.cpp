// The device service's process killed hard (TerminateProcess) while a handle
// is open, in both service modes: idle, inside a send, inside a
// registration, during a delivery. Each case runs in a child process
// (service_death_child) judged by its exit code within a bound: a call that
// hangs, a fault, or a code other than the documented one fails it. The
// suite is serial: it kills the out-of-process simulator every other
// out-of-process test would share.
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"

namespace {

struct DeathCase {
    const wchar_t *scenario;
    const char *name;
};

const DeathCase kCases[] = {
    {L"idle", "idle"},
    {L"send", "inside a send"},
    {L"register", "inside a registration"},
    {L"delivery", "during a delivery"},
};

void RunCases(const wchar_t *mode) {
    for (const DeathCase &c : kCases) {
        SCOPED_TRACE(c.name);
        std::string why;
        const DWORD code = integration::RunChild(L"service_death_child.exe",
                                                 std::wstring(c.scenario) + L" " + mode, 120000, &why);
        EXPECT_EQ(code, 0u) << why;
    }
}

}  // namespace

TEST(ServiceDeathSerial, DirectModeCallsReturnWithTheDocumentedCodes) { RunCases(L"direct"); }

TEST(ServiceDeathSerial, WorkerModeCallsReturnWithTheDocumentedCodes) { RunCases(L"worker"); }
