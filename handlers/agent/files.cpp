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

// Reads what is left of `fd` into `text`, whatever a signal interrupts.
Error read_rest(int fd, std::string& text) {
    text.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return Error();
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        text.append(buffer, static_cast<size_t>(n));
    }
}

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

// `path` made as mkdir -p makes it, itself for us alone (0700), missing parents 0755. A folder that
// is there already is no failure, whatever mkdir said: opening it is what counts.
Error make_folder(const std::string& path) {
    const auto make = [](const std::string& folder, mode_t mode) -> Error {
        if (::mkdir(folder.c_str(), mode) == 0 || errno == EEXIST) return {};
        const Error error = last_error();
        struct stat status {};
        return stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) ? Error() : error;
    };
    const Error error = make(path, 0700);
    if (error.errno_value() != ENOENT) return error;
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        if (Error parent = make(path.substr(0, slash), 0755)) return parent;
    }
    return make(path, 0700);
}

}  // namespace

std::string Error::message() const {
    switch (refusal_) {
        case refusal::none: break;
        case refusal::not_regular_file: return "Not a regular file";
        case refusal::symbolic_link: return "Is a symbolic link";
        case refusal::foreign_owner: return "Not owned by the effective user";
        case refusal::writable_by_others: return "Writable by group or others";
        case refusal::open_to_others: return "Open to group or others";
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

// Lock

Lock::~Lock() {
    if (held_) {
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

Error Lock::open_in(const PrivateFolder& folder, const std::string& name) {
    struct stat status {};
    if (Error error = folder.open_file(name, O_RDWR | O_CREAT, fd_, &status)) return error;
    identify(status);
    size_ = status.st_size;
    return {};
}

Error Lock::describe(const std::string& text) {
    const auto length = static_cast<off_t>(text.size());
    if (pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return last_error();
    if ((size_ < 0 || size_ > length) && ftruncate(fd_, length) != 0) return last_error();
    size_ = length;
    return {};
}

void Lock::identify(const struct stat& status) {
    id_ = {status.st_dev, status.st_ino};
    for (const Id& held : held_locks()) reentered_ = reentered_ || held == id_;
}

void Lock::taken() {
    held_ = true;
    held_locks().push_back(id_);
}

Error Lock::try_take() {
    if (reentered_ || held_) return {};
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        size_ = -1;  // another holds it, and may write its own text
        return last_error();
    }
    taken();
    return {};
}

Error Lock::take() {
    if (reentered_ || held_) return {};
    size_ = -1;  // another may hold it meanwhile
    if (flock(fd_, LOCK_EX) != 0) return last_error();
    taken();
    return {};
}

Error Lock::held_by_another(const PrivateFolder& folder, const std::string& name, bool& held) {
    held = false;
    int fd = -1;
    if (Error error = folder.open_file(name, O_RDONLY, fd)) return error.errno_value() == ENOENT ? Error() : error;
    Error error;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        flock(fd, LOCK_UN);
    } else if (errno == EWOULDBLOCK) {
        held = true;
    } else {
        error = last_error();
    }
    ::close(fd);
    return error;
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

Error Rewrite::open_lock(const PrivateFolder& state, const std::string& lock_name) {
    // A file of our own rather than the target or its folder, which others may open and lock.
    if (target_.empty()) return Error(ELOOP);
    return lock_.open_in(state, lock_name);
}

Error Rewrite::prepare() {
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

// PrivateFolder

PrivateFolder::~PrivateFolder() {
    if (fd_ >= 0) ::close(fd_);
}

Error PrivateFolder::open(const std::string& path, bool create) {
    path_ = path;
    while (path_.size() > 1 && path_.back() == '/') path_.pop_back();  // "dir/" would follow a link
    // Opened first: it is there on every command but the first, and then nothing needs making.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0 && errno == ENOENT && create) {
        if (Error error = make_folder(path_)) return error;
        fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd_ < 0) {
        const Error error = last_error();
        struct stat status {};
        if (lstat(path_.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) return refusal::symbolic_link;
        return error;
    }
    struct stat status {};
    if (fstat(fd_, &status) != 0) return last_error();
    owner_ = geteuid();
    if (status.st_uid != owner_) return refusal::foreign_owner;
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refusal::writable_by_others;
    return {};
}

Error PrivateFolder::open_file(const std::string& name, int flags, int& fd, struct stat* seen) const {
    // Without waiting for a FIFO's writer; only a regular file is kept.
    fd = ::openat(fd_, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) return errno == ELOOP ? refusal::symbolic_link : last_error();
    struct stat status {};
    Error error;
    if (fstat(fd, &status) != 0) {
        error = last_error();
    } else if (!S_ISREG(status.st_mode)) {
        error = refusal::not_regular_file;
    } else if (status.st_uid != owner_) {
        error = refusal::foreign_owner;
    } else if ((status.st_mode & 077) != 0) {
        error = refusal::open_to_others;
    }
    if (error) {
        ::close(fd);
        fd = -1;
    } else if (seen != nullptr) {
        *seen = status;
    }
    return error;
}

Error PrivateFolder::read(const std::string& name, std::string& text) const {
    int fd = -1;
    if (Error error = open_file(name, O_RDONLY, fd)) return error;
    const Error result = read_rest(fd, text);
    ::close(fd);
    return result;
}

namespace {

Error write_all(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno != EINTR) return last_error();
        if (n > 0) done += static_cast<size_t>(n);
    }
    return {};
}

}  // namespace

Error PrivateFolder::write(const std::string& name, const std::string& text, const std::string& tag) const {
    // Made without a name and linked in once it is whole and synced: a writer killed before that
    // leaves nothing behind. A file system or kernel without unnamed files gets a named temporary.
    const int fd = ::openat(fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return write_named(name, text, tag);
        return last_error();
    }
    Error error = write_all(fd, text);
    if (!error && fsync(fd) != 0) error = last_error();
    const std::string unnamed = "/proc/self/fd/" + std::to_string(fd);
    if (!error && ::linkat(AT_FDCWD, unnamed.c_str(), fd_, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        // One there already (a command taking over another's work): linked beside it and renamed
        // over it. Without /proc to link from, the named way.
        if (errno == EEXIST) {
            error = link_over(unnamed, name, tag);
        } else if (errno == ENOENT) {
            ::close(fd);
            return write_named(name, text, tag);
        } else {
            error = last_error();
        }
    }
    ::close(fd);
    if (error) return error;
    if (fsync(fd_) != 0) return last_error();
    return {};
}

std::string PrivateFolder::temporary_name(const std::string& name, const std::string& tag) {
    static unsigned counter = 0;
    return std::string(".").append(name).append("~").append(tag).append(".").append(std::to_string(++counter));
}

Error PrivateFolder::link_over(const std::string& unnamed, const std::string& name, const std::string& tag) const {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temporary = temporary_name(name, tag);
        if (::linkat(AT_FDCWD, unnamed.c_str(), fd_, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) continue;
            return last_error();
        }
        if (::renameat(fd_, temporary.c_str(), fd_, name.c_str()) == 0) return {};
        const Error error = last_error();
        ::unlinkat(fd_, temporary.c_str(), 0);
        return error;
    }
    return Error(EEXIST);
}

Error PrivateFolder::write_named(const std::string& name, const std::string& text, const std::string& tag) const {
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary = temporary_name(name, tag);
        fd = ::openat(fd_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return last_error();
    }
    if (fd < 0) return Error(EEXIST);
    Error error = write_all(fd, text);
    if (!error && fsync(fd) != 0) error = last_error();
    ::close(fd);
    if (!error && ::renameat(fd_, temporary.c_str(), fd_, name.c_str()) != 0) error = last_error();
    if (error) {
        ::unlinkat(fd_, temporary.c_str(), 0);
        return error;
    }
    if (fsync(fd_) != 0) return last_error();
    return {};
}

Error PrivateFolder::remove(const std::string& name) const {
    if (::unlinkat(fd_, name.c_str(), 0) != 0) return errno == ENOENT ? Error() : last_error();
    if (fsync(fd_) != 0) return last_error();
    return {};
}

// Record

namespace {

bool plain_in_record(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("/._-+:@,=", c) != nullptr;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

void Record::set(const std::string& name, const std::string& value) {
    for (auto& field : fields_) {
        if (field.first == name) {
            field.second = value;
            return;
        }
    }
    if (fields_.empty()) fields_.reserve(8);  // a record has a few fields
    fields_.emplace_back(name, value);
}

std::string Record::get(const std::string& name) const {
    for (const auto& field : fields_) {
        if (field.first == name) return field.second;
    }
    return "";
}

bool Record::has(const std::string& name) const {
    for (const auto& field : fields_) {
        if (field.first == name) return true;
    }
    return false;
}

std::string Record::text() const {
    static const char digits[] = "0123456789abcdef";
    size_t size = 0;
    for (const auto& field : fields_) size += field.first.size() + 2 + 3 * field.second.size();
    std::string text;
    text.reserve(size);
    for (const auto& field : fields_) {
        text.append(field.first).push_back(' ');
        for (unsigned char c : field.second) {
            if (plain_in_record(c)) {
                text.push_back(static_cast<char>(c));
            } else {
                const char escaped[] = {'%', digits[c >> 4], digits[c & 0xf]};
                text.append(escaped, sizeof escaped);
            }
        }
        text.push_back('\n');
    }
    return text;
}

bool Record::parse(const std::string& text, Record& record) {
    record = Record();
    if (text.empty() || text.back() != '\n') return false;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t blank = line.find(' ');
        if (blank == 0 || blank == std::string::npos) return false;
        std::string value;
        for (size_t i = blank + 1; i < line.size(); ++i) {
            if (line[i] != '%') {
                if (!plain_in_record(static_cast<unsigned char>(line[i]))) return false;
                value += line[i];
                continue;
            }
            const int high = i + 2 < line.size() ? hex_digit(line[i + 1]) : -1;
            const int low = high >= 0 ? hex_digit(line[i + 2]) : -1;
            if (low < 0) return false;
            value += static_cast<char>(high * 16 + low);
            i += 2;
        }
        record.fields_.emplace_back(line.substr(0, blank), value);
    }
    return true;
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
        result = read_rest(fd, content);
    }
    ::close(fd);
    return result;
}

}  // namespace files
