// What clients share with the driver: the control codes, the OID request buffer and the layout of
// the statistics reply. Included after the platform's headers, which declare ULONG and UCHAR (the
// kernel's in the driver, the Win32 ones in a client).
#ifndef VESX_VESXUSER_H
#define VESX_VESXUSER_H

#define VESX_DEVICE_TYPE 0x8000
#define VESX_CONTROL_CODE(Function) \
    ((ULONG)(((ULONG)VESX_DEVICE_TYPE << 16) | ((ULONG)(Function) << 2)))  // METHOD_BUFFERED, FILE_ANY_ACCESS

#define IOCTL_SET_OID VESX_CONTROL_CODE(0)
#define IOCTL_QUERY_OID VESX_CONTROL_CODE(1)
#define IOCTL_RESET VESX_CONTROL_CODE(2)
#define IOCTL_SET_STATION_ADDRESS VESX_CONTROL_CODE(3)
#define IOCTL_ACCEPT_ALL_OFF VESX_CONTROL_CODE(4)
#define IOCTL_ACCEPT_ALL_ON VESX_CONTROL_CODE(5)
#define IOCTL_GET_STATISTICS VESX_CONTROL_CODE(6)
#define IOCTL_RESERVED_7 VESX_CONTROL_CODE(7)

// The buffer of IOCTL_SET_OID and IOCTL_QUERY_OID, passed as both input and output. Length is the
// number of information bytes in Data on input and what NDIS read or wrote on output.
typedef struct _OID_BUFFER {
    ULONG Oid;
    ULONG Length;
    UCHAR Data[1];
} OID_BUFFER, *POID_BUFFER;

#define OID_BUFFER_HEADER_SIZE 8

// The handle's counters; IOCTL_GET_STATISTICS copies them out as these 28 bytes.
typedef struct _OPEN_STATISTICS {
    ULONG BytesSent;
    ULONG SendsIssued;
    ULONG SendsCompleted;
    ULONG FramesIndicated;
    ULONG FramesDropped;
    ULONG BytesReceived;
    ULONG ReadsCompleted;
} OPEN_STATISTICS, *POPEN_STATISTICS;

#define OPEN_STATISTICS_SIZE 28

#endif  // VESX_VESXUSER_H
