// Notification queue thread: order of delivery, items queued before the thread
// runs, items left behind at stop, and a receiver that stops the thread from
// its own callback.
#include <gtest/gtest.h>

#include <vector>

#include "common/owners.h"
#include "service/hbx_queue_thread.h"
#include "waiting.h"

namespace {

using brim::UniqueHandle;

constexpr DWORD kLongWait = 10000;

bool Signalled(HANDLE h, DWORD ms = kLongWait) { return ::WaitForSingleObject(h, ms) == WAIT_OBJECT_0; }

volatile LONG g_itemsAlive = 0;

struct Item {
    explicit Item(int n) : number(n) { ::InterlockedIncrement(&g_itemsAlive); }
    ~Item() { ::InterlockedDecrement(&g_itemsAlive); }
    int number;
};

class Queue : public brim::CHbxQueueThread<Item> {
public:
    ~Queue() override {
        Stop(kDestructorStopTimeout);
        if (destroyed) ::SetEvent(destroyed);
    }

    HRESULT ProcessItem(Item *item) override {
        delivered.push_back(item->number);
        delete item;
        if (holdFirst != nullptr && delivered.size() == 1) {
            ::SetEvent(inFirst.get());
            ::WaitForSingleObject(holdFirst, 10000);
        }
        if (queueInFirstDelivery != 0 && delivered.size() == 1) QueueItem(new Item(queueInFirstDelivery));
        if (stopInDelivery == static_cast<int>(delivered.size())) {
            // The owner stops the thread while this delivery runs; the
            // delivery returns once the stop has been signalled.
            stopper.reset(::CreateThread(
                nullptr, 0,
                [](void *self) -> DWORD {
                    auto *q = static_cast<Queue *>(self);
                    q->Stop(kLongWait);
                    return 0;
                },
                this, 0, nullptr));
            ::WaitForSingleObject(StopEvent(), 10000);
        }
        if (selfStopResult != nullptr) {
            *selfStopResult = Stop(kLongWait);
            QueueItem(new Item(100));  // arrives after the stop: never delivered
        }
        if (delivered.size() >= expected) ::SetEvent(done.get());
        return S_OK;
    }
    // Deletes the queue on its own thread, as its last use (see the test).
    struct SelfDelete : brim::CThreadKeeper {
        Queue *queue = nullptr;
        void KeepForThread() override {}
        void ReleaseFromThread() override { delete queue; }
    } selfDelete;

    std::vector<int> delivered;
    size_t expected = 1;
    int stopInDelivery = 0;
    int queueInFirstDelivery = 0;  // an item the first delivery queues itself
    UniqueHandle stopper;
    HRESULT *selfStopResult = nullptr;
    HANDLE destroyed = nullptr;
    HANDLE holdFirst = nullptr;  // the first delivery waits for it
    testing_support::Event inFirst{testing_support::Event::Manual};
    testing_support::Event done{testing_support::Event::Manual};
};

TEST(HbxNotification, DeliversEachItemInQueuingOrder) {
    {
        Queue q;
        q.expected = 3;
        ASSERT_EQ(q.Start(), S_OK);
        for (int n : {1, 2, 3}) EXPECT_EQ(q.QueueItem(new Item(n)), S_OK);
        ASSERT_TRUE(Signalled(q.done.get()));
        EXPECT_EQ(q.Stop(kLongWait), S_OK);
        EXPECT_EQ(q.delivered, (std::vector<int>{1, 2, 3}));
    }
    EXPECT_EQ(g_itemsAlive, 0);
}

// A burst longer than the thread takes back to back without a wait: every
// item arrives once and in order, and a ready request in the middle is still
// answered.
TEST(HbxNotification, LongBurstArrivesInOrderAndReadyRequestsGetThrough) {
    {
        Queue q;
        std::vector<int> expected;
        for (int n = 1; n <= 500; ++n) {
            expected.push_back(n);
            q.QueueItem(new Item(n));
        }
        q.expected = expected.size();
        ASSERT_EQ(q.Start(), S_OK);
        EXPECT_TRUE(q.WaitThreadReady());
        ASSERT_TRUE(Signalled(q.done.get()));
        EXPECT_EQ(q.Stop(kLongWait), S_OK);
        EXPECT_EQ(q.delivered, expected);
    }
    EXPECT_EQ(g_itemsAlive, 0);
}

// A producer sets the work event only when no wake-up is outstanding. Items
// queued while a delivery runs (one wake-up for all of them), and an item
// queued once the thread is back in its wait, each arrive: none is left
// without a signal.
TEST(HbxNotification, NoItemWaitsWithoutAWakeUp) {
    {
        Queue q;
        testing_support::Event hold{testing_support::Event::Manual};
        q.holdFirst = hold.get();
        q.expected = 4;
        ASSERT_EQ(q.Start(), S_OK);
        q.QueueItem(new Item(1));
        ASSERT_TRUE(Signalled(q.inFirst.get()));
        for (int n : {2, 3, 4}) q.QueueItem(new Item(n));  // during the first delivery
        ::SetEvent(hold.get());
        ASSERT_TRUE(Signalled(q.done.get()));
        // The ready answer comes from the wait loop: the thread has finished
        // the batch and sleeps again.
        ASSERT_TRUE(q.WaitThreadReady());
        ::ResetEvent(q.done.get());
        q.expected = 5;
        q.QueueItem(new Item(5));
        ASSERT_TRUE(Signalled(q.done.get()));
        ASSERT_TRUE(q.WaitThreadReady());
        q.expected = 6;
        ::ResetEvent(q.done.get());
        q.QueueItem(new Item(6));
        ASSERT_TRUE(Signalled(q.done.get()));
        EXPECT_EQ(q.Stop(kLongWait), S_OK);
        EXPECT_EQ(q.delivered, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    }
    EXPECT_EQ(g_itemsAlive, 0);
}

TEST(HbxNotification, NullItemIsNotQueued) {
    Queue q;
    ASSERT_EQ(q.Start(), S_OK);
    EXPECT_EQ(q.QueueItem(nullptr), S_OK);
    EXPECT_EQ(q.QueueItem(new Item(7)), S_OK);
    ASSERT_TRUE(Signalled(q.done.get()));
    EXPECT_EQ(q.Stop(kLongWait), S_OK);
    EXPECT_EQ(q.delivered, std::vector<int>{7});
}

// The sink is connected before the thread starts: what it queued meanwhile is
// delivered as soon as the thread runs, without waiting for a further item.
TEST(HbxNotification, ItemsQueuedBeforeStartAreDeliveredWhenItRuns) {
    Queue q;
    q.expected = 2;
    q.QueueItem(new Item(1));
    q.QueueItem(new Item(2));
    ASSERT_EQ(q.Start(), S_OK);
    ASSERT_TRUE(Signalled(q.done.get()));
    EXPECT_EQ(q.Stop(kLongWait), S_OK);
    EXPECT_EQ(q.delivered, (std::vector<int>{1, 2}));
}

TEST(HbxNotification, StopWinsOverPendingItemsWhichAreReleasedAtDestruction) {
    {
        Queue q;
        q.stopInDelivery = 1;
        for (int n : {1, 2, 3}) q.QueueItem(new Item(n));
        ASSERT_EQ(q.Start(), S_OK);
        ASSERT_TRUE(Signalled(q.done.get()));
        // The stop came during the first delivery while two items were
        // still queued; the owner's Stop returns once the thread has ended.
        ASSERT_TRUE(Signalled(q.stopper.get()));
        EXPECT_EQ(q.ThreadHandle(), nullptr);
        EXPECT_EQ(q.delivered, std::vector<int>{1});
        EXPECT_EQ(g_itemsAlive, 2);
    }
    EXPECT_EQ(g_itemsAlive, 0);
}

// Items taken off together and cut short by a stop go back ahead of what
// arrived meanwhile: a restarted thread delivers all of them in arrival order.
TEST(HbxNotification, ItemsLeftByAStopKeepTheirPlaceAheadOfLaterOnes) {
    {
        Queue q;
        q.stopInDelivery = 1;
        q.queueInFirstDelivery = 4;
        for (int n : {1, 2, 3}) q.QueueItem(new Item(n));
        ASSERT_EQ(q.Start(), S_OK);
        ASSERT_TRUE(Signalled(q.done.get()));
        ASSERT_TRUE(Signalled(q.stopper.get()));
        EXPECT_EQ(q.delivered, std::vector<int>{1});
        EXPECT_EQ(g_itemsAlive, 3);

        q.stopInDelivery = 0;
        q.queueInFirstDelivery = 0;
        q.expected = 4;
        ::ResetEvent(q.done.get());
        ASSERT_EQ(q.Start(), S_OK);
        ASSERT_TRUE(Signalled(q.done.get()));
        EXPECT_EQ(q.Stop(kLongWait), S_OK);
        EXPECT_EQ(q.delivered, (std::vector<int>{1, 2, 3, 4}));
    }
    EXPECT_EQ(g_itemsAlive, 0);
}

TEST(HbxNotification, ItemQueuedAfterStopIsNeverDelivered) {
    {
        Queue q;
        ASSERT_EQ(q.Start(), S_OK);
        ASSERT_TRUE(q.WaitThreadReady());
        EXPECT_EQ(q.Stop(kLongWait), S_OK);
        EXPECT_EQ(q.QueueItem(new Item(9)), S_OK);
        EXPECT_FALSE(Signalled(q.done.get(), 0));
        EXPECT_TRUE(q.delivered.empty());
        EXPECT_EQ(g_itemsAlive, 1);
    }
    EXPECT_EQ(g_itemsAlive, 0);
}

// A receiver closes its handle from its own callback: the stop returns at
// once, the thread ends after the callback, and its keeper deletes the owner
// on the thread itself, as the thread's last use of it.
TEST(HbxNotification, StopFromOwnCallbackEndsTheThreadAfterIt) {
    testing_support::Event destroyed(testing_support::Event::Manual);
    HRESULT selfStop = E_PENDING;
    auto *q = new Queue;
    q->selfStopResult = &selfStop;
    q->selfDelete.queue = q;
    q->SetKeeper(&q->selfDelete);
    q->destroyed = destroyed.get();
    ASSERT_EQ(q->Start(), S_OK);
    HANDLE copy = nullptr;
    ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), q->ThreadHandle(), ::GetCurrentProcess(),
                                  &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
    UniqueHandle thread(copy);
    q->QueueItem(new Item(1));
    // q is gone once this is signalled.
    ASSERT_TRUE(Signalled(destroyed.get()));
    EXPECT_EQ(selfStop, S_FALSE) << "the thread cannot wait for itself";
    ASSERT_TRUE(Signalled(thread.get()));
    DWORD code = 1234;
    ASSERT_TRUE(::GetExitCodeThread(thread.get(), &code));
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(g_itemsAlive, 0);
}

// Producers on several threads, as the service's threads are: every item
// arrives once, each producer's in its own order; producers still queuing
// while the owner stops the thread neither crash nor leak.
TEST(HbxNotification, ProducersOnSeveralThreads) {
    constexpr int kProducers = 4, kEach = 250;
    struct Producer {
        Queue *queue;
        int id;
    };
    auto produce = [](void *p) -> DWORD {
        auto *producer = static_cast<Producer *>(p);
        for (int n = 0; n < kEach; ++n) producer->queue->QueueItem(new Item(producer->id * 1000 + n));
        return 0;
    };
    auto runProducers = [&](Queue &q, std::vector<UniqueHandle> &threads, std::vector<Producer> &producers) {
        producers.clear();
        for (int id = 0; id < kProducers; ++id) producers.push_back({&q, id});
        for (Producer &p : producers) threads.emplace_back(::CreateThread(nullptr, 0, produce, &p, 0, nullptr));
    };
    {
        Queue q;
        q.expected = kProducers * kEach;
        ASSERT_EQ(q.Start(), S_OK);
        std::vector<UniqueHandle> threads;
        std::vector<Producer> producers;
        producers.reserve(kProducers);
        runProducers(q, threads, producers);
        ASSERT_TRUE(Signalled(q.done.get()));
        for (auto &t : threads) ASSERT_TRUE(Signalled(t.get()));
        EXPECT_EQ(q.Stop(kLongWait), S_OK);
        ASSERT_EQ(q.delivered.size(), static_cast<size_t>(kProducers * kEach));
        std::vector<int> next(kProducers, 0);
        for (int number : q.delivered) {
            const int id = number / 1000;
            EXPECT_EQ(number % 1000, next[id]) << "producer " << id;
            next[id] = number % 1000 + 1;
        }

        threads.clear();
        q.expected = static_cast<size_t>(-1);
        ASSERT_EQ(q.Start(), S_OK);
        runProducers(q, threads, producers);
        EXPECT_EQ(q.Stop(kLongWait), S_OK);
        for (auto &t : threads) ASSERT_TRUE(Signalled(t.get()));
    }
    EXPECT_EQ(g_itemsAlive, 0);
}

}  // namespace
