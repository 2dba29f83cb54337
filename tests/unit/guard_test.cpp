#include <gtest/gtest.h>

#include <new>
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

// The library's own code that must answer with a code (ResultOf) maps what
// it raises exactly as the guard does; running out of memory, raised by the
// library (ThrowOutOfMemory) or by operator new, ends as
// BRIMAPI_E_OUT_OF_MEMORY either way.
TEST(Guard, RaisedFailuresMapAlikeInTheGuardAndInResultOf) {
    struct Case {
        const char *what;
        HRESULT (*body)();
        HRESULT expected;
    };
    const Case cases[] = {
        {"returned code", [] { return HRESULT(0x1234); }, HRESULT(0x1234)},
        {"result code", []() -> HRESULT { THROW_HR(BRIMAPI_E_NOT_CONNECTED); }, brim::Hr(BRIMAPI_E_NOT_CONNECTED)},
        {"library's out of memory", []() -> HRESULT { brim::ThrowOutOfMemory(); }, brim::Hr(BRIMAPI_E_OUT_OF_MEMORY)},
        {"operator new's out of memory", []() -> HRESULT { throw std::bad_alloc(); }, brim::Hr(BRIMAPI_E_OUT_OF_MEMORY)},
        {"other exception", []() -> HRESULT { throw std::runtime_error("other"); }, brim::kUnexpected},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.expected, Guarded(c.body)) << c.what;
        EXPECT_EQ(c.expected, brim::ResultOf(c.body)) << c.what;
    }
    bool caught = false;
    try {
        brim::ThrowOutOfMemory();
    } catch (const std::bad_alloc &) {
        caught = true;
    }
    EXPECT_TRUE(caught) << "ThrowOutOfMemory raises what operator new raises";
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
