// The handle registry's lookup, linked in from the library's core, among
// many live handles against one.
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "brimapi.h"
#include "handle/handle_registry.h"

using namespace bench;

namespace {

// ---- registry lookup --------------------------------------------------------

// Objects that are only published, like the control objects are.
class LiveHandle : public brim::CHandleBase {};

// Keeps exactly `count` live handles in this process's registry.
class LiveHandles {
public:
    ~LiveHandles() { Resize(0); }
    void Resize(size_t count) {
        while (values_.size() > count) {
            brim::HandleRegistry::Withdraw(values_.back());  // the registry's reference goes
            values_.pop_back();
        }
        while (values_.size() < count) {
            brim::HandleRef object(new LiveHandle());
            brim::HandleRegistry::Publish(object.get(), brim::HandleRegistry::Period());
            values_.push_back(object->Value());
        }
    }
    const void *First() const { return values_.front(); }

private:
    std::vector<const void *> values_;
};

// Seconds per lookup of one handle (the reference an exported call takes
// and lets go) among `live` registered ones.
double LookupTime(LiveHandles &handles, size_t live, int n) {
    handles.Resize(live);
    const void *wanted = handles.First();
    int misses = 0;
    const double start = Now();
    for (int i = 0; i < n; ++i) {
        brim::HandleRef call = brim::HandleRegistry::Lookup(wanted);
        if (!call) ++misses;
    }
    const double took = (Now() - start) / n;
    if (misses) PrintNote(std::to_string(misses) + " lookups missed");
    return took;
}

void BenchRegistry(const Options &o) {
    LiveHandles handles;
    const int n = o.Batch(200000);
    for (size_t live : {size_t(1000), size_t(60000)}) {
        const size_t shown = o.smoke ? live / 100 : live;
        Row row = MeasureTime("registry lookup with " + std::to_string(shown) + " live handles, vs 1", o.rounds,
                              Target::RegistryLookup, [&] { return LookupTime(handles, shown, n); },
                              [&] { return LookupTime(handles, 1, n); });
        PrintRow(row);
    }
    handles.Resize(0);
}

}  // namespace

int main(int argc, char **argv) {
    return RunProgram(argc, argv, [](const Options &o) {
        if (o.Wants("registry")) BenchRegistry(o);
    });
}
