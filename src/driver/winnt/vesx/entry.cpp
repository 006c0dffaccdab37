// Driver entry and unload: protocol registration, the dispatch table, the one device, and the
// protocol handlers that have nothing to do. PASSIVE_LEVEL, system thread, no locks.
#include "vesx.h"

ULONG ZeroPacketFilter = 0;

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    UNREFERENCED_PARAMETER(RegistryPath);  // the adapter name comes from a fixed absolute key

    // A 4.0 record in a buffer of the 5.0 size; every slot not set here stays empty.
    NDIS_PROTOCOL_CHARACTERISTICS Characteristics;
    RtlZeroMemory(&Characteristics, sizeof(Characteristics));
    Characteristics.MajorNdisVersion = 4;
    Characteristics.MinorNdisVersion = 0;
    Characteristics.OpenAdapterCompleteHandler = OpenAdapterComplete;
    Characteristics.CloseAdapterCompleteHandler = CloseAdapterComplete;
    Characteristics.SendCompleteHandler = SendComplete;
    Characteristics.TransferDataCompleteHandler = TransferDataComplete;
    Characteristics.ResetCompleteHandler = ResetComplete;
    Characteristics.RequestCompleteHandler = RequestComplete;
    Characteristics.ReceiveHandler = ReceiveIndication;
    Characteristics.ReceiveCompleteHandler = ReceiveCompleteStub;
    Characteristics.StatusHandler = StatusStub;
    Characteristics.StatusCompleteHandler = StatusCompleteStub;
    RtlInitUnicodeString(&Characteristics.Name, L"VesDrv");

    // Only 5.1 and later 5.x systems get the bind stub and the unbind handler.
    ULONG MajorVersion = 0;
    ULONG MinorVersion = 0;
    ULONG BuildNumber = 0;
    PsGetVersion(&MajorVersion, &MinorVersion, &BuildNumber, NULL);
    if (MajorVersion == 5 && MinorVersion >= 1) {
        Characteristics.BindAdapterHandler = BindAdapterStub;
        Characteristics.UnbindAdapterHandler = UnbindAdapter;
    }

    NDIS_STATUS Status;
    NDIS_HANDLE ProtocolHandle = NULL;
    NdisRegisterProtocol(&Status, &ProtocolHandle, &Characteristics, sizeof(Characteristics));
    if (Status != NDIS_STATUS_SUCCESS) {
        return Status;
    }

    DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    DriverObject->MajorFunction[IRP_MJ_READ] = DispatchRead;
    DriverObject->MajorFunction[IRP_MJ_WRITE] = DispatchWrite;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    DriverObject->DriverUnload = UnloadDriver;

    // The gate's locks must be ready before the first handle can be opened.
    PendingGateInitialize();

    // Raw frame access is privileged: only the system and administrators may open the device. The
    // rule is set before DriverEntry returns, and no create reaches a device still initialising.
    // FILE_DEVICE_SECURE_OPEN makes the I/O manager apply the rule to a name below the device too,
    // which it would otherwise pass to the create unchecked.
    UNICODE_STRING DeviceName;
    RtlInitUnicodeString(&DeviceName, L"\\Device\\vesk");
    PDEVICE_OBJECT DeviceObject = NULL;
    NTSTATUS CreateStatus = IoCreateDevice(DriverObject, sizeof(DEVICE_EXTENSION), &DeviceName,
                                           VESX_DEVICE_TYPE, FILE_DEVICE_SECURE_OPEN, FALSE, &DeviceObject);
    if (NT_SUCCESS(CreateStatus)) {
        CreateStatus = RestrictDeviceAccess(DeviceObject);
        // A device without its rule would admit everyone: it is not kept.
        if (!NT_SUCCESS(CreateStatus)) {
            IoDeleteDevice(DeviceObject);
        }
    }
    if (!NT_SUCCESS(CreateStatus)) {
        NDIS_STATUS DeregisterStatus;
        NdisDeregisterProtocol(&DeregisterStatus, ProtocolHandle);
        return STATUS_UNSUCCESSFUL;
    }

    DeviceObject->Flags |= DO_DIRECT_IO;
    PDEVICE_EXTENSION Extension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
    Extension->DeviceObject = DeviceObject;
    Extension->ProtocolHandle = ProtocolHandle;
    return STATUS_SUCCESS;
}

// Called only when no handle is open. The device goes before the protocol.
VOID NTAPI UnloadDriver(PDRIVER_OBJECT DriverObject) {
    NDIS_HANDLE ProtocolHandle = NULL;
    PDEVICE_OBJECT DeviceObject = DriverObject->DeviceObject;
    while (DeviceObject != NULL) {
        // Both are read before IoDeleteDevice frees the device and its extension.
        PDEVICE_OBJECT NextDevice = DeviceObject->NextDevice;
        ProtocolHandle = ((PDEVICE_EXTENSION)DeviceObject->DeviceExtension)->ProtocolHandle;
        IoDeleteDevice(DeviceObject);
        DeviceObject = NextDevice;
    }

    NDIS_STATUS Status;
    NdisDeregisterProtocol(&Status, ProtocolHandle);
}

// The protocol handlers below touch no data and run at whatever IRQL NDIS calls them.

VOID NTAPI StatusStub(NDIS_HANDLE ProtocolBindingContext, NDIS_STATUS GeneralStatus, PVOID StatusBuffer,
                      UINT StatusBufferSize) {
    UNREFERENCED_PARAMETER(ProtocolBindingContext);
    UNREFERENCED_PARAMETER(GeneralStatus);
    UNREFERENCED_PARAMETER(StatusBuffer);
    UNREFERENCED_PARAMETER(StatusBufferSize);
}

// Registered as both the receive-complete and the status-complete handler.
VOID NTAPI ReceiveCompleteStub(NDIS_HANDLE ProtocolBindingContext) {
    UNREFERENCED_PARAMETER(ProtocolBindingContext);
}

// Bindings belong to handles and are made at open, never on NDIS's request.
VOID NTAPI BindAdapterStub(PNDIS_STATUS Status, NDIS_HANDLE BindContext, PNDIS_STRING DeviceName,
                           PVOID SystemSpecific1, PVOID SystemSpecific2) {
    UNREFERENCED_PARAMETER(BindContext);
    UNREFERENCED_PARAMETER(DeviceName);
    UNREFERENCED_PARAMETER(SystemSpecific1);
    UNREFERENCED_PARAMETER(SystemSpecific2);
    *Status = NDIS_STATUS_SUCCESS;
}
