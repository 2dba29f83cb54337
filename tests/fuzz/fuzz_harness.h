// The fuzz harness: a deterministic generator of records and bodies, the
// check that every result is a documented code, and a heap watch that names
// the case that leaked.
//
// Cases per converter: 20000 in the normal run; set BRIM_FUZZ_ITERATIONS to run
// more by hand, e.g.
//   BRIM_FUZZ_ITERATIONS=1000000 build/release/wine-run.sh build/release/bin/fuzz_tests.exe
// BRIM_FUZZ_SEED changes the generator's seed (default 1).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

uint64_t Iterations();
uint64_t SeedValue();

// xorshift64*: fast, reproducible from its seed.
class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t Next() {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return state_ * 0x2545F4914F6CDD1Dull;
    }
    uint32_t Below(uint32_t n) { return n ? static_cast<uint32_t>(Next() % n) : 0; }
    bool Percent(uint32_t p) { return Below(100) < p; }
    uint8_t Byte() { return static_cast<uint8_t>(Next()); }

private:
    uint64_t state_;
};

// A body for a reply or indication converter: a mutated seed, a random
// sequence of plausible sub-blocks, or plain random bytes. Reuses out.
void MakeBody(Rng &rng, const std::vector<std::vector<uint8_t>> &seeds, std::vector<uint8_t> &out);

// Non-negative, or one of the library's result codes.
bool IsDocumentedResult(HRESULT hr);

// A request body must be well formed: the count, then exactly that many
// sub-blocks whose lengths are multiples of 4, at least 4, and end where the
// body ends. Returns the reason when it is not.
std::string CheckRequestBody(const uint8_t *body, size_t size);

// Blocks in use on the process heap.
size_t HeapBlocks();

std::vector<std::vector<uint8_t>> SeedsOf(uint32_t id);

}  // namespace fuzz
