// veskctl: installs, binds, starts, stops and removes the vesk driver on Windows 2000, XP and 2003.
//   veskctl adapters                          the network adapters: key, device name, description
//   veskctl install [--driver FILE] [ADAPTER] copies vesk.sys, creates the service, binds ADAPTER
//   veskctl bind ADAPTER                      changes the adapter ("NIC Binding")
//   veskctl start | stop                      loads or unloads the driver
//   veskctl status                            the service's state, its image and its binding
//   veskctl uninstall                         stops and deletes the service, deletes vesk.sys
// Exit status: 0 done, 1 failed (one message says what, and what was undone), 2 bad usage.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <optional>
#include <string>

#include "commands.hpp"

namespace {

constexpr char kUsage[] =
    "usage: veskctl COMMAND\n"
    "  adapters                           list the network adapters (key, device name, description)\n"
    "  install [--driver FILE] [ADAPTER]  copy vesk.sys (default: the one beside veskctl.exe) to\n"
    "                                     %SystemRoot%\\system32\\drivers, create the service vesk and\n"
    "                                     bind it to ADAPTER (needed when there are several)\n"
    "  bind ADAPTER                       bind vesk to another adapter\n"
    "  start | stop                       load or unload the driver\n"
    "  status                             the service's state, its image and its binding\n"
    "  uninstall                          stop and delete the service, delete vesk.sys\n"
    "ADAPTER: its key (0001), its GUID ({...}) or its device name (\\Device\\{...}), as adapters lists\n"
    "install, bind, start, stop and uninstall need an administrator.\n";

int Usage(const char* problem) {
    if (problem != nullptr) std::fprintf(stderr, "veskctl: %s\n", problem);
    std::fputs(kUsage, stderr);
    return 2;
}

bool Is(const wchar_t* argument, const wchar_t* word) { return std::wcscmp(argument, word) == 0; }

int Run(int argc, wchar_t** argv) {
    if (argc < 2) return Usage(nullptr);
    const wchar_t* command = argv[1];
    const int extra = argc - 2;
    if (Is(command, L"-h") || Is(command, L"--help") || Is(command, L"help")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (Is(command, L"install")) {
        std::optional<std::wstring> driver;
        std::optional<std::wstring> adapter;
        for (int at = 2; at < argc; ++at) {
            if (Is(argv[at], L"--driver")) {
                if (at + 1 >= argc) return Usage("install: --driver needs a FILE");
                driver = argv[++at];
            } else if (argv[at][0] == L'-' && argv[at][1] == L'-') {
                return Usage("install: unknown option");
            } else if (adapter) {
                return Usage("install: one ADAPTER at most");
            } else {
                adapter = argv[at];
            }
        }
        return vesk::ctl::Install(adapter, driver);
    }
    if (Is(command, L"bind")) {
        if (extra != 1) return Usage("bind: name one ADAPTER");
        return vesk::ctl::Bind(argv[2]);
    }
    struct Plain {
        const wchar_t* name;
        int (*run)();
    };
    constexpr Plain kPlain[] = {{L"adapters", vesk::ctl::ListAdaptersCommand}, {L"start", vesk::ctl::Start},
                                {L"stop", vesk::ctl::Stop},                     {L"status", vesk::ctl::Status},
                                {L"uninstall", vesk::ctl::Uninstall}};
    for (const Plain& plain : kPlain) {
        if (Is(command, plain.name)) {
            if (extra != 0) return Usage("this command takes no arguments");
            return plain.run();
        }
    }
    return Usage("unknown command");
}

}  // namespace

int wmain(int argc, wchar_t** argv) { return Run(argc, argv); }
