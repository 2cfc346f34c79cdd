// Files shared with the world: the rewrite of one file in place, the locks, and the check of a
// fetched file before it runs. Plain POSIX; failures come back as files::Error.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>

namespace files {

// Our own refusals, beside the operating system's errno values.
enum class refusal {
    none,
    not_regular_file,
    symbolic_link,
    foreign_owner,
    writable_by_others,
};

// How an operation failed: an errno value of the operating system or one of our refusals; false
// when it did not. Not std::error_code: its category is newer than the C++ runtime of the
// platform's oldest systems.
class Error {
public:
    Error() = default;
    explicit Error(int errno_value) : errno_(errno_value) {}
    Error(refusal why) : refusal_(why) {}  // implicit: `return refusal::symbolic_link;`

    explicit operator bool() const { return errno_ != 0 || refusal_ != refusal::none; }
    // 0 for a refusal.
    int errno_value() const { return errno_; }
    // strerror's text, or the refusal's.
    std::string message() const;

    bool operator==(const Error& other) const { return errno_ == other.errno_ && refusal_ == other.refusal_; }
    bool operator!=(const Error& other) const { return !(*this == other); }

private:
    int errno_ = 0;
    refusal refusal_ = refusal::none;
};

std::string directory_of(const std::string& path);
std::string base_of(const std::string& path);

// The file that `path` finally names once symbolic links are followed; it need not exist.
// Empty after too many links, as the kernel would give up on them.
std::string final_target(std::string path);

// The shared object (or program) that holds this code, as the kernel names its mapping.
std::string own_file();
// The file mapped at `address` according to `maps`, the text of /proc/self/maps; empty when no
// file is. A file replaced or removed since it was mapped is named by its path all the same.
std::string mapped_file(const std::string& maps, uintptr_t address);

// An exclusive advisory lock on one file or directory, held until destruction. Reentrant within
// a thread: a second Lock on the same file, taken by the thread that holds it, holds nothing (code
// that runs during a rewrite, a log handler say, may rewrite another file of that directory; the
// refresh calls the rebuild). Other threads and processes wait for it.
class Lock {
public:
    Lock() = default;
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    // `untracked`: for a lock whose holder keeps count itself; it is then never found reentered,
    // and costs no fstat.
    enum Tracking { tracked, untracked };
    Error open(const std::string& path, int flags, Tracking tracking = tracked);
    // True when this thread holds the lock on that file already; taking it is then a no-op.
    bool held_already() const { return reentered_; }
    // EWOULDBLOCK while another holds it.
    Error try_take();
    // Waits for it; EINTR when a signal came first, to be checked and retried by the caller.
    Error take();

private:
    using Id = std::pair<dev_t, ino_t>;
    void taken();

    int fd_ = -1;
    Id id_{};
    bool tracked_ = true;
    bool reentered_ = false;
    bool held_ = false;
};

// One rewrite of the file that `path` names: under the lock on its directory, the target is
// checked, leftovers of earlier rewrites that were killed are removed, the new text is written to
// a temporary file beside it, which then replaces it by rename.
class Rewrite {
public:
    explicit Rewrite(const std::string& path);
    ~Rewrite();
    Rewrite(const Rewrite&) = delete;
    Rewrite& operator=(const Rewrite&) = delete;

    // The lock to take before prepare(); ELOOP when the target cannot be resolved. A missing
    // directory is no error: the target then reads as empty, and there is nothing to lock.
    Error open_lock();
    bool folder_missing() const { return folder_missing_; }
    Lock& lock() { return lock_; }
    // Under the lock: a missing target is fine (it reads as empty); one that is not a regular
    // file, or cannot be read, is refused. Removes our own leftover temporary files.
    Error prepare();
    // The temporary file, with the target's permission bits and owner. ENOENT when the directory
    // was missing at open_lock(), even should it be there now: nothing is written unlocked.
    Error create_temporary();
    int temporary_fd() const { return fd_; }
    const std::string& temporary_path() const { return temporary_; }
    // Durable, then renamed over the target.
    Error commit();

    const std::string& target() const { return target_; }
    // The temporary files of rewrites of `base` start with this; six random characters follow.
    static std::string temporary_prefix(const std::string& base);

private:
    void remove_leftovers() const;

    std::string target_;
    Lock lock_;
    std::string temporary_;
    int fd_ = -1;
    bool committed_ = false;
    bool folder_missing_ = false;
};

// A file fetched into `folder` to be run: the folder must be a real directory (no symbolic link),
// owned by the effective user and writable by nobody else, and the file a regular file; then
// nobody else can change the bytes between their check and their run. Reads them into `content`.
Error read_private_file(const std::string& folder, const std::string& file, std::string& content);

}  // namespace files
