// The install program's commands. Each prints what it did on standard output, or one message
// naming what failed (and what it undid) on standard error, and returns the exit status: 0 done,
// 1 failed.
#pragma once

#include <optional>
#include <string>

namespace vesk::ctl {

int ListAdaptersCommand();
// DRIVER is the vesk.sys to copy (default: the one beside veskctl.exe); ADAPTER as FindAdapter
// takes it, or none when the machine has exactly one adapter.
int Install(const std::optional<std::wstring>& adapter, const std::optional<std::wstring>& driver);
int Bind(const std::wstring& adapter);
int Start();
int Stop();
int Status();
int Uninstall();

}  // namespace vesk::ctl
