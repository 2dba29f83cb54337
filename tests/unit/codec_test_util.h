// Helpers of the codec tests: bodies as hex, converters driven through their
// table rows, indication records released the way the library releases them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "codec/message_table.h"
#include "codec/msg_base.h"
#include "codec/record_memory.h"
#include "common/result.h"
#include "test_support.h"

namespace codec_test {

using testing_support::Hex;
using testing_support::ToHex;

inline std::string BodyHex(const brim::CMsgBase &buffer) {
    return buffer.GetSize() ? ToHex(buffer.GetData(), static_cast<size_t>(buffer.GetSize())) : std::string();
}

// A message as a converter of replies or indications receives it.
inline void Load(brim::CMessage &message, uint8_t type, const std::string &hex) {
    message.Reset();
    message.SetMessageType(type);
    const auto bytes = Hex(hex);
    message.WriteBytes(static_cast<uint32_t>(bytes.size()), bytes.data());
}

inline const brim::MessageConverterRow &Row(uint32_t id) {
    const brim::MessageConverterRow *row = brim::FindMessageRow(id);
    if (row == nullptr) throw std::runtime_error("no row");
    return *row;
}

// A request record of type Record with its header set (size and id right).
template <class Record>
Record NewRequest(uint32_t id) {
    Record record;
    std::memset(&record, 0, sizeof record);
    record.header.size = sizeof record;
    record.header.id = id;
    return record;
}

inline HRESULT Request(uint32_t id, void *record, brim::CMessage &message) {
    void *slot = record;
    return Row(id).main(&slot, message);
}

inline HRESULT Reply(uint32_t id, void *record, uint8_t type, const std::string &hex) {
    brim::CMessage message;
    Load(message, type, hex);
    void *slot = record;
    return Row(id).reply(&slot, message);
}

// An indication record converted from a body, released (row releaser, then
// FreeBlock without wipe) when the object goes.
class Indication {
public:
    Indication(uint32_t id, const std::string &hex) : id_(id) {
        brim::CMessage message;
        Load(message, static_cast<uint8_t>(id & 0xFF), hex);
        result = Row(id).main(&record_, message);
    }
    ~Indication() {
        if (record_ == nullptr) return;
        if (Row(id_).release) Row(id_).release(record_);
        brim::FreeBlock(record_, false);
    }
    Indication(const Indication &) = delete;
    Indication &operator=(const Indication &) = delete;

    template <class Record>
    const Record &As() const {
        EXPECT_NE(nullptr, record_);
        return *static_cast<const Record *>(record_);
    }
    void *raw() const { return record_; }

    HRESULT result;

private:
    uint32_t id_;
    void *record_ = nullptr;
};

// A plain NUL-terminated string in the form Text gives a BSTR.
inline std::wstring Want(const wchar_t *literal) { return literal ? std::wstring(literal) : std::wstring(L"<null>"); }

// A BSTR's units (all of them, NULs too), or <null>.
inline std::wstring Text(const wchar_t *bstr) {
    return bstr ? std::wstring(bstr, ::SysStringLen(const_cast<BSTR>(bstr))) : std::wstring(L"<null>");
}

constexpr HRESULT kInvalidParameter = brim::Hr(BRIMAPI_E_INVALID_PARAMETER);
constexpr HRESULT kInvalidPointer = brim::Hr(BRIMAPI_E_INVALID_POINTER);
constexpr HRESULT kReplyError = brim::Hr(BRIMAPI_E_REPLY_ERROR);
constexpr HRESULT kNotAccepted = brim::Hr(BRIMAPI_E_NOT_ACCEPTED);
constexpr HRESULT kUnexpected = brim::kUnexpected;

}  // namespace codec_test
