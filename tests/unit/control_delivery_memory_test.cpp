// The end of a delivery allocates nothing, and a change of receivers that
// finds no memory is refused without leaving the receiver sets and the
// arrays deliveries walk out of step. Allocation failures are made by
// redirecting this executable's malloc (operator new ends there): one chosen
// call fails, the rest (the exception's own among them) go through.
#include <gtest/gtest.h>

#include <malloc.h>

#include <new>
#include <vector>

#include "control/notification_base.h"
#include "import_redirect.h"

using brim::CNotificationBase;

namespace {

void BRIMAPI_CALL First(BRIMAPI_HANDLE, uint32_t, RecordHeader *) {}
void BRIMAPI_CALL Second(BRIMAPI_HANDLE, uint32_t, RecordHeader *) {}

class Receivers : public CNotificationBase {
public:
    using CNotificationBase::CallbacksSnapshot;
    using CNotificationBase::DeliveryScope;
};

void BRIMAPI_CALL Third(BRIMAPI_HANDLE, uint32_t, RecordHeader *) {}

// Counts this executable's mallocs while armed; the one numbered failAt
// (from 1; 0: none) fails.
class FailingMalloc {
public:
    static bool Install() {
        static const bool installed = testing_support::RedirectImport(
            "msvcrt.dll", "malloc", reinterpret_cast<void *>(&Malloc), reinterpret_cast<void **>(&real_));
        return installed;
    }
    static void Arm(unsigned failAt) { calls_ = 0, failAt_ = failAt, armed_ = true; }
    static unsigned Disarm() { return armed_ = false, calls_; }

private:
    static void *__cdecl Malloc(size_t size) {
        if (armed_ && ++calls_ == failAt_) return nullptr;
        return real_(size);
    }
    static inline decltype(&::malloc) real_ = nullptr;
    static inline bool armed_ = false;
    static inline unsigned calls_ = 0;
    static inline unsigned failAt_ = 0;
};

// With First and Second registered: registers Third with its second
// allocation failing (the set took it, the arrays could not be built), and
// unregisters First with its first allocation failing (the arrays). True
// when both were refused.
bool BothRefusedWithoutMemory(Receivers &r) {
    unsigned refused = 0;
    FailingMalloc::Arm(2);
    try {
        r.ChangeCallback(BRIMAPI_NTF_REGISTER, Third);
    } catch (const std::bad_alloc &) {
        ++refused;
    }
    FailingMalloc::Disarm();
    FailingMalloc::Arm(1);
    try {
        r.ChangeCallback(BRIMAPI_NTF_UNREGISTER, First);
    } catch (const std::bad_alloc &) {
        ++refused;
    }
    FailingMalloc::Disarm();
    return refused == 2;
}

}  // namespace

TEST(DeliveryMemory, TheEndOfADeliveryAllocatesNothing) {
    ASSERT_TRUE(FailingMalloc::Install());
    Receivers r;
    ASSERT_EQ(S_OK, r.ChangeCallback(BRIMAPI_NTF_REGISTER, First));
    {
        Receivers::DeliveryScope delivery(r);
        ASSERT_EQ(S_OK, r.ChangeCallback(BRIMAPI_NTF_REGISTER, Second));  // during the delivery
        FailingMalloc::Arm(0);
    }  // the pending arrays are swapped in here
    EXPECT_EQ(0u, FailingMalloc::Disarm());
    Receivers::DeliveryScope next(r);
    ASSERT_EQ(2u, next.Callbacks().size());
}

TEST(DeliveryMemory, AChangeWithoutMemoryIsRefusedAndUndone) {
    ASSERT_TRUE(FailingMalloc::Install());
    for (const bool delivering : {false, true}) {
        SCOPED_TRACE(delivering ? "during a delivery" : "between deliveries");
        Receivers r;
        ASSERT_EQ(S_OK, r.ChangeCallback(BRIMAPI_NTF_REGISTER, First));
        ASSERT_EQ(S_OK, r.ChangeCallback(BRIMAPI_NTF_REGISTER, Second));
        if (delivering) {
            Receivers::DeliveryScope delivery(r);
            EXPECT_TRUE(BothRefusedWithoutMemory(r));
            EXPECT_EQ(2u, delivery.Callbacks().size());
        } else {
            EXPECT_TRUE(BothRefusedWithoutMemory(r));
        }
        // The set and what the next delivery walks are what they were.
        const std::vector<BRIMAPI_NotifyCallback> expected = r.CallbacksSnapshot();
        EXPECT_EQ(2u, expected.size());
        Receivers::DeliveryScope next(r);
        EXPECT_EQ(expected, next.Callbacks());
    }
}
