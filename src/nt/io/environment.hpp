// The fixed environment that REG_EXPAND_SZ values are expanded against: SystemRoot, windir and
// SystemDrive, as on a machine installed in C:\WINDOWS.
#pragma once

#include <string>
#include <string_view>

namespace vesk::nt::io {

// Replaces every %NAME% of a known variable (names compared without case); unknown names and a
// lone '%' stay as they are.
std::u16string ExpandEnvironmentText(std::u16string_view text);

}  // namespace vesk::nt::io
