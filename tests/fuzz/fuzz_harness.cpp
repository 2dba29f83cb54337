/*
 * Builds the input bodies for the fuzz cases and judges what the converters give back. A case
 * seeds one Rng, and MakeBody passes it on to Mutate or Structured, so the order of draws decides
 * the bytes: adding or moving a draw changes what an existing seed produces. Structured writes,
 * and CheckRequestBody walks, one layout: a big-endian count word, then sub-blocks of id word,
 * length word and payload, where the length includes the four bytes of id and length.
 */
#include "fuzz_harness.h"

#include <cstdlib>

#include "brimapi.h"
#include "seed_bodies.h"
#include "test_support.h"

namespace fuzz {

namespace {
// The fallback stands in only for an unset or empty variable; text that does not start with a
// number parses as 0.
uint64_t EnvNumber(const char *name, uint64_t fallback) {
    const char *text = std::getenv(name);
    if (text == nullptr || *text == 0) return fallback;
    return std::strtoull(text, nullptr, 10);
}

// Ids the converters know, so that random sub-blocks often hit a handler.
const uint16_t kKnownIds[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 21, 22, 23, 0xFE, 0xFF};
const uint16_t kEdgeWords[] = {0, 1, 2, 3, 4, 5, 8, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF};

void PutWord(std::vector<uint8_t> &out, uint16_t w) {
    out.push_back(static_cast<uint8_t>(w >> 8));
    out.push_back(static_cast<uint8_t>(w));
}

void Mutate(Rng &rng, std::vector<uint8_t> &body) {
    const uint32_t rounds = 1 + rng.Below(4);
    for (uint32_t r = 0; r < rounds; ++r) {
        // Drawn from 0 to size inclusive, so an insert can append and a truncation can keep
        // everything. The cases that index a byte reduce it first, because at == size is no valid
        // index.
        const uint32_t at = rng.Below(static_cast<uint32_t>(body.size() + 1));
        switch (rng.Below(8)) {
        case 0:  // flip a bit
            if (!body.empty()) body[at % body.size()] ^= static_cast<uint8_t>(1u << rng.Below(8));
            break;
        case 1:  // a random byte
            if (!body.empty()) body[at % body.size()] = rng.Byte();
            break;
        case 2:  // an edge value as a word
            if (body.size() >= 2) {
                const uint16_t w = kEdgeWords[rng.Below(std::size(kEdgeWords))];
                // At most size - 2, so that p + 1 is still inside the body.
                const size_t p = at % (body.size() - 1);
                body[p] = static_cast<uint8_t>(w >> 8);
                body[p + 1] = static_cast<uint8_t>(w);
            }
            break;
        case 3:  // truncate
            body.resize(at);
            break;
        case 4: {  // insert random bytes
            const uint32_t n = 1 + rng.Below(8);
            // begin() is taken anew for each byte because an insert may reallocate the vector.
            for (uint32_t i = 0; i < n; ++i) body.insert(body.begin() + at, rng.Byte());
            break;
        }
        case 5: {  // erase a range
            // Removes 1 to 8 bytes, clipped at the end of the body.
            if (at < body.size()) body.erase(body.begin() + at, body.begin() + std::min<size_t>(body.size(), at + 1 + rng.Below(8)));
            break;
        }
        case 6: {  // repeat the tail after the count (more sub-blocks than counted, or a larger count)
            if (body.size() > 2 && body.size() < 2048) body.insert(body.end(), body.begin() + 2, body.end());
            break;
        }
        default:  // a new count
            if (body.size() >= 2) {
                const uint16_t w = rng.Percent(70) ? static_cast<uint16_t>(rng.Below(10)) : kEdgeWords[rng.Below(std::size(kEdgeWords))];
                body[0] = static_cast<uint8_t>(w >> 8);
                body[1] = static_cast<uint8_t>(w);
            }
            break;
        }
    }
}

void Structured(Rng &rng, std::vector<uint8_t> &body) {
    const uint32_t blocks = rng.Below(7);
    // Usually the true count; sometimes up to 2 too high, so that 3 blocks may be announced as 5,
    // or an edge value unrelated to them.
    PutWord(body, rng.Percent(85) ? static_cast<uint16_t>(blocks + (rng.Percent(20) ? rng.Below(3) : 0))
                                  : kEdgeWords[rng.Below(std::size(kEdgeWords))]);
    for (uint32_t b = 0; b < blocks; ++b) {
        const uint16_t id = rng.Percent(85) ? kKnownIds[rng.Below(std::size(kKnownIds))] : static_cast<uint16_t>(rng.Next());
        const uint32_t payload = rng.Percent(90) ? rng.Below(40) : rng.Below(700);
        // Header plus payload rounded up to a multiple of 4: a payload of 5 gives (4 + 5 + 3) & ~3
        // = 12, hence 3 zero bytes at the end.
        const uint32_t padded = (4 + payload + 3) & ~3u;
        uint16_t length = static_cast<uint16_t>(padded);
        // Only the declared length changes; the bytes written still follow padded, so a reader
        // trusting the length lands elsewhere than the next sub-block.
        if (rng.Percent(10)) length = kEdgeWords[rng.Below(std::size(kEdgeWords))];
        PutWord(body, id);
        PutWord(body, length);
        for (uint32_t i = 0; i < payload; ++i) {
            // Small bytes make plausible counts and text lengths.
            body.push_back(rng.Percent(50) ? static_cast<uint8_t>(rng.Below(6)) : rng.Byte());
        }
        for (uint32_t i = 4 + payload; i < padded; ++i) body.push_back(0);
    }
}
}  // namespace

uint64_t Iterations() { return EnvNumber("BRIM_FUZZ_ITERATIONS", 20000); }
uint64_t SeedValue() { return EnvNumber("BRIM_FUZZ_SEED", 1); }

// Half the draws start from a seed, four in ten are structured and one in ten is up to 63 random
// bytes. Without seeds, the first half falls through to Structured as well.
void MakeBody(Rng &rng, const std::vector<std::vector<uint8_t>> &seeds, std::vector<uint8_t> &out) {
    out.clear();
    const uint32_t kind = rng.Below(10);
    if (kind < 5 && !seeds.empty()) {
        const auto &seed = seeds[rng.Below(static_cast<uint32_t>(seeds.size()))];
        out.assign(seed.begin(), seed.end());
        if (kind > 0) Mutate(rng, out);  // a fifth of these stay valid
    } else if (kind < 9) {
        Structured(rng, out);
    } else {
        const uint32_t n = rng.Below(64);
        for (uint32_t i = 0; i < n; ++i) out.push_back(rng.Byte());
    }
}

bool IsDocumentedResult(HRESULT hr) {
    // Success codes other than S_OK pass too.
    if (hr >= 0) return true;
    static const BRIMAPI_RESULT codes[] = {
        BRIMAPI_E_SERVICE_NOT_AVAILABLE, BRIMAPI_E_NOT_INITIALIZED,    BRIMAPI_E_VERSION_NOT_SUPPORTED,
        BRIMAPI_E_UNEXPECTED,            BRIMAPI_E_NOT_ACCEPTED,       BRIMAPI_E_INVALID_POINTER,
        BRIMAPI_E_INVALID_PARAMETER,     BRIMAPI_E_INVALID_HANDLE,     BRIMAPI_E_OUT_OF_MEMORY,
        BRIMAPI_E_API_22,                BRIMAPI_E_DEVICE_NOT_SUPPORTED, BRIMAPI_E_NO_SERVICE_INTERFACE,
        BRIMAPI_E_REPLY_ERROR,           BRIMAPI_E_DM_LIBRARY_NOT_FOUND, BRIMAPI_E_DM_FUNCTION_NOT_FOUND,
        BRIMAPI_E_SERVICE_00,            BRIMAPI_E_NOT_CONNECTED,      BRIMAPI_E_SERVICE_02,
        BRIMAPI_E_SERVICE_03,            BRIMAPI_E_SERVICE_05,         BRIMAPI_E_SERVICE_06,
        BRIMAPI_E_SERVICE_07,            BRIMAPI_E_SERVICE_08,         BRIMAPI_E_SERVICE_09,
        BRIMAPI_E_SERVICE_0E,            BRIMAPI_E_DATA_00,
    };
    for (BRIMAPI_RESULT code : codes) {
        if (static_cast<HRESULT>(code) == hr) return true;
    }
    return false;
}

// An empty string means well formed. For 00 01 00 05 00 08 and four payload bytes, the count is 1,
// the length 8, and the walk goes from 2 to 10, the size.
std::string CheckRequestBody(const uint8_t *body, size_t size) {
    if (size < 2) return "no count";
    const uint32_t count = body[0] << 8 | body[1];
    size_t at = 2;
    for (uint32_t i = 0; i < count; ++i) {
        // Checked before the length is read, since the header itself may be cut off.
        if (at + 4 > size) return "sub-block " + std::to_string(i) + " missing";
        const uint32_t length = body[at + 2] << 8 | body[at + 3];
        if (length < 4 || length % 4 != 0) return "sub-block " + std::to_string(i) + " length " + std::to_string(length);
        if (at + length > size) return "sub-block " + std::to_string(i) + " runs past the body";
        at += length;
    }
    if (at != size) return "bytes after the last sub-block";
    return {};
}

size_t HeapBlocks() { return testing_support::ProcessHeapUsage().blocks; }

// Gathers the bodies of every entry with this id; an id without entries gives an empty list, which
// MakeBody accepts.
std::vector<std::vector<uint8_t>> SeedsOf(uint32_t id) {
    std::vector<std::vector<uint8_t>> out;
    for (const SeedBodies &s : Seeds()) {
        if (s.id != id) continue;
        for (const char *hex : s.bodies) out.push_back(testing_support::Hex(hex));
    }
    return out;
}

}  // namespace fuzz
