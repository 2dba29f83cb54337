// A request record built from command-line options. The record's own memory
// belongs to brimctl; what the library expects on the process heap (the
// number item of 0x401 and its BSTR) is allocated there, and whatever the
// library did not release by the end is released here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "args.h"
#include "messages.h"

namespace brimctl {

class RequestRecord {
public:
    // Consumes the message's options from args; a missing required field or
    // a bad number is a UsageError.
    RequestRecord(const Message &message, Args &args);
    ~RequestRecord();
    RequestRecord(const RequestRecord &) = delete;
    RequestRecord &operator=(const RequestRecord &) = delete;

    void *data() { return storage_.data(); }
    const void *data() const { return storage_.data(); }
    const Message &message() const { return message_; }

    // Frees the reply strings that the library leaves to the caller; call
    // after printing and after BRIMAPI_FreeMessage.
    void FreeCallerStrings();

private:
    const Message &message_;
    std::vector<uint64_t> storage_;    // 8-byte aligned, zeroed
    std::vector<std::wstring> texts_;  // strings the record points at
};

}  // namespace brimctl
