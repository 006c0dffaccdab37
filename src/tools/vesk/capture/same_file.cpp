#include "same_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace vesk::tools {
namespace {

bool Identify(const std::string& path, int standard, struct stat& facts) {
    return path == "-" ? ::fstat(standard, &facts) == 0 : ::stat(path.c_str(), &facts) == 0;
}

}  // namespace

bool SameFile(const std::string& input, const std::string& output) {
    struct stat in {};
    struct stat out {};
    if (!Identify(input, STDIN_FILENO, in) || !Identify(output, STDOUT_FILENO, out)) return false;
    // Two ends of one pipe are not one file to overwrite; a terminal neither.
    if (!S_ISREG(in.st_mode)) return false;
    return in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

}  // namespace vesk::tools
