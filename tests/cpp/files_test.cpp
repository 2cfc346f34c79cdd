#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace files {
void PrintTo(const Error& error, std::ostream* out) { *out << (error ? error.message() : "no error"); }
}  // namespace files

namespace {

using files::Error;
using files::refusal;

class Folder : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/agent-files-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    void write(const std::string& name, const std::string& text) const { std::ofstream(path(name)) << text; }
    std::set<std::string> names() const {
        std::set<std::string> found;
        for (const std::string& line : lines("ls -A '" + dir_ + "'")) found.insert(line);
        return found;
    }
    static std::set<std::string> lines(const std::string& command) {
        std::set<std::string> out;
        FILE* pipe = popen(command.c_str(), "r");
        char line[4096];
        while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) {
            std::string text = line;
            if (!text.empty() && text.back() == '\n') text.pop_back();
            out.insert(text);
        }
        if (pipe != nullptr) pclose(pipe);
        return out;
    }
    // Runs the whole rewrite of `name` with `text` as the new content.
    Error rewrite(const std::string& name, const std::string& text) const {
        files::Rewrite rewrite(path(name));
        Error error = rewrite.open_lock();
        if (!error && !rewrite.folder_missing()) error = rewrite.lock().try_take();
        if (!error) error = rewrite.prepare();
        if (!error) error = rewrite.create_temporary();
        if (error) return error;
        if (::write(rewrite.temporary_fd(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            return Error(errno);
        }
        return rewrite.commit();
    }

    std::string dir_;
};

std::string contents(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(Folder, RewriteReplacesOrCreatesTheFileAndLeavesNoTemporary) {
    write("agent.ini", "old");
    chmod(path("agent.ini").c_str(), 0640);
    EXPECT_FALSE(rewrite("agent.ini", "new"));
    EXPECT_FALSE(rewrite("fresh.ini", "made"));
    // A name as long as a name may be still leaves room for the temporary one.
    const std::string longest(255, 'n');
    EXPECT_FALSE(rewrite(longest, "long"));

    EXPECT_EQ(contents(path("agent.ini")), "new");
    EXPECT_EQ(contents(path("fresh.ini")), "made");
    EXPECT_EQ(contents(path(longest)), "long");
    struct stat status {};
    ASSERT_EQ(stat(path("agent.ini").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(names(), (std::set<std::string>{"agent.ini", "fresh.ini", longest}));
}

TEST_F(Folder, TargetsThatAreNoRegularFileAreRefusedUntouched) {
    ASSERT_EQ(mkfifo(path("fifo.ini").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/null", path("device.ini").c_str()), 0);
    ASSERT_EQ(mkdir(path("folder.ini").c_str(), 0700), 0);
    ASSERT_EQ(symlink("loop.ini", path("loop.ini").c_str()), 0);

    // The FIFO has no writer: a reader that opened it would wait forever.
    EXPECT_EQ(rewrite("fifo.ini", "x"), refusal::not_regular_file);
    EXPECT_EQ(rewrite("device.ini", "x"), refusal::not_regular_file);
    EXPECT_EQ(rewrite("folder.ini", "x"), refusal::not_regular_file);
    EXPECT_EQ(rewrite("loop.ini", "x"), Error(ELOOP));
    // A missing folder reads as a missing file, with nothing to lock; only the write fails.
    files::Rewrite in_missing_folder(path("missing/agent.ini"));
    EXPECT_FALSE(in_missing_folder.open_lock());
    EXPECT_TRUE(in_missing_folder.folder_missing());
    EXPECT_FALSE(in_missing_folder.prepare());
    EXPECT_EQ(rewrite("missing/agent.ini", "x"), Error(ENOENT));

    struct stat status {};
    ASSERT_EQ(lstat(path("fifo.ini").c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    ASSERT_EQ(stat("/dev/null", &status), 0);
    EXPECT_TRUE(S_ISCHR(status.st_mode));
    EXPECT_EQ(names(), (std::set<std::string>{"fifo.ini", "device.ini", "folder.ini", "loop.ini"}));
}

// Root reads any file: the unreadable one is tried by an unprivileged child.
TEST_F(Folder, AnUnreadableTargetIsRefused) {
    write("agent.ini", "secret");
    chmod(path("agent.ini").c_str(), 0);
    if (geteuid() != 0) {
        EXPECT_EQ(rewrite("agent.ini", "x"), Error(EACCES));
        return;
    }
    chmod(dir_.c_str(), 0755);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        files::Rewrite rewrite(path("agent.ini"));
        Error error = rewrite.open_lock();
        if (!error) error = rewrite.lock().try_take();
        if (!error) error = rewrite.prepare();
        _exit(error == Error(EACCES) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(Folder, LeftoversOfThatFileAloneAreRemoved) {
    write("agent.ini", "old");
    const std::string ours = files::Rewrite::temporary_prefix("agent.ini");
    const std::string theirs = files::Rewrite::temporary_prefix("other.ini");
    for (const std::string& name : {ours + "a1B2c3", ours + "Zz9y8X", ours + "toolong7", ours + "shrt", theirs + "a1B2c3",
                                    std::string(".agent.ini.backup")}) {
        write(name, "key");
    }
    ASSERT_EQ(mkdir(path(ours + "dirdir").c_str(), 0700), 0);

    EXPECT_FALSE(rewrite("agent.ini", "new"));
    EXPECT_EQ(names(), (std::set<std::string>{"agent.ini", ours + "toolong7", ours + "shrt", theirs + "a1B2c3",
                                               ".agent.ini.backup", ours + "dirdir"}));
}

TEST_F(Folder, LocksAreExclusiveBetweenThreadsAndReentrantWithinOne) {
    files::Lock outer;
    ASSERT_FALSE(outer.open(dir_, O_RDONLY | O_DIRECTORY));
    ASSERT_FALSE(outer.try_take());

    files::Lock inner;
    ASSERT_FALSE(inner.open(dir_, O_RDONLY | O_DIRECTORY));
    EXPECT_TRUE(inner.held_already());
    EXPECT_FALSE(inner.take());

    // A nested rewrite in the directory that this thread holds neither waits nor removes leftovers.
    const std::string leftover = files::Rewrite::temporary_prefix("agent.ini") + "a1B2c3";
    write(leftover, "outer's");
    EXPECT_FALSE(rewrite("agent.ini", "nested"));
    EXPECT_EQ(names(), (std::set<std::string>{"agent.ini", leftover}));

    Error other;
    std::thread([&] {
        files::Lock lock;
        other = lock.open(dir_, O_RDONLY | O_DIRECTORY);
        if (!other) other = lock.try_take();
    }).join();
    EXPECT_EQ(other, Error(EWOULDBLOCK));
}

TEST_F(Folder, OnlyAPrivateFolderAndARegularFileAreRun) {
    const std::string folder = path("F");
    const std::string script = folder + "/install.sh";
    struct Case {
        const char* name;
        std::string command;  // prepares the folder; run by sh
        Error expected;
    };
    const bool root = geteuid() == 0;
    const Case cases[] = {
        {"private", "mkdir -m 700 F && printf body > F/install.sh", {}},
        {"trailing slash is the same folder", "mkdir -m 700 F && printf body > F/install.sh", {}},
        {"folder is a symlink", "mkdir -m 700 R && printf body > R/install.sh && ln -s R F", refusal::symbolic_link},
        {"group may write", "mkdir -m 770 F && printf body > F/install.sh", refusal::writable_by_others},
        {"others may write", "mkdir -m 1777 F && printf body > F/install.sh", refusal::writable_by_others},
        {"foreign owner", root ? "mkdir -m 700 F && printf body > F/install.sh && chown 65534 F" : "", refusal::foreign_owner},
        {"script is a FIFO", "mkdir -m 700 F && mkfifo F/install.sh", refusal::not_regular_file},
        {"script is a symlink", "mkdir -m 700 F && printf body > B && ln -s ../B F/install.sh", refusal::symbolic_link},
        {"script missing", "mkdir -m 700 F", Error(ENOENT)},
        {"folder is a file", "printf x > F", Error(ENOTDIR)},
    };
    for (const Case& c : cases) {
        if (c.command.empty()) continue;
        std::system(("cd '" + dir_ + "' && rm -rf F R B && (" + c.command + ")").c_str());
        std::string content = "unset";
        const std::string given = std::string(c.name).rfind("trailing", 0) == 0 ? folder + "/" : folder;
        EXPECT_EQ(files::read_private_file(given, script, content), c.expected) << c.name;
        if (!c.expected) {
            EXPECT_EQ(content, "body") << c.name;
        }
    }
}

TEST(OwnFile, NamesTheProgramThatHoldsThisCode) {
    std::string program(4096, '\0');
    const ssize_t length = readlink("/proc/self/exe", program.data(), program.size());
    ASSERT_GT(length, 0);
    program.resize(static_cast<size_t>(length));
    EXPECT_EQ(files::own_file(), program);
}

TEST_F(Folder, TheMappingThatHoldsAnAddressNamesItsFile) {
    write("agent.so", "");
    write("odd.so (deleted)", "");
    const std::string maps =
        "7f0000000000-7f0000001000 r--p 00000000 08:01 11 " + path("agent.so") + " (deleted)\n"
        "7f0000001000-7f0000002000 r-xp 00001000 08:01 12                   /opt/with space/a.so\n"
        "7f0000002000-7f0000003000 rw-p 00000000 00:00 0 \n"
        "7f0000003000-7f0000004000 r-xp 00000000 08:01 13 " + path("odd.so (deleted)") + "\n"
        "7f0000004000-7f0000005000 r-xp 00000000 08:01 14 " + path("gone.so") + " (deleted)\n"
        "7ffd00000000-7ffd00001000 rw-p 00000000 00:00 0                          [stack]";
    const struct {
        uintptr_t address;
        std::string file;
    } cases[] = {
        // Replaced since: its path names the new file, which is what the others lock.
        {0x7f0000000000, path("agent.so")},
        {0x7f0000001fff, "/opt/with space/a.so"},
        {0x7f0000002000, ""},
        // A name that ends so, of a file that is still there.
        {0x7f0000003000, path("odd.so (deleted)")},
        // Gone for good: its path all the same, for the error to name.
        {0x7f0000004000, path("gone.so")},
        {0x7ffd00000000, ""},
        {0x7f0000005000, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(files::mapped_file(maps, c.address), c.file) << std::hex << c.address;
}

}  // namespace
