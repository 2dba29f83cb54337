// Pointer validation answers as the platform's probes do: null and memory
// that cannot be read are refused, wherever in the range the unreadable part
// lies; a guard page counts as unreadable; nothing faults.
#include <gtest/gtest.h>
#include <windows.h>

#include "common/validate.h"

namespace {

struct Pages {
    Pages() { base = static_cast<char *>(VirtualAlloc(nullptr, 3 * 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)); }
    ~Pages() { VirtualFree(base, 0, MEM_RELEASE); }
    char *base;
};

TEST(Validate, ReadableRangesPassAndEveryOtherIsRefused) {
    Pages pages;
    ASSERT_NE(pages.base, nullptr);
    DWORD old = 0;
    // Page 0 readable, page 1 no access, page 2 a guard page.
    ASSERT_TRUE(VirtualProtect(pages.base + 4096, 4096, PAGE_NOACCESS, &old));
    ASSERT_TRUE(VirtualProtect(pages.base + 2 * 4096, 4096, PAGE_READWRITE | PAGE_GUARD, &old));
    char *unmapped = static_cast<char *>(VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(unmapped, nullptr);
    struct Case {
        const char *what;
        const void *p;
        size_t size;
        bool readable;
    };
    const Case cases[] = {
        {"null", nullptr, 1, false},
        {"a readable byte", pages.base, 1, true},
        {"a readable page, whole", pages.base, 4096, true},
        {"the last readable byte", pages.base + 4095, 1, true},
        {"a range running into the no-access page", pages.base + 4000, 200, false},
        {"inside the no-access page", pages.base + 4096 + 10, 1, false},
        {"a range whose middle page is no access", pages.base, 3 * 4096 - 1, false},
        {"reserved, never committed", unmapped, 1, false},
        {"a range that wraps round the address space", pages.base, ~size_t(0), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.readable, brim::IsReadable(c.p, c.size));
        if (c.size == 1) EXPECT_EQ(c.readable, brim::IsValidPointer(c.p));
    }
    // A guard page faults once: the probe takes that fault as unreadable,
    // as the platform's probe does, and the page reads afterwards.
    EXPECT_FALSE(brim::IsValidPointer(pages.base + 2 * 4096));
    EXPECT_TRUE(brim::IsValidPointer(pages.base + 2 * 4096));
    EXPECT_TRUE(brim::IsReadable(pages.base, 0)) << "an empty range reads nothing";
    VirtualFree(unmapped, 0, MEM_RELEASE);
}

}  // namespace
