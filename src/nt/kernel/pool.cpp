// ExAllocatePoolWithTag, ExFreePoolWithTag, ExFreePool.
#include "nt/core/entry_caller.hpp"
#include "nt/core/faults.hpp"
#include "nt/core/irql.hpp"
#include "nt/core/pool_blocks.hpp"

#include <ntddk.h>

using namespace vesk::nt;

extern "C" PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    const void* caller = vesk::nt::caller::Of(__builtin_return_address(0));
    if (PoolType == PagedPool) {
        RequireIrqlAtMost(APC_LEVEL, "ExAllocatePoolWithTag(PagedPool)");
    } else {
        RequireIrqlAtMost(DISPATCH_LEVEL, "ExAllocatePoolWithTag(NonPagedPool)");
    }
    if (faults::ShouldFail(faults::Site::Pool, caller)) {
        return nullptr;
    }
    return pool::Allocate(PoolType, NumberOfBytes, Tag, caller);
}

extern "C" VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag) { pool::Free(P, &Tag, "ExFreePoolWithTag"); }

extern "C" VOID NTAPI ExFreePool(PVOID P) { pool::Free(P, nullptr, "ExFreePool"); }
