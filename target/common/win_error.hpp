// Win32 error codes by name, for messages that say what failed: "ERROR_ACCESS_DENIED (5)".
#pragma once

#include <windows.h>

#include <string>

namespace vesk::win {

// The code's name and number; a code without a name here is given by number alone.
std::string ErrorName(DWORD code);

// "what failed: ERROR_NAME (N)" for GetLastError() as it is now.
std::string LastError(const std::string& what);

// A wide string in the console's code page, for printing.
std::string Narrow(const std::wstring& text);
std::wstring Widen(const std::string& text);

}  // namespace vesk::win
