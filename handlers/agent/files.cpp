#include "files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace files {
namespace {

Error last_error() { return Error(errno); }

mode_t current_umask() {
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, status) != nullptr) {
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        }
        std::fclose(status);
        if (found) return static_cast<mode_t>(mask);
    }
    const mode_t mask = umask(022);
    umask(mask);
    return mask;
}

std::string hex(uint64_t value) {
    static const char digits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (int i = 15; i >= 0; --i, value >>= 4) text[static_cast<size_t>(i)] = digits[value & 0xf];
    return text;
}

// FNV-1a: names the file in its temporary's name at a fixed length, however long its own name.
uint64_t name_hash(const std::string& name) {
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

bool random_part(const std::string& text) {
    if (text.size() != 6) return false;
    for (char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

std::vector<std::pair<dev_t, ino_t>>& held_locks() {
    thread_local std::vector<std::pair<dev_t, ino_t>> ids;
    return ids;
}

}  // namespace

std::string Error::message() const {
    switch (refusal_) {
        case refusal::none: break;
        case refusal::not_regular_file: return "Not a regular file";
        case refusal::symbolic_link: return "Is a symbolic link";
        case refusal::foreign_owner: return "Not owned by the effective user";
        case refusal::writable_by_others: return "Writable by group or others";
    }
    char buffer[256];
    return strerror_r(errno_, buffer, sizeof buffer);  // the GNU one: the text, in `buffer` or not
}

std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string final_target(std::string path) {
    for (int links = 0; links < 40; ++links) {
        struct stat status {};
        if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
        std::string link(4096, '\0');
        const ssize_t length = readlink(path.c_str(), link.data(), link.size());
        if (length < 0) return path;
        link.resize(static_cast<size_t>(length));
        path = link.front() == '/' ? link : directory_of(path).append("/").append(link);
    }
    return "";
}

// The kernel's record of what is mapped where: the loader's (dladdr) is in the C library only from
// glibc 2.34 on, in libdl before.
std::string own_file() {
    std::string maps;
    if (FILE* file = std::fopen("/proc/self/maps", "r")) {
        char buffer[65536];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) maps.append(buffer, n);
        std::fclose(file);
    }
    return mapped_file(maps, reinterpret_cast<uintptr_t>(&own_file));
}

std::string mapped_file(const std::string& maps, uintptr_t address) {
    // "start-end perms offset major:minor inode   path", the path to the end of the line.
    for (size_t at = 0; at < maps.size();) {
        size_t end = maps.find('\n', at);
        if (end == std::string::npos) end = maps.size();
        const std::string line = maps.substr(at, end - at);
        at = end + 1;
        unsigned long first = 0, last = 0;
        int path = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx %*s %*s %*s %*s %n", &first, &last, &path) < 2 || path == 0) continue;
        if (address < first || address >= last) continue;
        std::string file = line.substr(static_cast<size_t>(path));
        // The kernel's mark on a file unlinked since (an upgrade renamed another over it, say).
        const std::string deleted = " (deleted)";
        if (file.size() > deleted.size() && file.compare(file.size() - deleted.size(), deleted.size(), deleted) == 0 &&
            access(file.c_str(), F_OK) != 0) {
            file.resize(file.size() - deleted.size());
        }
        return file.empty() || file.front() != '/' ? "" : file;
    }
    return "";
}

// Lock

Lock::~Lock() {
    if (held_ && tracked_) {
        auto& ids = held_locks();
        for (auto id = ids.begin(); id != ids.end(); ++id) {
            if (*id == id_) {
                ids.erase(id);
                break;
            }
        }
    }
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

Error Lock::open(const std::string& path, int flags, Tracking tracking) {
    fd_ = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd_ < 0) return last_error();
    tracked_ = tracking == tracked;
    if (!tracked_) return {};
    struct stat status {};
    if (fstat(fd_, &status) != 0) return last_error();
    id_ = {status.st_dev, status.st_ino};
    for (const Id& held : held_locks()) reentered_ = reentered_ || held == id_;
    return {};
}

void Lock::taken() {
    held_ = true;
    if (tracked_) held_locks().push_back(id_);
}

Error Lock::try_take() {
    if (reentered_ || held_) return {};
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) return last_error();
    taken();
    return {};
}

Error Lock::take() {
    if (reentered_ || held_) return {};
    if (flock(fd_, LOCK_EX) != 0) return last_error();
    taken();
    return {};
}

// Rewrite

Rewrite::Rewrite(const std::string& path) : target_(final_target(path)) {}

Rewrite::~Rewrite() {
    if (fd_ >= 0) ::close(fd_);
    if (fd_ >= 0 && !committed_) ::unlink(temporary_.c_str());
}

std::string Rewrite::temporary_prefix(const std::string& base) {
    return "." + base.substr(0, 32) + "." + hex(name_hash(base)) + "~";
}

Error Rewrite::open_lock() {
    // The directory rather than the file: the file is replaced by rename, and may not exist yet.
    if (target_.empty()) return Error(ELOOP);
    const Error error = lock_.open(directory_of(target_), O_RDONLY | O_DIRECTORY);
    folder_missing_ = error.errno_value() == ENOENT;
    return folder_missing_ ? Error() : error;
}

Error Rewrite::prepare() {
    if (folder_missing_) return {};
    struct stat status {};
    if (::stat(target_.c_str(), &status) != 0) {
        if (errno != ENOENT) return last_error();
    } else {
        // Checked before it is opened: a FIFO would block the reader, a device would be read.
        if (!S_ISREG(status.st_mode)) return refusal::not_regular_file;
        const int fd = ::open(target_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return last_error();
        ::close(fd);
    }
    // A nested rewrite of this thread must not take the outer one's temporary file for a leftover.
    if (!lock_.held_already()) remove_leftovers();
    return {};
}

void Rewrite::remove_leftovers() const {
    const std::string directory = directory_of(target_);
    const std::string prefix = temporary_prefix(base_of(target_));
    DIR* entries = opendir(directory.c_str());
    if (entries == nullptr) return;  // best effort: the rewrite itself will say what is wrong
    std::vector<std::string> leftovers;
    while (const dirent* entry = readdir(entries)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) == 0 && random_part(name.substr(prefix.size()))) {
            leftovers.push_back(std::string(directory).append("/").append(name));
        }
    }
    closedir(entries);
    for (const std::string& leftover : leftovers) {
        struct stat status {};
        if (lstat(leftover.c_str(), &status) == 0 && S_ISREG(status.st_mode)) ::unlink(leftover.c_str());
    }
}

Error Rewrite::create_temporary() {
    if (folder_missing_) return Error(ENOENT);
    temporary_ = directory_of(target_) + "/" + temporary_prefix(base_of(target_)) + "XXXXXX";
    fd_ = mkostemp(temporary_.data(), O_CLOEXEC);
    if (fd_ < 0) return last_error();

    // The new file gets the old one's permission bits (and owner, when we may give it), or those
    // that creating it with open() would have given.
    struct stat old {};
    const bool exists = ::stat(target_.c_str(), &old) == 0;
    const mode_t mode = exists ? (old.st_mode & 07777) : (0666 & ~current_umask());
    if (fchmod(fd_, mode) != 0) return last_error();
    if (exists && geteuid() == 0 && fchown(fd_, old.st_uid, old.st_gid) != 0) return last_error();
    return {};
}

Error Rewrite::commit() {
    if (fsync(fd_) != 0) return last_error();
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) return last_error();
    committed_ = true;
    const int directory = ::open(directory_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        fsync(directory);  // best effort: the rename is done, and durable on most file systems already
        ::close(directory);
    }
    return {};
}

// The fetched file

Error read_private_file(const std::string& folder, const std::string& file, std::string& content) {
    std::string own = folder;
    while (own.size() > 1 && own.back() == '/') own.pop_back();  // "dir/" would follow a link
    struct stat status {};
    if (lstat(own.c_str(), &status) != 0) return last_error();
    if (S_ISLNK(status.st_mode)) return refusal::symbolic_link;
    if (!S_ISDIR(status.st_mode)) return Error(ENOTDIR);
    if (status.st_uid != geteuid()) return refusal::foreign_owner;
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refusal::writable_by_others;

    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno == ELOOP ? refusal::symbolic_link : last_error();
    Error result;
    if (fstat(fd, &status) != 0) {
        result = last_error();
    } else if (!S_ISREG(status.st_mode)) {
        result = refusal::not_regular_file;
    } else {
        content.clear();
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                result = last_error();
                break;
            }
            content.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return result;
}

}  // namespace files
