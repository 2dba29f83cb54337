/*
 * Runs callables through Guarded and checks the HRESULT for each way one can end: a normal return,
 * THROW_HR, an unrelated exception or a processor fault.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/guard.h"

using brim::Guarded;

namespace {
// The volatile store in a function that is not inlined keeps the compiler from seeing the null
// pointer at the write and dropping it.
__attribute__((noinline)) void WriteThrough(volatile int *p) { *p = 1; }
}  // namespace

TEST(Guard, TurnsEachFailureIntoItsCode) {
    EXPECT_EQ(S_OK, Guarded([] {}));
    EXPECT_EQ(HRESULT(0x1234), Guarded([] { return HRESULT(0x1234); }));
    EXPECT_EQ(brim::Hr(BRIMAPI_E_INVALID_HANDLE), Guarded([] { THROW_HR(BRIMAPI_E_INVALID_HANDLE); }));
    EXPECT_EQ(brim::kUnexpected, Guarded([] { throw std::runtime_error("other"); }));
    EXPECT_EQ(brim::kUnexpected, Guarded([] { throw 7; }));
}

TEST(Guard, ProcessorFaultBecomesUnexpectedAndTheProcessGoesOn) {
    for (int i = 0; i < 3; ++i) {
        // Repeated, since handling one fault must leave the next one catchable.
        EXPECT_EQ(brim::kUnexpected, Guarded([] { WriteThrough(nullptr); }));
    }
    int value = 0;
    EXPECT_EQ(S_OK, Guarded([&] { WriteThrough(&value); }));
    EXPECT_EQ(1, value);
}

TEST(Guard, NestedGuardsReportTheInnerResult) {
    HRESULT inner = E_FAIL;
    HRESULT outer = Guarded([&] {
        inner = Guarded([] { WriteThrough(nullptr); });
        THROW_HR(BRIMAPI_E_NOT_CONNECTED);
    });
    EXPECT_EQ(brim::kUnexpected, inner);
    EXPECT_EQ(brim::Hr(BRIMAPI_E_NOT_CONNECTED), outer);
}
