// PsGetVersion: what the running machine was configured with.
#include "nt/core/machine.hpp"
#include "nt/core/verifier.hpp"

#include <ntddk.h>

using namespace vesk::nt;

extern "C" BOOLEAN NTAPI PsGetVersion(PULONG MajorVersion, PULONG MinorVersion, PULONG BuildNumber,
                                      PUNICODE_STRING CSDVersion) {
    Machine* machine = Machine::Current();
    if (machine == nullptr) {
        verifier::Report("machine.none", "PsGetVersion called with no machine running");
        return FALSE;
    }
    const MachineOptions& options = machine->Options();
    if (MajorVersion != nullptr) {
        *MajorVersion = options.majorVersion;
    }
    if (MinorVersion != nullptr) {
        *MinorVersion = options.minorVersion;
    }
    if (BuildNumber != nullptr) {
        *BuildNumber = options.buildNumber;
    }
    if (CSDVersion != nullptr) {
        // Points at the machine's own text, as NT points at its own; the length fits (checked
        // when the machine started).
        auto bytes = static_cast<USHORT>(options.csdVersion.size() * sizeof(WCHAR));
        CSDVersion->Length = bytes;
        CSDVersion->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
        CSDVersion->Buffer = const_cast<PWSTR>(options.csdVersion.c_str());
    }
    return options.checkedBuild ? TRUE : FALSE;
}
