// The few C and C++ runtime entry points that this machine's headers reach at symbol versions newer
// than the platform's oldest systems have. The module is linked with --wrap for each function and
// variable below, so every object in it comes here instead, whatever source it was compiled from;
// the std::string members at the end are instantiated here instead.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

extern "C" {

// File metadata: a function of its own only from glibc 2.33 on (an inline over __xstat before).
// The kernel's calls, which fill the same struct stat on x86-64 and set errno as the library would.
int __wrap_stat(const char* path, struct stat* status) {
    return static_cast<int>(syscall(SYS_newfstatat, AT_FDCWD, path, status, 0));
}
int __wrap_lstat(const char* path, struct stat* status) {
    return static_cast<int>(syscall(SYS_newfstatat, AT_FDCWD, path, status, AT_SYMLINK_NOFOLLOW));
}
int __wrap_fstat(int fd, struct stat* status) {
    return static_cast<int>(syscall(SYS_fstat, fd, status));
}
int __wrap_fstatat(int dirfd, const char* path, struct stat* status, int flags) {
    return static_cast<int>(syscall(SYS_newfstatat, dirfd, path, status, flags));
}
int __wrap_stat64(const char* path, struct stat64* status) {
    return static_cast<int>(syscall(SYS_newfstatat, AT_FDCWD, path, status, 0));
}
int __wrap_lstat64(const char* path, struct stat64* status) {
    return static_cast<int>(syscall(SYS_newfstatat, AT_FDCWD, path, status, AT_SYMLINK_NOFOLLOW));
}
int __wrap_fstat64(int fd, struct stat64* status) {
    return static_cast<int>(syscall(SYS_fstat, fd, status));
}
int __wrap_fstatat64(int dirfd, const char* path, struct stat64* status, int flags) {
    return static_cast<int>(syscall(SYS_newfstatat, dirfd, path, status, flags));
}

// Read by the string's reference counting (glibc 2.32 on) to skip atomic operations in a process
// without threads. False: the process may have threads, so the atomic path is always taken.
char __wrap___libc_single_threaded = 0;

// std::__throw_out_of_range_fmt (the C++ runtime of GCC 4.9 on), thrown by substr, at and the like:
// the same exception through the older entry point that takes the message ready-made.
[[noreturn]] void __wrap__ZSt24__throw_out_of_range_fmtPKcz(const char* format, ...) {
    char what[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(what, sizeof what, format, arguments);
    va_end(arguments);
    std::__throw_out_of_range(what);
}

// std::__throw_bad_array_new_length (GCC 11 on), thrown by an allocator asked for more elements
// than memory can hold. The exception's own type is newer than the floor too: its base instead.
[[noreturn]] void __wrap__ZSt28__throw_bad_array_new_lengthv() {
    std::__throw_bad_alloc();
}

}  // extern "C"

#if !_GLIBCXX_USE_CXX11_ABI
// Members of std::string that the C++ runtime exports only from GCC 9 on. Optimised code inlines
// them; these instantiations serve the rest (a debug build) from within the module.
template std::string::basic_string(std::string::__sv_wrapper, const std::allocator<char>&);
template std::string::__sv_wrapper::__sv_wrapper(std::string_view);
template std::string::operator std::string_view() const noexcept;
template std::string_view std::string::_S_to_string_view(std::string_view) noexcept;
template char* std::string::data() noexcept;
#endif
