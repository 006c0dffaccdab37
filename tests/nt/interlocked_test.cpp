// Interlocked operations, the no-fence field helpers and the interlocked list calls.
#include "nt/core/lock_tracker.hpp"

#include "support.hpp"

#include <ntddk.h>

#include <climits>

namespace {

namespace sched = vesk::nt::sched;
namespace locks = vesk::nt::locks;

// Checks the return values of the interlocked calls, first on one thread and then under
// contention. The scalar tests pin down which calls answer the old value and which the new, and
// that concurrent updates are neither lost nor torn. The list tests do the same for the
// ExInterlocked calls, whose spin lock must be free and whose IRQL must be unchanged afterwards.
// Threads are started with sched::Spawn and joined before their plain results are read.
TEST(Interlocked, OperationsReturnWhatNtReturns) {
    // Increment and decrement answer the new value, the exchanges the old one.
    LONG value = 5;
    EXPECT_EQ(InterlockedIncrement(&value), 6);
    EXPECT_EQ(InterlockedDecrement(&value), 5);
    EXPECT_EQ(InterlockedExchange(&value, 9), 5);
    EXPECT_EQ(InterlockedExchangeAdd(&value, 3), 9);
    EXPECT_EQ(value, 12);
    EXPECT_EQ(InterlockedCompareExchange(&value, 1, 7), 12);  // no match: unchanged
    EXPECT_EQ(value, 12);
    EXPECT_EQ(InterlockedCompareExchange(&value, 1, 12), 12);
    EXPECT_EQ(value, 1);

    LONG top = INT_MAX;  // LONG is 32 bits on every build
    EXPECT_EQ(InterlockedIncrement(&top), INT_MIN);  // wraps as the processor does
    EXPECT_EQ(InterlockedDecrement(&top), INT_MAX);

    int target = 0;
    PVOID slot = nullptr;
    EXPECT_EQ(InterlockedExchangePointer(&slot, &target), nullptr);
    EXPECT_EQ(InterlockedExchangePointer(&slot, nullptr), &target);
}

TEST(Interlocked, ConcurrentIncrementsAreNeverLost) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 20000;
    LONG counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(sched::Spawn("incrementer", [&counter] {
            for (int i = 0; i < kRounds; ++i) {
                InterlockedIncrement(&counter);
            }
        }));
    }
    for (std::thread& thread : threads) {
        sched::Join(thread);
    }
    // 6 threads times 20000 rounds is 120000. An increment split into a load and a store would let
    // threads overwrite each other and end lower.
    EXPECT_EQ(counter, kThreads * kRounds);
}

TEST(Interlocked, NoFenceHelpersPublishPlainFieldsBetweenThreads) {
    // A writer and a reader of unlocked fields; ThreadSanitizer would report these accesses
    // if they were plain loads and stores.
    BOOLEAN closing = FALSE;
    PVOID binding = nullptr;
    LONG generation = 0;
    int object = 0;
    std::thread writer = sched::Spawn("writer", [&] {
        WritePointerNoFence(&binding, &object);
        WriteNoFence(&generation, 7);
        WriteBooleanNoFence(&closing, TRUE);
    });
    while (!ReadBooleanNoFence(&closing)) {
        // No-fence accesses promise no order between fields, so the loop accepts both the old and
        // the new pointer. The exact values are checked only after the join, which does order
        // them.
        EXPECT_TRUE(ReadPointerNoFence(&binding) == nullptr || ReadPointerNoFence(&binding) == &object);
    }
    sched::Join(writer);
    EXPECT_EQ(ReadPointerNoFence(&binding), &object);
    EXPECT_EQ(ReadNoFence(&generation), 7);
}

// A list element found again from its `link` through CONTAINING_RECORD, so it must stay at the
// same address while it is linked.
struct Item {
    LIST_ENTRY link;
    int value;
};

TEST(InterlockedList, CallsAnswerAsNtDoesAndLeaveNoLockHeld) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    LIST_ENTRY head;
    InitializeListHead(&head);
    Item a{{}, 1}, b{{}, 2}, c{{}, 3};

    // Inserts answer the entry that was at that end before, NULL for an empty list.
    EXPECT_EQ(ExInterlockedInsertTailList(&head, &a.link, &lock), nullptr);
    EXPECT_EQ(ExInterlockedInsertTailList(&head, &b.link, &lock), &a.link);
    // The list is now c, a, b: the head insert answers the former first entry, a, where the tail
    // insert above answered the former last one. The removals below follow that order.
    EXPECT_EQ(ExInterlockedInsertHeadList(&head, &c.link, &lock), &a.link);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(locks::HeldDriverLocks(), 0u);
    // A free spin lock reads as zero, so this catches a call that returned without releasing it.
    EXPECT_EQ(lock, 0u);

    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &c.link);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &a.link);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);  // callable at DISPATCH_LEVEL, which it keeps
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &b.link);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(old);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), nullptr);
    EXPECT_TRUE(IsListEmpty(&head));
}

TEST(InterlockedList, ProducersAndConsumersShareAListSafely) {
    constexpr int kProducers = 3;
    constexpr int kItems = 3000;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    LIST_ENTRY head;
    InitializeListHead(&head);
    // Sized once up front, because growing the vector would move items whose links are already in
    // the list. Producer p owns the slots from p * 3000, so no two producers write the same item.
    std::vector<Item> items(kProducers * kItems);
    std::atomic<int> consumed{0};
    long sum = 0;  // consumer only

    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.push_back(sched::Spawn("producer", [&, p] {
            for (int i = 0; i < kItems; ++i) {
                Item& item = items[p * kItems + i];
                // Written before the insert: once the entry is in the list, the consumer may read
                // it at any moment, and the lock inside the calls makes the value visible to it.
                item.value = 1;
                ExInterlockedInsertTailList(&head, &item.link, &lock);
            }
        }));
    }
    threads.push_back(sched::Spawn("consumer", [&] {
        // Ends on the count and not on an empty list, since the list may run empty while producers
        // are still working. A lost entry would keep this loop from ending.
        while (consumed.load() < kProducers * kItems) {
            PLIST_ENTRY entry = ExInterlockedRemoveHeadList(&head, &lock);
            if (entry != nullptr) {
                sum += CONTAINING_RECORD(entry, Item, link)->value;
                ++consumed;
            } else {
                sched::Spin(&lock);
            }
        }
    }));
    for (std::thread& thread : threads) {
        sched::Join(thread);
    }
    // Every item is worth 1, so the 9000 items must add up to 9000.
    EXPECT_EQ(sum, long{kProducers} * kItems);
    EXPECT_TRUE(IsListEmpty(&head));
}

}  // namespace
