// The interlocked list calls: the list operation under the given spin lock, taken through the
// same tracked acquire and release as KeAcquireSpinLock, so every lock rule applies to it. The
// lock is then the list routines' alone (lock_uses.hpp).
#include "nt/core/lock_uses.hpp"
#include "nt/core/spin_lock.hpp"
#include "nt/sched/sched.hpp"

#include <ntddk.h>

using namespace vesk::nt;

extern "C" PLIST_ENTRY NTAPI ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                                         PKSPIN_LOCK Lock) {
    sched::Point(sched::Site::ListOperation, Lock);  // the list is the lock's
    locks::NoteUse(Lock, locks::Use::List, "ExInterlockedInsertTailList");
    const KIRQL irql = spin::Acquire(Lock, locks::Kind::Driver, "ExInterlockedInsertTailList");
    // NT answers with the entry that was last before the insertion, NULL for an empty list.
    PLIST_ENTRY previousTail = IsListEmpty(ListHead) ? nullptr : ListHead->Blink;
    InsertTailList(ListHead, ListEntry);
    spin::Release(Lock, irql, "ExInterlockedInsertTailList");
    return previousTail;
}

extern "C" PLIST_ENTRY NTAPI ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                                         PKSPIN_LOCK Lock) {
    sched::Point(sched::Site::ListOperation, Lock);  // the list is the lock's
    locks::NoteUse(Lock, locks::Use::List, "ExInterlockedInsertHeadList");
    const KIRQL irql = spin::Acquire(Lock, locks::Kind::Driver, "ExInterlockedInsertHeadList");
    PLIST_ENTRY previousHead = IsListEmpty(ListHead) ? nullptr : ListHead->Flink;
    InsertHeadList(ListHead, ListEntry);
    spin::Release(Lock, irql, "ExInterlockedInsertHeadList");
    return previousHead;
}

extern "C" PLIST_ENTRY NTAPI ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock) {
    sched::Point(sched::Site::ListOperation, Lock);  // the list is the lock's
    locks::NoteUse(Lock, locks::Use::List, "ExInterlockedRemoveHeadList");
    const KIRQL irql = spin::Acquire(Lock, locks::Kind::Driver, "ExInterlockedRemoveHeadList");
    PLIST_ENTRY removed = IsListEmpty(ListHead) ? nullptr : RemoveHeadList(ListHead);
    spin::Release(Lock, irql, "ExInterlockedRemoveHeadList");
    return removed;
}
