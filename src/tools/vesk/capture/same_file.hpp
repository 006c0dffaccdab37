// Whether two paths (or "-", a standard stream) name the same file: by device and inode, so that
// another name, a link or "./" does not hide it.
#pragma once

#include <string>

namespace vesk::tools {

// `input` as -r takes it ("-": standard input), `output` as -w does ("-": standard output). False
// when either does not exist yet.
bool SameFile(const std::string& input, const std::string& output);

}  // namespace vesk::tools
