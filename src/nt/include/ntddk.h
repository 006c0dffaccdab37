// The driver's view of the NT kernel, executive and I/O manager: the platform's record layouts,
// calling conventions and macros, one header for two linkers. The real target (VESK_TARGET, 32-bit
// x86 NT) links the kernel's and HAL's import libraries; the user-mode stand-in links its own
// exports of the same names, which behave as the kernel's and check, as a verifier does, what the
// driver and these macros write. The 32-bit stand-in build has the target's records byte for byte;
// the 64-bit builds have the same fields with their own pointer size.
#ifndef VESK_NTDDK_H
#define VESK_NTDDK_H

#if defined(VESK_TARGET) && !defined(__i386__)
#error "the target build is 32-bit x86"
#endif

#if defined(__i386__)
#define NTAPI __attribute__((stdcall))
// The kernel's and HAL's register-argument exports (Iof*, Kf*, Kef*, Interlocked*).
#define FASTCALL __attribute__((fastcall))
#else
// x86-64 has one calling convention.
#define NTAPI
#define FASTCALL
#endif

#define IN
#define OUT
#define OPTIONAL
#define VOID void
#define FALSE 0
#define TRUE 1
#ifndef NULL
#define NULL nullptr
#endif

typedef void* PVOID;
typedef char CHAR;
typedef CHAR* PCHAR;
typedef unsigned char UCHAR;
typedef UCHAR* PUCHAR;
typedef short SHORT;
typedef short CSHORT;
typedef unsigned short USHORT;
typedef USHORT* PUSHORT;
typedef int INT;
typedef unsigned int UINT;
typedef UINT* PUINT;
typedef int LONG;
typedef LONG* PLONG;
typedef unsigned int ULONG;
typedef ULONG* PULONG;
typedef long long LONGLONG;
typedef unsigned long long ULONGLONG;
typedef __INTPTR_TYPE__ LONG_PTR;
typedef __UINTPTR_TYPE__ ULONG_PTR;
typedef ULONG_PTR* PULONG_PTR;
typedef ULONG_PTR SIZE_T;
typedef UCHAR BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
// WCHAR is what L"..." gives wherever wchar_t has two bytes (the target, and the driver's own units
// in the stand-in build, which are compiled with -fshort-wchar); the rest of the stand-in has
// four-byte wchar_t and uses char16_t, which has the same size and representation.
#if __SIZEOF_WCHAR_T__ == 2
typedef wchar_t WCHAR;
#else
typedef char16_t WCHAR;
#endif
typedef WCHAR* PWCHAR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef LONG NTSTATUS;
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
typedef char CCHAR;
typedef CCHAR KPROCESSOR_MODE;
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)

#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#define STATUS_PENDING ((NTSTATUS)0x00000103L)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001L)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010L)
#define STATUS_ACCESS_DENIED ((NTSTATUS)0xC0000022L)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023L)
#define STATUS_OBJECT_NAME_INVALID ((NTSTATUS)0xC0000033L)
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)0xC0000034L)
#define STATUS_OBJECT_NAME_COLLISION ((NTSTATUS)0xC0000035L)
#define STATUS_OBJECT_PATH_NOT_FOUND ((NTSTATUS)0xC000003AL)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009AL)
#define STATUS_CANCELLED ((NTSTATUS)0xC0000120L)
#define STATUS_DEVICE_BUSY ((NTSTATUS)0x80000011L)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008L)

#define UNREFERENCED_PARAMETER(P) ((void)(P))

// A compile-time check: an array of negative size where the condition does not hold.
#define C_ASSERT(e) typedef char __C_ASSERT__[(e) ? 1 : -1]

#define FIELD_OFFSET(type, field) ((LONG)__builtin_offsetof(type, field))
#define CONTAINING_RECORD(address, type, field) \
    ((type*)((PCHAR)(address) - (ULONG_PTR)__builtin_offsetof(type, field)))

// Copies are calls of the kernel's memcpy and memmove: the target build is freestanding, so the
// compiler never expands them. The stand-in builds the driver's units with these names bound to
// its own copies (src/nt/kernel/copy.cpp), where a seeded scheduler may switch halfway through a
// copy, as a processor can be overtaken between its stores.
extern "C" {
void* memcpy(void* Destination, const void* Source, SIZE_T Length) noexcept;
void* memmove(void* Destination, const void* Source, SIZE_T Length) noexcept;
}
#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
#define RtlMoveMemory(Destination, Source, Length) memmove((Destination), (Source), (Length))

#if defined(__SANITIZE_THREAD__)
// GCC expands a short constant-length __builtin_memset or __builtin_memcmp into plain moves after
// ThreadSanitizer has instrumented the code, so TSan would never see those bytes touched: a fill
// or compare racing with a write would go unreported. The TSan build names every range to it.
extern "C" void __tsan_read_range(void* addr, unsigned long size);
extern "C" void __tsan_write_range(void* addr, unsigned long size);
inline VOID VeskSeenRead(const VOID* Address, SIZE_T Length) { __tsan_read_range(const_cast<VOID*>(Address), Length); }
inline VOID VeskSeenWrite(PVOID Address, SIZE_T Length) { __tsan_write_range(Address, Length); }
inline VOID VeskFillMemory(PVOID Destination, SIZE_T Length, UCHAR Fill) {
    VeskSeenWrite(Destination, Length);
    __builtin_memset(Destination, Fill, Length);
}
inline BOOLEAN VeskEqualMemory(const VOID* Destination, const VOID* Source, SIZE_T Length) {
    VeskSeenRead(Destination, Length);
    VeskSeenRead(Source, Length);
    return __builtin_memcmp(Destination, Source, Length) == 0;
}
#define RtlFillMemory(Destination, Length, Fill) VeskFillMemory((Destination), (Length), (Fill))
#define RtlZeroMemory(Destination, Length) VeskFillMemory((Destination), (Length), 0)
#define RtlEqualMemory(Destination, Source, Length) VeskEqualMemory((Destination), (Source), (Length))
#else
// Fills and compares are the compiler's: short ones inline, the rest the kernel's memset.
#define RtlFillMemory(Destination, Length, Fill) __builtin_memset((Destination), (Fill), (Length))
#define RtlZeroMemory(Destination, Length) __builtin_memset((Destination), 0, (Length))
#define RtlEqualMemory(Destination, Source, Length) (!__builtin_memcmp((Destination), (Source), (Length)))
#endif

// ---------------------------------------------------------------------------------------------
// Levels

#define PASSIVE_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 31

extern "C" {
KIRQL NTAPI KeGetCurrentIrql(VOID);
KIRQL FASTCALL KfRaiseIrql(KIRQL NewIrql);
VOID FASTCALL KfLowerIrql(KIRQL NewIrql);
}
#define KeRaiseIrql(NewIrql, OldIrql) (*(OldIrql) = KfRaiseIrql(NewIrql))
#define KeLowerIrql(NewIrql) KfLowerIrql(NewIrql)

// ---------------------------------------------------------------------------------------------
// Spin locks

extern "C" {
VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
KIRQL FASTCALL KfAcquireSpinLock(PKSPIN_LOCK SpinLock);
VOID FASTCALL KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
VOID FASTCALL KefAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
VOID FASTCALL KefReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
}
#define KeAcquireSpinLockAtDpcLevel(SpinLock) KefAcquireSpinLockAtDpcLevel(SpinLock)
#define KeReleaseSpinLockFromDpcLevel(SpinLock) KefReleaseSpinLockFromDpcLevel(SpinLock)
#define KeAcquireSpinLock(SpinLock, OldIrql) (*(OldIrql) = KfAcquireSpinLock(SpinLock))
#define KeReleaseSpinLock(SpinLock, NewIrql) KfReleaseSpinLock((SpinLock), (NewIrql))

// ---------------------------------------------------------------------------------------------
// Interlocked operations and plain shared-field access

extern "C" {
LONG FASTCALL InterlockedIncrement(LONG volatile* Addend);
LONG FASTCALL InterlockedDecrement(LONG volatile* Addend);
LONG FASTCALL InterlockedExchange(LONG volatile* Target, LONG Value);
LONG FASTCALL InterlockedExchangeAdd(LONG volatile* Addend, LONG Value);
LONG FASTCALL InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand);
#if __SIZEOF_POINTER__ != 4
// The 64-bit stand-in builds' pointer-sized exchanges, which the platform has as intrinsics there.
PVOID NTAPI InterlockedExchangePointer(PVOID volatile* Target, PVOID Value);
PVOID NTAPI InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comparand);
#endif

#if !defined(VESK_TARGET)
// The stand-in's own unsynchronised reads and writes of fields shared without a lock, for tests:
// volatile and untorn, with no ordering of their own.
BOOLEAN NTAPI ReadBooleanNoFence(BOOLEAN const volatile* Source);
VOID NTAPI WriteBooleanNoFence(BOOLEAN volatile* Destination, BOOLEAN Value);
PVOID NTAPI ReadPointerNoFence(PVOID const volatile* Source);
VOID NTAPI WritePointerNoFence(PVOID volatile* Destination, PVOID Value);
LONG NTAPI ReadNoFence(LONG const volatile* Source);
VOID NTAPI WriteNoFence(LONG volatile* Destination, LONG Value);
#endif
}
#if __SIZEOF_POINTER__ == 4
// Pointers have four bytes: the pointer forms are the LONG exports.
inline PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
    return (PVOID)InterlockedExchange((LONG volatile*)Target, (LONG)Value);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comparand) {
    return (PVOID)InterlockedCompareExchange((LONG volatile*)Destination, (LONG)Exchange, (LONG)Comparand);
}
#endif

// ---------------------------------------------------------------------------------------------
// Lists

typedef struct _LIST_ENTRY {
    // Lists are circular: the head is itself a LIST_ENTRY, with no record around it, and links to
    // itself when the list is empty. The routines below therefore never test for null, and the
    // head must be initialised before they touch it.
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

inline VOID InitializeListHead(PLIST_ENTRY ListHead) {
    ListHead->Flink = ListHead->Blink = ListHead;
}
inline BOOLEAN IsListEmpty(const LIST_ENTRY* ListHead) {
    // Without the list's lock the answer may be out of date at once; use it unlocked as a hint at
    // most.
    return (BOOLEAN)(ListHead->Flink == ListHead);
}
// Returns TRUE when the list is left empty. With A alone, both of its neighbours are the head;
// with A and B, removing A finds B and the head and returns FALSE. The entry keeps its old links,
// so removing it twice writes through stale neighbours.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY Entry) {
    PLIST_ENTRY Flink = Entry->Flink;
    PLIST_ENTRY Blink = Entry->Blink;
    Blink->Flink = Flink;
    Flink->Blink = Blink;
    return (BOOLEAN)(Flink == Blink);
}
// On an empty list this returns the head itself, not NULL. Test IsListEmpty first, or
// CONTAINING_RECORD will make a record out of the head.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead) {
    PLIST_ENTRY Entry = ListHead->Flink;
    RemoveEntryList(Entry);
    return Entry;
}
// On an empty list Blink is the head, so the last two stores set both of its links to Entry and no
// special case is needed. The entry must not already be on a list, because its old neighbours
// would still point to it.
inline VOID InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
    PLIST_ENTRY Blink = ListHead->Blink;
    Entry->Flink = ListHead;
    Entry->Blink = Blink;
    Blink->Flink = Entry;
    ListHead->Blink = Entry;
}
// Puts the entry in front, so RemoveHeadList returns it next. This suits giving back an entry that
// was taken but could not be handled, without losing its place.
inline VOID InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
    PLIST_ENTRY Flink = ListHead->Flink;
    Entry->Flink = Flink;
    Entry->Blink = ListHead;
    Flink->Blink = Entry;
    ListHead->Flink = Entry;
}

extern "C" {
PLIST_ENTRY NTAPI ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock);
PLIST_ENTRY NTAPI ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock);
// Returns NULL for an empty list, unlike RemoveHeadList, which returns the head. These calls take
// Lock themselves, so a caller that already holds it would deadlock.
PLIST_ENTRY NTAPI ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock);
}

// ---------------------------------------------------------------------------------------------
// Dispatcher objects

typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;

// Comes first in a waitable object, which is how KeWaitForSingleObject can take a bare PVOID. A
// field placed before it in KEVENT would break that.
typedef struct _DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Absolute;
    UCHAR Size;
    UCHAR Inserted;
    LONG SignalState;
    LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT;

typedef LONG KPRIORITY;
typedef enum _KWAIT_REASON { Executive } KWAIT_REASON;
// LowPart overlays the low half on a little-endian machine: a QuadPart of -1 reads as LowPart
// 0xFFFFFFFF and HighPart -1.
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

#define IO_NO_INCREMENT 0
#define STATUS_WAIT_0 ((NTSTATUS)0x00000000L)
// Positive, so NT_SUCCESS accepts it. A timed wait has to compare with this value to learn that
// the object was not signalled.
#define STATUS_TIMEOUT ((NTSTATUS)0x00000102L)

extern "C" {
VOID NTAPI KeInitializeEvent(PKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
LONG NTAPI KeSetEvent(PKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
LONG NTAPI KeResetEvent(PKEVENT Event);
VOID NTAPI KeClearEvent(PKEVENT Event);
LONG NTAPI KeReadStateEvent(PKEVENT Event);
// A NULL Timeout waits without limit and a zero one just polls. Negative values are relative, in
// units of 100 ns, so -10000 waits one millisecond. A wait that can block is not allowed at
// DISPATCH_LEVEL.
NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                     BOOLEAN Alertable, PLARGE_INTEGER Timeout);
}
#define KernelMode ((KPROCESSOR_MODE)0)
#define UserMode ((KPROCESSOR_MODE)1)

// ---------------------------------------------------------------------------------------------
// Pool

typedef enum _POOL_TYPE { NonPagedPool = 0, PagedPool = 1 } POOL_TYPE;

extern "C" {
// Returns NULL when the pool cannot supply the block. Memory to be touched at DISPATCH_LEVEL or
// under a spin lock must come from NonPagedPool, since a page fault cannot be served there.
PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag);
VOID NTAPI ExFreePool(PVOID P);
}

// ---------------------------------------------------------------------------------------------
// Strings

typedef struct _UNICODE_STRING {
    // In bytes, not characters, and without the terminator: L"abc" gives Length 6 and
    // MaximumLength 8 through RtlInitUnicodeString. Buffer need not end in a zero, so loops go by
    // Length / sizeof(WCHAR).
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, ANSI_STRING, *PSTRING, *PANSI_STRING;

// The largest even number a USHORT holds, 32767 characters of two bytes. 65535 would end in half a
// character.
#define UNICODE_STRING_MAX_BYTES ((USHORT)65534)

extern "C" {
// Points Buffer at the source without copying, so the source must outlive the string.
VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                    BOOLEAN CaseInSensitive);
}

// ---------------------------------------------------------------------------------------------
// Registry

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7

#define RTL_REGISTRY_ABSOLUTE 0
#define RTL_REGISTRY_SERVICES 1

#define RTL_QUERY_REGISTRY_SUBKEY 0x00000001
#define RTL_QUERY_REGISTRY_TOPKEY 0x00000002
#define RTL_QUERY_REGISTRY_REQUIRED 0x00000004
#define RTL_QUERY_REGISTRY_NOVALUE 0x00000008
#define RTL_QUERY_REGISTRY_NOEXPAND 0x00000010
// The value is stored straight at EntryContext and no routine is called. EntryContext must
// therefore fit the type that is read: a ULONG for REG_DWORD, a UNICODE_STRING for REG_SZ.
#define RTL_QUERY_REGISTRY_DIRECT 0x00000020
#define RTL_QUERY_REGISTRY_DELETE 0x00000040

typedef NTSTATUS(NTAPI* PRTL_QUERY_REGISTRY_ROUTINE)(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                                     ULONG ValueLength, PVOID Context, PVOID EntryContext);

typedef struct _RTL_QUERY_REGISTRY_TABLE {
    // The table ends at an entry with both QueryRoutine and Name null, so an array needs one
    // zeroed entry more than it has queries.
    PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
    ULONG Flags;
    PWSTR Name;
    PVOID EntryContext;
    ULONG DefaultType;
    PVOID DefaultData;
    ULONG DefaultLength;
} RTL_QUERY_REGISTRY_TABLE, *PRTL_QUERY_REGISTRY_TABLE;

extern "C" {
NTSTATUS NTAPI RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                      PVOID Context, PVOID Environment);
}

// ---------------------------------------------------------------------------------------------
// Version

extern "C" {
BOOLEAN NTAPI PsGetVersion(PULONG MajorVersion, PULONG MinorVersion, PULONG BuildNumber,
                           PUNICODE_STRING CSDVersion);
}

// ---------------------------------------------------------------------------------------------
// Memory descriptor lists

typedef struct _MDL {
    // Links the next buffer of a chain. ByteCount covers this MDL alone, so the length of a
    // chained buffer is the sum over its links.
    struct _MDL* Next;
    CSHORT Size;
    CSHORT MdlFlags;
    PVOID Process;
    PVOID MappedSystemVa;
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
} MDL, *PMDL;

// MmGetSystemAddressForMdlSafe tests this bit together with MDL_SOURCE_IS_NONPAGED_POOL, mask
// 0x0005. Either one means that MappedSystemVa is already usable and no mapping call is made. The
// macro evaluates its Mdl argument more than once, so pass it a plain variable.
#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_PARTIAL 0x0010

typedef enum _MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 } MEMORY_CACHING_TYPE;
typedef enum _MM_PAGE_PRIORITY {
    LowPagePriority = 0,
    NormalPagePriority = 16,
    HighPagePriority = 32
} MM_PAGE_PRIORITY;

// StartVa 0x80012000 with ByteOffset 0x345 gives 0x80012345. For a user buffer that address means
// something in its own process alone; to reach the bytes from elsewhere, use
// MmGetSystemAddressForMdlSafe.
#define MmGetMdlVirtualAddress(Mdl) ((PVOID)((PCHAR)((Mdl)->StartVa) + (Mdl)->ByteOffset))
#define MmGetMdlByteCount(Mdl) ((Mdl)->ByteCount)

struct _IRP;

extern "C" {
PMDL NTAPI IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota,
                         struct _IRP* Irp);
VOID NTAPI IoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress, ULONG Length);
VOID NTAPI IoFreeMdl(PMDL Mdl);
PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                         MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                         ULONG BugCheckOnFailure, MM_PAGE_PRIORITY Priority);
}

// The system address of the locked pages an MDL describes, mapping them if need be; NULL when they
// cannot be mapped.
#define MmGetSystemAddressForMdlSafe(Mdl, Priority)                                              \
    (((Mdl)->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))                 \
         ? ((Mdl)->MappedSystemVa)                                                               \
         : MmMapLockedPagesSpecifyCache((Mdl), KernelMode, MmCached, NULL, FALSE, (Priority)))

// ---------------------------------------------------------------------------------------------
// Driver, device and file objects, and I/O requests

#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CREATE_NAMED_PIPE 0x01
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_QUERY_EA 0x07
#define IRP_MJ_SET_EA 0x08
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_QUERY_VOLUME_INFORMATION 0x0a
#define IRP_MJ_SET_VOLUME_INFORMATION 0x0b
#define IRP_MJ_DIRECTORY_CONTROL 0x0c
#define IRP_MJ_FILE_SYSTEM_CONTROL 0x0d
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_LOCK_CONTROL 0x11
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
#define DO_DEVICE_INITIALIZING 0x00000080

#define FILE_DEVICE_UNKNOWN 0x00000022

// Device characteristics.
#define FILE_DEVICE_SECURE_OPEN 0x00000100

#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002
#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((ULONG)(DeviceType) << 16) | ((ULONG)(Access) << 14) | ((ULONG)(Function) << 2) | (ULONG)(Method))

#define SL_PENDING_RETURNED 0x01

struct _DEVICE_OBJECT;
struct _DRIVER_OBJECT;
struct _IRP;

// A routine that returns STATUS_PENDING must first have marked the IRP pending. One that completes
// the IRP must keep its status in a local, since Irp may be gone by the time it returns.
typedef NTSTATUS(NTAPI* PDRIVER_DISPATCH)(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
// Called with the cancel spin lock held. The routine must release it with
// IoReleaseCancelSpinLock(Irp->CancelIrql) before it completes the IRP.
typedef VOID(NTAPI* PDRIVER_CANCEL)(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef VOID(NTAPI* PDRIVER_UNLOAD)(struct _DRIVER_OBJECT* DriverObject);
typedef NTSTATUS(NTAPI* PDRIVER_INITIALIZE)(struct _DRIVER_OBJECT* DriverObject, PUNICODE_STRING RegistryPath);

// The kernel objects the I/O manager's records embed; the driver touches none of their fields.
typedef struct _KDEVICE_QUEUE_ENTRY {
    LIST_ENTRY DeviceListEntry;
    ULONG SortKey;
    BOOLEAN Inserted;
} KDEVICE_QUEUE_ENTRY, *PKDEVICE_QUEUE_ENTRY;

typedef struct _KDEVICE_QUEUE {
    CSHORT Type;
    CSHORT Size;
    LIST_ENTRY DeviceListHead;
    KSPIN_LOCK Lock;
    BOOLEAN Busy;
} KDEVICE_QUEUE, *PKDEVICE_QUEUE;

typedef VOID(NTAPI* PKDEFERRED_ROUTINE)(struct _KDPC* Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                                        PVOID SystemArgument2);
// A DPC object is the kernel's: drivers initialise and queue it through kernel calls and never
// read its fields, whose order changed between releases; here it is the span it takes.
typedef struct _KDPC {
    PVOID Reserved[(4 + sizeof(LIST_ENTRY) + 5 * sizeof(PVOID) + sizeof(PVOID) - 1) / sizeof(PVOID)];
} KDPC, *PKDPC;

typedef VOID(NTAPI* PKKERNEL_ROUTINE)(struct _KAPC* Apc, PVOID* NormalRoutine, PVOID* NormalContext,
                                      PVOID* SystemArgument1, PVOID* SystemArgument2);
typedef VOID(NTAPI* PKRUNDOWN_ROUTINE)(struct _KAPC* Apc);
typedef VOID(NTAPI* PKNORMAL_ROUTINE)(PVOID NormalContext, PVOID SystemArgument1, PVOID SystemArgument2);
// An APC object is the kernel's likewise (the I/O manager's completion APC lives in the IRP).
typedef struct _KAPC {
    PVOID Reserved[(8 + sizeof(LIST_ENTRY) + 7 * sizeof(PVOID) + 3 + sizeof(PVOID) - 1) / sizeof(PVOID)];
} KAPC, *PKAPC;

typedef enum _IO_ALLOCATION_ACTION {
    KeepObject = 1,
    DeallocateObject = 2,
    DeallocateObjectKeepRegisters = 3
} IO_ALLOCATION_ACTION;
typedef IO_ALLOCATION_ACTION(NTAPI* PDRIVER_CONTROL)(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp,
                                                     PVOID MapRegisterBase, PVOID Context);
typedef struct _WAIT_CONTEXT_BLOCK {
    KDEVICE_QUEUE_ENTRY WaitQueueEntry;
    PDRIVER_CONTROL DeviceRoutine;
    PVOID DeviceContext;
    ULONG NumberOfMapRegisters;
    PVOID DeviceObject;
    PVOID CurrentIrp;
    PKDPC BufferChainingDpc;
} WAIT_CONTEXT_BLOCK, *PWAIT_CONTEXT_BLOCK;

typedef struct _DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    struct _DRIVER_OBJECT* DriverObject;
    struct _DEVICE_OBJECT* NextDevice;
    struct _DEVICE_OBJECT* AttachedDevice;
    struct _IRP* CurrentIrp;
    PVOID Timer;
    ULONG Flags;
    ULONG Characteristics;
    PVOID Vpb;
    PVOID DeviceExtension;
    ULONG DeviceType;
    CCHAR StackSize;
    union {
        LIST_ENTRY ListEntry;
        WAIT_CONTEXT_BLOCK Wcb;
    } Queue;
    ULONG AlignmentRequirement;
    KDEVICE_QUEUE DeviceQueue;
    KDPC Dpc;
    ULONG ActiveThreadCount;
    PVOID SecurityDescriptor;
    KEVENT DeviceLock;
    USHORT SectorSize;
    USHORT Spare1;
    PVOID DeviceObjectExtension;
    PVOID Reserved;
} DEVICE_OBJECT, *PDEVICE_OBJECT;

typedef NTSTATUS(NTAPI* PDRIVER_ADD_DEVICE)(struct _DRIVER_OBJECT* DriverObject,
                                            struct _DEVICE_OBJECT* PhysicalDeviceObject);
typedef VOID(NTAPI* PDRIVER_STARTIO)(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);

typedef struct _DRIVER_EXTENSION {
    struct _DRIVER_OBJECT* DriverObject;
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

typedef struct _DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    PVOID FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_STARTIO DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT, *PDRIVER_OBJECT;

// The file object as Windows 2000 and XP lay it out (Server 2003 adds fields after
// CompletionContext; the I/O manager allocates it, so its size is not the driver's concern).
typedef struct _FILE_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PVOID Vpb;
    PVOID FsContext;
    PVOID FsContext2;
    PVOID SectionObjectPointer;
    PVOID PrivateCacheMap;
    NTSTATUS FinalStatus;
    struct _FILE_OBJECT* RelatedFileObject;
    BOOLEAN LockOperation;
    BOOLEAN DeletePending;
    BOOLEAN ReadAccess;
    BOOLEAN WriteAccess;
    BOOLEAN DeleteAccess;
    BOOLEAN SharedRead;
    BOOLEAN SharedWrite;
    BOOLEAN SharedDelete;
    ULONG Flags;
    UNICODE_STRING FileName;
    LARGE_INTEGER CurrentByteOffset;
    ULONG Waiters;
    ULONG Busy;
    PVOID LastLock;
    KEVENT Lock;
    KEVENT Event;
    PVOID CompletionContext;
} FILE_OBJECT, *PFILE_OBJECT;

typedef struct _IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    // For buffered requests this is how many bytes are copied back to the caller, so it must not
    // exceed the output buffer's length. Set it to 0 when nothing is returned.
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef NTSTATUS(NTAPI* PIO_COMPLETION_ROUTINE)(PDEVICE_OBJECT DeviceObject, struct _IRP* Irp, PVOID Context);
typedef VOID(NTAPI* PIO_APC_ROUTINE)(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);

#if defined(__i386__)
#pragma pack(push, 4)  // the 64-bit ByteOffset does not move the parameters to offset 8 on x86
#endif
typedef struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            PVOID SecurityContext;
            ULONG Options;
            USHORT FileAttributes;
            USHORT ShareAccess;
            ULONG EaLength;
        } Create;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;
#if defined(__i386__)
#pragma pack(pop)
#endif

typedef struct _IRP {
    CSHORT Type;
    USHORT Size;
    PMDL MdlAddress;
    ULONG Flags;
    union {
        struct _IRP* MasterIrp;
        LONG IrpCount;
        // Under METHOD_BUFFERED the input and the output share this one buffer. Read what is
        // needed from the input before writing the first byte of output.
        PVOID SystemBuffer;
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    CHAR StackCount;
    CHAR CurrentLocation;
    BOOLEAN Cancel;
    KIRQL CancelIrql;
    CCHAR ApcEnvironment;
    UCHAR AllocationFlags;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    union {
        struct {
            PIO_APC_ROUTINE UserApcRoutine;
            PVOID UserApcContext;
        } AsynchronousParameters;
        LARGE_INTEGER AllocationSize;
    } Overlay;
    PDRIVER_CANCEL CancelRoutine;
    PVOID UserBuffer;
    union {
        struct {
            union {
                KDEVICE_QUEUE_ENTRY DeviceQueueEntry;
                PVOID DriverContext[4];
            };
            PVOID Thread;
            PCHAR AuxiliaryBuffer;
            LIST_ENTRY ListEntry;
            union {
                struct _IO_STACK_LOCATION* CurrentStackLocation;
                ULONG PacketType;
            };
            PFILE_OBJECT OriginalFileObject;
        } Overlay;
        KAPC Apc;
        PVOID CompletionKey;
    } Tail;
} IRP, *PIRP;

#define IoGetCurrentIrpStackLocation(Irp) ((Irp)->Tail.Overlay.CurrentStackLocation)
// The I/O manager reads the mark at completion (it becomes Irp->PendingReturned) and, in the
// stand-in, checks it against what the dispatch routine returns.
#define IoMarkIrpPending(Irp) (IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED)
// An atomic exchange of the field; IoCancelIrp takes the routine with one too.
inline PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL NewCancelRoutine) {
    return (PDRIVER_CANCEL)InterlockedExchangePointer((PVOID volatile*)&Irp->CancelRoutine, (PVOID)NewCancelRoutine);
}

extern "C" {
NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                              ULONG DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                              PDEVICE_OBJECT* DeviceObject);
#if !defined(VESK_TARGET)
// A static library's call on the platform, not the kernel's: the stand-in has it for tests.
NTSTATUS NTAPI IoCreateDeviceSecure(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                    PUNICODE_STRING DeviceName, ULONG DeviceType, ULONG DeviceCharacteristics,
                                    BOOLEAN Exclusive, PCUNICODE_STRING DefaultSDDLString,
                                    const void* DeviceClassGuid, PDEVICE_OBJECT* DeviceObject);
#endif
VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject);

// Gives the IRP up: neither it nor its buffers may be touched afterwards. Fill in IoStatus first,
// and drop spin locks before the call, since completion can run other code that comes back into
// the driver.
VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
BOOLEAN NTAPI IoCancelIrp(PIRP Irp);
// One lock serves the whole system, so hold it briefly. The level it stores goes back to
// IoReleaseCancelSpinLock.
VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql);
VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql);
}
#define IoCompleteRequest(Irp, PriorityBoost) IofCompleteRequest((Irp), (PriorityBoost))

// ---------------------------------------------------------------------------------------------
// Security descriptors, and setting one on an object through a kernel handle

typedef PVOID HANDLE;
typedef HANDLE* PHANDLE;
typedef ULONG ACCESS_MASK;
typedef ULONG SECURITY_INFORMATION;
typedef PVOID PSID;
typedef PVOID PSECURITY_DESCRIPTOR;
typedef USHORT SECURITY_DESCRIPTOR_CONTROL;
typedef struct _OBJECT_TYPE* POBJECT_TYPE;
typedef struct _ACCESS_STATE* PACCESS_STATE;

typedef struct _SID_IDENTIFIER_AUTHORITY {
    // Most significant byte first, so the authority 5 is stored in Value[5] with zeros before it.
    UCHAR Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;

// Variable length: SubAuthorityCount subauthorities follow the authority.
typedef struct _SID {
    UCHAR Revision;
    UCHAR SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    // Declared with one element but sized by SubAuthorityCount: a SID takes 8 + 4 * count bytes.
    // S-1-5-32-544 has two subauthorities and needs 16, more than the 12 of sizeof(SID).
    ULONG SubAuthority[1];
} SID, *PISID;

typedef struct _ACL {
    UCHAR AclRevision;
    UCHAR Sbz1;
    // Counts this 8-byte header and the space for the ACEs behind it, not the header alone.
    USHORT AclSize;
    USHORT AceCount;
    USHORT Sbz2;
} ACL, *PACL;

typedef struct _ACE_HEADER {
    UCHAR AceType;
    UCHAR AceFlags;
    USHORT AceSize;
} ACE_HEADER, *PACE_HEADER;

// The SID starts at SidStart and runs to the end of the ACE.
typedef struct _ACCESS_ALLOWED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    // The first four bytes of the SID itself, so an ACE takes sizeof(ACCESS_ALLOWED_ACE) - 4 plus
    // the SID's length. A 12-byte SID makes it 20 bytes, and an ACL with that one ACE needs 28.
    ULONG SidStart;
} ACCESS_ALLOWED_ACE, *PACCESS_ALLOWED_ACE;

// The absolute form: the parts are pointers, not offsets.
typedef struct _SECURITY_DESCRIPTOR {
    UCHAR Revision;
    UCHAR Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    PSID Owner;
    PSID Group;
    PACL Sacl;
    // Not owned by the descriptor: the ACL has to stay in place for as long as the descriptor is
    // used.
    PACL Dacl;
} SECURITY_DESCRIPTOR, *PISECURITY_DESCRIPTOR;

#define SID_REVISION 1
#define SECURITY_NT_AUTHORITY_VALUE 5  // the last byte of the authority S-1-5
#define SECURITY_LOCAL_SYSTEM_RID 18
#define SECURITY_BUILTIN_DOMAIN_RID 32
#define DOMAIN_ALIAS_RID_ADMINS 544
#define DOMAIN_ALIAS_RID_USERS 545
#define SECURITY_AUTHENTICATED_USER_RID 11
#define SECURITY_INTERACTIVE_RID 4
// Belongs to authority 1, as S-1-1-0, and not to SECURITY_NT_AUTHORITY_VALUE like the identifiers
// above.
#define SECURITY_WORLD_RID 0

#define ACL_REVISION 2
#define ACCESS_ALLOWED_ACE_TYPE 0
#define ACCESS_DENIED_ACE_TYPE 1
#define SECURITY_DESCRIPTOR_REVISION 1
// Without this bit Dacl is ignored. With it, a NULL Dacl admits everyone, while an ACL with no
// entries admits no one.
#define SE_DACL_PRESENT 0x0004
#define SE_DACL_DEFAULTED 0x0008
#define DACL_SECURITY_INFORMATION 0x00000004

#define FILE_READ_DATA 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_EXECUTE 0x0020
// The right a handle needs before ZwSetSecurityObject can replace the DACL through it.
#define WRITE_DAC 0x00040000
#define GENERIC_ALL 0x10000000
#define GENERIC_EXECUTE 0x20000000
#define GENERIC_WRITE 0x40000000
#define GENERIC_READ 0x80000000
// Puts the handle in the system's table, out of reach of user mode. Without it the handle would
// land in the current process, whose code could then use it.
#define OBJ_KERNEL_HANDLE 0x00000200

extern "C" {
// The calls build on each other: initialise the descriptor and the ACL, add the ACEs, attach the
// ACL, then open the object, set its security and close the handle. Adding an ACE fails when the
// ACL was created too small, so each status needs a test.
NTSTATUS NTAPI RtlCreateSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, ULONG Revision);
NTSTATUS NTAPI RtlCreateAcl(PACL Acl, ULONG AclLength, ULONG AclRevision);
NTSTATUS NTAPI RtlAddAccessAllowedAce(PACL Acl, ULONG AceRevision, ACCESS_MASK AccessMask, PSID Sid);
NTSTATUS NTAPI RtlSetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, BOOLEAN DaclPresent,
                                            PACL Dacl, BOOLEAN DaclDefaulted);
NTSTATUS NTAPI ObOpenObjectByPointer(PVOID Object, ULONG HandleAttributes, PACCESS_STATE PassedAccessState,
                                     ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                     KPROCESSOR_MODE AccessMode, PHANDLE Handle);
NTSTATUS NTAPI ZwSetSecurityObject(HANDLE Handle, SECURITY_INFORMATION SecurityInformation,
                                   PSECURITY_DESCRIPTOR SecurityDescriptor);
// Also needed when ZwSetSecurityObject fails, since the open handle keeps a reference on the
// object.
NTSTATUS NTAPI ZwClose(HANDLE Handle);
}

// The access rule that admits the system and administrators only, with all access, for
// IoCreateDeviceSecure (a static library's call, not the kernel's).
#define SDDL_DEVOBJ_SYS_ALL_ADM_ALL u"D:P(A;;GA;;;SY)(A;;GA;;;BA)"

#endif  // VESK_NTDDK_H
