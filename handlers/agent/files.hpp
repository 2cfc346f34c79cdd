// Files shared with the world: the rewrite of one file in place, the locks, and the check of a
// fetched file before it runs. Plain POSIX; failures come back as files::Error.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace files {

// Our own refusals, beside the operating system's errno values.
enum class refusal {
    none,
    not_regular_file,
    symbolic_link,
    foreign_owner,
    writable_by_others,
    open_to_others,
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

class PrivateFolder;

// An exclusive advisory lock on one file, held until destruction. Reentrant within a thread: a
// second Lock on the same file, taken by the thread that holds it, holds nothing (code that runs
// during a rewrite, a log handler say, may rewrite another file). Other threads and processes wait
// for it.
class Lock {
public:
    Lock() = default;
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    // Our own lock file `name` in `folder` (see PrivateFolder::open_file), read and written.
    Error open_in(const PrivateFolder& folder, const std::string& name);
    // Replaces the file's text: who holds it, for those who wait. Written over the old text, then cut
    // to its length: nothing is freed and allocated again when the length stays. The cut is left out
    // when the file was no longer than the text when opened and the lock was free at the first try:
    // a holder that came and went in between leaves at most bytes after the text's newline, past
    // the first line that every reader takes.
    Error describe(const std::string& text);
    // True when this thread holds the lock on that file already; taking it is then a no-op.
    bool held_already() const { return reentered_; }
    // EWOULDBLOCK while another holds it.
    Error try_take();
    // Waits for it; EINTR when a signal came first, to be checked and retried by the caller.
    Error take();
    // Whether another holds the lock on our file `name` in `folder` now, seen by taking it and letting
    // it go at once; a missing file is held by nobody.
    static Error held_by_another(const PrivateFolder& folder, const std::string& name, bool& held);

private:
    using Id = std::pair<dev_t, ino_t>;
    void identify(const struct stat& status);
    void taken();

    int fd_ = -1;
    Id id_{};
    off_t size_ = -1;  // when opened; -1 once another has held it since
    bool reentered_ = false;
    bool held_ = false;
};

// One rewrite of the file that `path` names: under the rewrites' lock, the target is
// checked, leftovers of earlier rewrites that were killed are removed, the new text is written to
// a temporary file beside it, which then replaces it by rename.
class Rewrite {
public:
    explicit Rewrite(const std::string& path);
    ~Rewrite();
    Rewrite(const Rewrite&) = delete;
    Rewrite& operator=(const Rewrite&) = delete;

    // The lock to take before prepare(), `lock_name` in `state`; ELOOP when the target cannot be
    // resolved.
    Error open_lock(const PrivateFolder& state, const std::string& lock_name);
    Lock& lock() { return lock_; }
    // Under the lock: a missing target is fine (it reads as empty); one that is not a regular
    // file, or cannot be read, is refused. Removes our own leftover temporary files.
    Error prepare();
    // The temporary file, with the target's permission bits and owner.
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
};

// A folder that only the effective user can change: made 0700 when missing (missing parents 0755),
// never a symbolic link, owned by the effective user and writable by nobody else. It is held open,
// and whatever is opened inside goes through it, so a folder renamed away afterwards changes nothing.
class PrivateFolder {
public:
    PrivateFolder() = default;
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    // With `create` false, a missing folder is ENOENT.
    Error open(const std::string& path, bool create);
    const std::string& path() const { return path_; }
    std::string path_of(const std::string& name) const { return path_ + "/" + name; }

    // A file of ours inside: made 0600 when missing (with O_CREAT in `flags`); refused when it is a
    // link, not a regular file, another user's, or open to group or others. `seen`, when given,
    // receives what the check saw.
    Error open_file(const std::string& name, int flags, int& fd, struct stat* seen = nullptr) const;
    // The file's text; ENOENT when it is not there.
    Error read(const std::string& name, std::string& text) const;
    // Durably: written into a file without a name and synced, linked in as `name` (linked beside it
    // and renamed over it when there is one), the folder synced; a writer killed midway leaves
    // nothing. Where unnamed files are not to be had, a named temporary file, which `tag` marks (the
    // writer's process id, say) so that writers do not meet there.
    Error write(const std::string& name, const std::string& text, const std::string& tag) const;
    // Durably removed; no error when it is not there.
    Error remove(const std::string& name) const;

private:
    static std::string temporary_name(const std::string& name, const std::string& tag);
    Error link_over(const std::string& unnamed, const std::string& name, const std::string& tag) const;
    Error write_named(const std::string& name, const std::string& text, const std::string& tag) const;
    std::string path_;
    int fd_ = -1;
    uid_t owner_ = 0;  // the effective user, who owns the folder and what it holds
};

// The record of a command's work in progress: named fields, one "name value" line each, the value
// escaped so that any bytes survive (a path with a line break, say).
class Record {
public:
    bool empty() const { return fields_.empty(); }
    void set(const std::string& name, const std::string& value);
    // Empty when the field is not there.
    std::string get(const std::string& name) const;
    bool has(const std::string& name) const;
    std::string text() const;
    // False when `text` is no record.
    static bool parse(const std::string& text, Record& record);

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// A file fetched into `folder` to be run: the folder must be a real directory (no symbolic link),
// owned by the effective user and writable by nobody else, and the file a regular file; then
// nobody else can change the bytes between their check and their run. Reads them into `content`.
Error read_private_file(const std::string& folder, const std::string& file, std::string& content);

}  // namespace files
