#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "common/guard.h"

#include "api/handle_registry.h"
#include "api/library.h"
#include "api/module.h"

using brim::CHandleBase;
using brim::HandleRegistry;

namespace {

std::vector<const void *> g_destroyed;

class Probe : public CHandleBase {
public:
    ~Probe() override { g_destroyed.push_back(this); }
};

class HandleRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        HandleRegistry::CloseAll();
        brim::g_initCount = 0;
        g_destroyed.clear();
    }
    void TearDown() override {
        HandleRegistry::CloseAll();
        brim::g_initCount = 0;
    }
};

}  // namespace

TEST_F(HandleRegistryTest, ObjectsAreRegisteredForTheirWholeLife) {
    auto *probe = new Probe();
    EXPECT_TRUE(HandleRegistry::Contains(probe));
    int unrelated = 0;
    EXPECT_FALSE(HandleRegistry::Contains(&unrelated));
    EXPECT_FALSE(HandleRegistry::Contains(nullptr));
    delete static_cast<CHandleBase *>(probe);
    EXPECT_FALSE(HandleRegistry::Contains(probe));
    EXPECT_EQ(0u, HandleRegistry::Count());
}

TEST_F(HandleRegistryTest, CloseAllDestroysLowestAddressFirst) {
    std::vector<Probe *> probes = {new Probe(), new Probe(), new Probe()};
    std::vector<const void *> expected(probes.begin(), probes.end());
    std::sort(expected.begin(), expected.end());
    HandleRegistry::CloseAll();
    EXPECT_EQ(expected, g_destroyed);
    EXPECT_EQ(0u, HandleRegistry::Count());
    for (Probe *p : probes) EXPECT_FALSE(HandleRegistry::Contains(p));
}

TEST_F(HandleRegistryTest, CloseAllDropsEntriesThatAreNotReadable) {
    // An address that names no memory is removed without being touched.
    void *reserved = VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(nullptr, reserved);
    HandleRegistry::Register(static_cast<CHandleBase *>(reserved));
    auto *probe = new Probe();
    HandleRegistry::CloseAll();
    EXPECT_EQ(0u, HandleRegistry::Count());
    ASSERT_EQ(1u, g_destroyed.size());
    EXPECT_EQ(probe, g_destroyed[0]);
    VirtualFree(reserved, 0, MEM_RELEASE);
}

TEST_F(HandleRegistryTest, TerminationCountsInitialisations) {
    EXPECT_EQ(brim::Hr(BRIMAPI_E_VERSION_NOT_SUPPORTED), brim::Guarded([] { return brim::InitializeLibrary(9); }));
    EXPECT_EQ(brim::Hr(BRIMAPI_E_VERSION_NOT_SUPPORTED), brim::Guarded([] { return brim::InitializeLibrary(11); }));
    EXPECT_EQ(0u, brim::g_initCount);
    ASSERT_EQ(S_OK, brim::InitializeLibrary(10));
    ASSERT_EQ(S_OK, brim::InitializeLibrary(10));
    auto *probe = new Probe();

    EXPECT_EQ(S_OK, brim::TerminateLibrary());  // one user left
    EXPECT_TRUE(HandleRegistry::Contains(probe));
    EXPECT_TRUE(g_destroyed.empty());

    EXPECT_EQ(S_OK, brim::TerminateLibrary());  // the last one tears down
    EXPECT_FALSE(HandleRegistry::Contains(probe));
    EXPECT_EQ(1u, g_destroyed.size());

    new Probe();  // termination without initialisation still destroys
    EXPECT_EQ(S_OK, brim::TerminateLibrary());
    EXPECT_EQ(2u, g_destroyed.size());
    EXPECT_EQ(0u, brim::g_initCount);
}
