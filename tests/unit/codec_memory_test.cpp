/*
 * Checks the allocation helpers and the conversion between byte arrays and variants, with the
 * emphasis on null, unreadable and foreign pointers. Blocks come from AllocBlock and go back
 * through FreeBlock, strings through AllocBstr and FreeBstr, and heap usage is compared where a
 * leak or a wrong free would not show otherwise. The marshalling tests send bodies through
 * BytesToVariant and back through VariantToBytes, then run the refused calls inside Guarded and
 * compare the codes it returns.
 */
#include <gtest/gtest.h>

#include "codec/marshal.h"
#include "codec/record_memory.h"
#include "codec_test_util.h"
#include "common/guard.h"
#include "common/owners.h"

using namespace codec_test;
using brim::AllocBlock;
using brim::FreeBlock;
using brim::Guarded;

namespace {
// An address the process cannot read.
void *const kUnreadable = reinterpret_cast<void *>(0x10);
}  // namespace

TEST(CodecMemory, AllocBlockZeroesOrCopies) {
    auto *zeroed = static_cast<uint8_t *>(AllocBlock(6, nullptr));
    ASSERT_NE(nullptr, zeroed);
    EXPECT_EQ("00 00 00 00 00 00", ToHex(zeroed, 6));
    const uint8_t source[4] = {1, 2, 3, 4};
    auto *copy = static_cast<uint8_t *>(AllocBlock(4, source));
    EXPECT_EQ("01 02 03 04", ToHex(copy, 4));
    // A source that cannot be read does not fail the allocation: the block comes back zeroed, as
    // with a null source, so a caller cannot tell the two apart from the result.
    auto *fromBad = static_cast<uint8_t *>(AllocBlock(2, kUnreadable));
    EXPECT_EQ("00 00", ToHex(fromBad, 2));
    EXPECT_EQ(S_OK, FreeBlock(zeroed, false));
    EXPECT_EQ(S_OK, FreeBlock(copy, true));
    EXPECT_EQ(S_OK, FreeBlock(fromBad, true));
}

TEST(CodecMemory, FreeBlockLeavesWhatTheHeapDoesNotOwn) {
    const auto before = testing_support::ProcessHeapUsage();
    uint8_t onStack[16] = {7};
    EXPECT_EQ(S_OK, FreeBlock(nullptr, true));
    // A stack address is reported as S_OK and left untouched, so the return value does not tell
    // whether anything was freed.
    EXPECT_EQ(S_OK, FreeBlock(onStack, true));
    EXPECT_EQ(7, onStack[0]);
    void *block = AllocBlock(32, nullptr);
    EXPECT_EQ(before.blocks + 1, testing_support::ProcessHeapUsage().blocks);
    FreeBlock(block, true);
    EXPECT_EQ(before.blocks, testing_support::ProcessHeapUsage().blocks);
}

TEST(CodecMemory, BstrCopiesAndFrees) {
    EXPECT_EQ(nullptr, brim::AllocBstr(nullptr));
    EXPECT_EQ(nullptr, brim::AllocBstr(static_cast<const wchar_t *>(kUnreadable)));
    BSTR copy = brim::AllocBstr(L"abc");
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(L"abc", Text(copy));
    // FreeBstr returns null for a freed string, for null and for an unreadable pointer alike.
    EXPECT_EQ(nullptr, brim::FreeBstr(copy));
    EXPECT_EQ(nullptr, brim::FreeBstr(nullptr));
    EXPECT_EQ(nullptr, brim::FreeBstr(static_cast<BSTR>(kUnreadable)));
}

TEST(CodecMarshal, BodiesTravelThroughByteArrays) {
    for (const char *hex : {"00 02 00 08 00 08 07 02 00 00", "00 00", ""}) {
        SCOPED_TRACE(hex);
        const auto body = Hex(hex);
        // Stands in for the data of an empty body: an empty vector may return a null pointer, and
        // BytesToVariant refuses null.
        const uint8_t anything = 0;
        brim::UniqueVariant variant;
        EXPECT_EQ(S_OK, brim::BytesToVariant(variant.get(), static_cast<uint32_t>(body.size()),
                                             body.empty() ? &anything : body.data()));
        EXPECT_EQ(VT_ARRAY | VT_UI1, V_VT(variant.get()));
        LONG lower = -1;
        SafeArrayGetLBound(V_ARRAY(variant.get()), 1, &lower);
        EXPECT_EQ(0, lower);

        // Starts at a value no body here has, so that the empty body has to have its size written
        // as 0. Its block is still non-null and has to be freed like the others.
        uint32_t size = 0xDEAD;
        uint8_t *bytes = nullptr;
        EXPECT_EQ(S_OK, brim::VariantToBytes(variant.get(), &size, &bytes));
        ASSERT_NE(nullptr, bytes);
        EXPECT_EQ(body.size(), size);
        EXPECT_EQ(hex, ToHex(bytes, size));
        FreeBlock(bytes, true);
    }
}

TEST(CodecMarshal, RefusalsCarryTheirCodes) {
    const uint8_t body[2] = {0, 0};
    brim::UniqueVariant variant;
    EXPECT_EQ(kInvalidPointer, Guarded([&] { return brim::BytesToVariant(nullptr, 2, body); }));
    EXPECT_EQ(kInvalidPointer, Guarded([&] { return brim::BytesToVariant(variant.get(), 2, nullptr); }));
    // The refused calls leave the variant empty, so it can be filled further down.
    EXPECT_EQ(VT_EMPTY, V_VT(variant.get()));

    uint32_t size = 0;
    uint8_t *bytes = nullptr;
    EXPECT_EQ(kInvalidPointer, Guarded([&] { return brim::VariantToBytes(nullptr, &size, &bytes); }));

    brim::UniqueVariant text;
    V_VT(text.get()) = VT_BSTR;
    V_BSTR(text.get()) = SysAllocString(L"x");
    EXPECT_EQ(kInvalidParameter, Guarded([&] { return brim::VariantToBytes(text.get(), &size, &bytes); }));

    brim::UniqueVariant noArray;
    // The type is the accepted one here, but there is no array behind it; the type check alone
    // would let this through.
    V_VT(noArray.get()) = VT_ARRAY | VT_UI1;
    V_ARRAY(noArray.get()) = nullptr;
    EXPECT_EQ(kInvalidParameter, Guarded([&] { return brim::VariantToBytes(noArray.get(), &size, &bytes); }));

    // A valid variant leaves the missing output pointer as the only reason to refuse. That gives
    // kInvalidParameter, whereas a null variant gives kInvalidPointer.
    ASSERT_EQ(S_OK, brim::BytesToVariant(variant.get(), 2, body));
    EXPECT_EQ(kInvalidParameter, Guarded([&] { return brim::VariantToBytes(variant.get(), &size, nullptr); }));
    EXPECT_EQ(nullptr, bytes);
}
