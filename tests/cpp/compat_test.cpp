#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

// The module's stand-ins for the runtime entry points past its floor (compat.cpp). In the module the
// linker sends every call of the originals there; here they are called by name, beside the originals.
extern "C" {
int __wrap_stat(const char* path, struct stat* status);
int __wrap_lstat(const char* path, struct stat* status);
int __wrap_fstat(int fd, struct stat* status);
int __wrap_fstatat(int dirfd, const char* path, struct stat* status, int flags);
int __wrap_stat64(const char* path, struct stat64* status);
int __wrap_lstat64(const char* path, struct stat64* status);
int __wrap_fstat64(int fd, struct stat64* status);
int __wrap_fstatat64(int dirfd, const char* path, struct stat64* status, int flags);
extern char __wrap___libc_single_threaded;
[[noreturn]] void __wrap__ZSt24__throw_out_of_range_fmtPKcz(const char* format, ...);
[[noreturn]] void __wrap__ZSt28__throw_bad_array_new_lengthv();
}

namespace {

// A folder holding a file, a link to it and a dangling link; the paths asked for include some that
// fail (missing, a file taken for a folder).
class FileMetadata : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/compat-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        const int fd = open(path("file").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "hello", 5), 5);
        close(fd);
        ASSERT_EQ(symlink("file", path("link").c_str()), 0);
        ASSERT_EQ(symlink("nowhere", path("dangling").c_str()), 0);
        dirfd_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(dirfd_, 0);
    }
    void TearDown() override {
        if (dirfd_ >= 0) close(dirfd_);
        for (const char* name : {"file", "link", "dangling"}) unlink(path(name).c_str());
        rmdir(dir_.c_str());
    }
    std::string path(const char* name) const { return dir_ + "/" + name; }

    std::string dir_;
    int dirfd_ = -1;
};

// Both calls give the same result, the same errno on failure, the same metadata on success.
template <typename Stat, typename Real, typename Wrapped>
void expect_agree(const std::string& what, Real real, Wrapped wrapped) {
    SCOPED_TRACE(what);
    Stat expected{}, actual{};
    errno = 0;
    const int expected_result = real(&expected);
    const int expected_errno = errno;
    errno = 0;
    const int actual_result = wrapped(&actual);
    EXPECT_EQ(actual_result, expected_result);
    if (expected_result != 0) {
        EXPECT_EQ(errno, expected_errno);
        return;
    }
    EXPECT_EQ(actual.st_dev, expected.st_dev);
    EXPECT_EQ(actual.st_ino, expected.st_ino);
    EXPECT_EQ(actual.st_mode, expected.st_mode);
    EXPECT_EQ(actual.st_nlink, expected.st_nlink);
    EXPECT_EQ(actual.st_uid, expected.st_uid);
    EXPECT_EQ(actual.st_size, expected.st_size);
    EXPECT_EQ(actual.st_mtim.tv_sec, expected.st_mtim.tv_sec);
    EXPECT_EQ(actual.st_mtim.tv_nsec, expected.st_mtim.tv_nsec);
}

TEST_F(FileMetadata, AgreesWithTheCLibrary) {
    for (const char* name : {"file", "link", "dangling", "missing", "file/below"}) {
        const std::string p = path(name);
        const char* c = p.c_str();
        // clang-format off
        expect_agree<struct stat>(std::string("stat ") + name, [&](struct stat* s) { return stat(c, s); },
                                  [&](struct stat* s) { return __wrap_stat(c, s); });
        expect_agree<struct stat>(std::string("lstat ") + name, [&](struct stat* s) { return lstat(c, s); },
                                  [&](struct stat* s) { return __wrap_lstat(c, s); });
        expect_agree<struct stat64>(std::string("stat64 ") + name, [&](struct stat64* s) { return stat64(c, s); },
                                    [&](struct stat64* s) { return __wrap_stat64(c, s); });
        expect_agree<struct stat64>(std::string("lstat64 ") + name, [&](struct stat64* s) { return lstat64(c, s); },
                                    [&](struct stat64* s) { return __wrap_lstat64(c, s); });
        // clang-format on
        for (int flags : {0, AT_SYMLINK_NOFOLLOW}) {
            const std::string what = std::string("fstatat ") + name + " " + std::to_string(flags);
            // clang-format off
            expect_agree<struct stat>(what, [&](struct stat* s) { return fstatat(dirfd_, name, s, flags); },
                                      [&](struct stat* s) { return __wrap_fstatat(dirfd_, name, s, flags); });
            // clang-format on
            expect_agree<struct stat64>(
                what + " (64)", [&](struct stat64* s) { return fstatat64(dirfd_, name, s, flags); },
                [&](struct stat64* s) { return __wrap_fstatat64(dirfd_, name, s, flags); });
        }
    }
    const int fd = open(path("file").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (int f : {fd, dirfd_, -1}) {
        const std::string what = "fstat " + std::to_string(f);
        // clang-format off
        expect_agree<struct stat>(what, [&](struct stat* s) { return fstat(f, s); },
                                  [&](struct stat* s) { return __wrap_fstat(f, s); });
        expect_agree<struct stat64>(what + " (64)", [&](struct stat64* s) { return fstat64(f, s); },
                                    [&](struct stat64* s) { return __wrap_fstat64(f, s); });
        // clang-format on
    }
    close(fd);
}

TEST(RuntimeEntryPoints, ThrowTheRuntimesExceptions) {
    // The message as the runtime's own entry point words it.
    std::string expected;
    try {
        static_cast<void>(std::string("abc").substr(5));
    } catch (const std::out_of_range& e) {
        expected = e.what();
    }
    ASSERT_NE(expected, "");
    try {
        __wrap__ZSt24__throw_out_of_range_fmtPKcz("%s: __pos (which is %zu) > this->size() (which is %zu)",
                                                  "basic_string::substr", size_t{5}, size_t{3});
    } catch (const std::out_of_range& e) {
        EXPECT_EQ(e.what(), expected);
    }
    EXPECT_THROW(__wrap__ZSt28__throw_bad_array_new_lengthv(), std::bad_alloc);
    // Never taken for single-threaded: the atomic reference counts are always right.
    EXPECT_EQ(__wrap___libc_single_threaded, 0);
}

}  // namespace
