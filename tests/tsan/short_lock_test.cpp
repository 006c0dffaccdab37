// ThreadSanitizer sees the stand-in's short locks as locks: two of them taken in both orders, or
// a short lock and a mutex, are reported as a lock-order inversion (a deadlock waiting for two
// threads to meet there); taken in one order they draw no report. Each row runs in a child
// process, so that a report and TSan's exit status belong to that row alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "nt/core/short_lock.hpp"

namespace vesk::tsan_test {
namespace {

constexpr int kTsanExitCode = 66;  // ThreadSanitizer's exit status once it has reported

template <typename First, typename Second>
void TakeInOrder(First& first, Second& second) {
    std::lock_guard holdFirst(first);
    std::lock_guard holdSecond(second);
}

void TwoShortLocksInBothOrders() {
    nt::ShortLock a;
    nt::ShortLock b;
    TakeInOrder(a, b);
    TakeInOrder(b, a);
}

void AShortLockAndAMutexInBothOrders() {
    nt::ShortLock shortLock;
    std::mutex mutex;
    TakeInOrder(shortLock, mutex);
    TakeInOrder(mutex, shortLock);
}

void TwoShortLocksInOneOrder() {
    nt::ShortLock a;
    nt::ShortLock b;
    TakeInOrder(a, b);
    TakeInOrder(a, b);
}

TEST(ShortLockOrder, TsanReportsAnInversionThroughShortLocksAndNothingWithoutOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child runs this program afresh
    struct Row {
        const char* name;
        void (*load)();
        bool inversion;
    };
    // Both orders one after the other on one thread: TSan's lock graph has the cycle either way.
    const Row rows[] = {
        {"two short locks, both orders", TwoShortLocksInBothOrders, true},
        {"a short lock and a mutex, both orders", AShortLockAndAMutexInBothOrders, true},
        {"two short locks, one order", TwoShortLocksInOneOrder, false},
    };
    using ::testing::HasSubstr;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.inversion) {
            EXPECT_EXIT((row.load(), std::exit(0)), ::testing::ExitedWithCode(kTsanExitCode),
                        HasSubstr("lock-order-inversion"));
        } else {
            EXPECT_EXIT((row.load(), std::exit(0)), ::testing::ExitedWithCode(0),
                        ::testing::Not(HasSubstr("ThreadSanitizer")));
        }
    }
}

}  // namespace
}  // namespace vesk::tsan_test
