/* The system calls of one state-changing command, replayed in C with nothing around them: the
   floor that the module's command is measured against. The same calls in the same order as the
   module makes them on the command's main path (a test holds the names equal): the state folder
   opened and checked, the lock file opened and checked, flock, the holder written over the old one,
   the record of unfinished work looked for, written into a file without a name and linked into
   place, removed, each synced; for the refresh, the main configuration read for its sections (-m);
   before the record's removal, the files that the command reads back to check what it did. Each of those files is
   opened and read whole, as the module reads a plain INI file without the INI reader.

       replay [-m MAIN_CONFIGURATION] STATE_FOLDER COMMAND SECONDS [CHECKED_FILE...]

   Prints the seconds that one command's calls take, from as many rounds as fit in SECONDS. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static void fail(const char* what) {
    perror(what);
    exit(1);
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

struct checks {
    char** files;
    int count;
};

/* A file read whole, as the module reads a plain INI file. */
static void read_plain(const char* path) {
    char buffer[65536];
    struct stat status;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) fail(path);
    while (read(fd, buffer, sizeof buffer) > 0) continue;
    close(fd);
}

static void command(const char* state, const char* name, const char* main_file, const struct checks* checks) {
    char holder[64], record[128];
    struct stat status;
    const int folder = open(state, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0 || fstat(folder, &status) != 0 || status.st_uid != geteuid()) fail("state folder");
    const long pid = (long)getpid();
    const int lock = openat(folder, "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (lock < 0 || fstat(lock, &status) != 0 || !S_ISREG(status.st_mode)) fail("lock file");
    if (flock(lock, LOCK_EX | LOCK_NB) != 0) fail("flock");
    const int length = snprintf(holder, sizeof holder, "%ld %s\n", pid, name);
    if (pwrite(lock, holder, (size_t)length, 0) != length) fail("pwrite");
    if (status.st_size > length && ftruncate(lock, length) != 0) fail("ftruncate");
    if (openat(folder, "pending", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) >= 0 || errno != ENOENT) {
        fail("a record of unfinished work");
    }
    if (main_file != NULL) read_plain(main_file);
    const int size = snprintf(record, sizeof record, "command %s\npid %ld\n", name, pid);
    char unnamed[64];
    const int fd = openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, record, (size_t)size) != size || fsync(fd) != 0) fail("record");
    snprintf(unnamed, sizeof unnamed, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, unnamed, folder, "pending", AT_SYMLINK_FOLLOW) != 0) fail("link");
    close(fd);
    if (fsync(folder) != 0) fail("folder sync");
    for (int i = 0; i < checks->count; ++i) read_plain(checks->files[i]);
    if (unlinkat(folder, "pending", 0) != 0 || fsync(folder) != 0) fail("unlink");
    close(lock);
    close(folder);
}

int main(int argc, char** argv) {
    const char* main_file = NULL;
    struct checks checks = {NULL, 0};
    for (int option; (option = getopt(argc, argv, "m:")) != -1;) {
        if (option == 'm') {
            main_file = optarg;
        } else {
            optind = argc + 1;
            break;
        }
    }
    if (argc - optind < 3) {
        fprintf(stderr,
                "usage: replay [-m MAIN_CONFIGURATION] STATE_FOLDER COMMAND SECONDS "
                "[CHECKED_FILE...]\n");
        return 2;
    }
    const char* state = argv[optind];
    const char* name = argv[optind + 1];
    const double seconds = atof(argv[optind + 2]);
    checks.files = argv + optind + 3;
    checks.count = argc - optind - 3;
    command(state, name, main_file, &checks); /* the files made, the caches warm */
    long rounds = 1;
    double elapsed = 0;
    for (;;) {
        const double start = now();
        for (long i = 0; i < rounds; ++i) command(state, name, main_file, &checks);
        elapsed = now() - start;
        if (elapsed >= seconds / 10 || rounds > (1L << 30)) break;
        rounds *= 10;
    }
    rounds = (long)((double)rounds * seconds / elapsed) + 1;
    const double start = now();
    for (long i = 0; i < rounds; ++i) command(state, name, main_file, &checks);
    printf("%.9g\n", (now() - start) / (double)rounds);
    return 0;
}
