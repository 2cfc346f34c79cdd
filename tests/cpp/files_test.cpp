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
        char state[] = "/tmp/agent-files-state-XXXXXX";
        ASSERT_NE(mkdtemp(state), nullptr);
        state_dir_ = state;
        ASSERT_FALSE(state_.open(state_dir_, false));
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "' '" + state_dir_ + "'").c_str()); }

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
        Error error = rewrite.open_lock(state_, "rewrite.lock");
        if (!error) error = rewrite.lock().try_take();
        if (!error) error = rewrite.prepare();
        if (!error) error = rewrite.create_temporary();
        if (error) return error;
        if (::write(rewrite.temporary_fd(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            return Error(errno);
        }
        return rewrite.commit();
    }

    std::string dir_;
    std::string state_dir_;
    files::PrivateFolder state_;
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
        _exit(rewrite.prepare() == Error(EACCES) ? 0 : 1);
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
    ASSERT_FALSE(outer.open_in(state_, "rewrite.lock"));
    ASSERT_FALSE(outer.try_take());

    files::Lock inner;
    ASSERT_FALSE(inner.open_in(state_, "rewrite.lock"));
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
        other = lock.open_in(state_, "rewrite.lock");
        if (!other) other = lock.try_take();
    }).join();
    EXPECT_EQ(other, Error(EWOULDBLOCK));
}

TEST_F(Folder, TheHolderReplacesTheTextOfTheLastOneWhateverItsLength) {
    files::Lock lock;
    ASSERT_FALSE(lock.open_in(state_, "lock"));
    ASSERT_FALSE(lock.try_take());
    for (const char* holder : {"1234567 agent_refresh_config\n", "12 agent_install\n", "12 agent_install\n"}) {
        ASSERT_FALSE(lock.describe(holder));
        EXPECT_EQ(contents(state_dir_ + "/lock"), holder);
    }
    // Opened afresh on a longer text: cut to the new one.
    files::Lock next;
    ASSERT_FALSE(next.open_in(state_, "lock"));
    ASSERT_FALSE(next.describe("9 agent_uninstall\n"));
    EXPECT_EQ(contents(state_dir_ + "/lock"), "9 agent_uninstall\n");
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

TEST_F(Folder, APrivateFolderIsOursAloneAndSoIsWhatItHolds) {
    struct Case {
        const char* name;
        std::string command;  // prepares F; run by sh in the test's folder
        Error folder, file;   // opening F (made when missing), then opening F/lock (made when missing)
    };
    const bool root = geteuid() == 0;
    const Case cases[] = {
        {"made with its parents", "true", {}, {}},
        {"ours already", "mkdir -m 700 F && printf 'x' > F/lock && chmod 600 F/lock", {}, {}},
        {"readable by others, writable by us alone", "mkdir -m 755 F", {}, {}},
        {"a link to a folder of ours", "mkdir -m 700 R && ln -s R F", refusal::symbolic_link, {}},
        {"others may write", "mkdir -m 1777 F", refusal::writable_by_others, {}},
        {"foreign", root ? "mkdir -m 700 F && chown 65534 F" : "", refusal::foreign_owner, {}},
        {"a file", "printf x > F", Error(ENOTDIR), {}},
        {"lock open to others", "mkdir -m 700 F && printf x > F/lock && chmod 644 F/lock", {}, refusal::open_to_others},
        {"lock is a link", "mkdir -m 700 F && printf x > B && ln -s ../B F/lock", {}, refusal::symbolic_link},
        {"lock is a FIFO", "mkdir -m 700 F && mkfifo -m 600 F/lock", {}, refusal::not_regular_file},
        // clang-format off
        {"lock is foreign", root ? "mkdir -m 700 F && install -m 600 /dev/null F/lock && chown 65534 F/lock" : "", {},
         refusal::foreign_owner},
        // clang-format on
    };
    for (const Case& c : cases) {
        if (c.command.empty()) continue;
        std::system(("cd '" + dir_ + "' && rm -rf F R B && (" + c.command + ")").c_str());
        const bool fresh = c.command == "true";
        files::PrivateFolder folder;
        EXPECT_EQ(folder.open(fresh ? path("P/Q/F") : path("F"), true), c.folder) << c.name;
        if (c.folder) continue;
        int fd = -1;
        EXPECT_EQ(folder.open_file("lock", O_RDWR | O_CREAT, fd), c.file) << c.name;
        if (fd >= 0) ::close(fd);
        if (fresh) {
            struct stat status {};
            ASSERT_EQ(stat(path("P/Q/F").c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 07777, 0700u);
            ASSERT_EQ(stat(path("P/Q/F/lock").c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 07777, 0600u);
        }
    }
    files::PrivateFolder missing;
    EXPECT_EQ(missing.open(path("nowhere"), false), Error(ENOENT));
}

TEST_F(Folder, ARecordIsReplacedWholeAndReadsBackAsWritten) {
    files::Record record;
    record.set("command", "agent_install");
    record.set("input_manifest", "/a b/\n%\x01\xff=.ini");
    record.set("command", "agent_uninstall");  // replaces, keeps its place
    EXPECT_EQ(record.text(), "command agent_uninstall\ninput_manifest /a%20b/%0a%25%01%ff=.ini\n");

    std::string text;
    EXPECT_EQ(state_.read("pending", text), Error(ENOENT));
    ASSERT_FALSE(state_.write("pending", record.text(), "1"));
    ASSERT_FALSE(state_.write("pending", record.text(), "1"));  // over the first, leaving no temporary
    EXPECT_EQ(lines("ls -A '" + state_dir_ + "'"), (std::set<std::string>{"pending"}));
    ASSERT_FALSE(state_.read("pending", text));
    files::Record back;
    ASSERT_TRUE(files::Record::parse(text, back));
    EXPECT_EQ(back.get("input_manifest"), record.get("input_manifest"));
    EXPECT_EQ(back.get("command"), "agent_uninstall");
    EXPECT_FALSE(back.has("pid"));

    for (const char* broken : {"", "command agent_install", "command a b\n", " x\n", "command %4\n", "command %zz\n"}) {
        EXPECT_FALSE(files::Record::parse(broken, back)) << broken;
    }
    ASSERT_FALSE(state_.remove("pending"));
    EXPECT_FALSE(state_.remove("pending"));  // gone already is no error
    EXPECT_EQ(lines("ls -A '" + state_dir_ + "'"), (std::set<std::string>{}));
}

}  // namespace
