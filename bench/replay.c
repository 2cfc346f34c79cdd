/* The system calls of one state-changing command, replayed in C with nothing around them: the
   floor that the module's command is measured against. The same calls in the same order as the
   module makes them on the command's main path (a test holds the names equal): the state folder
   opened and checked, the lock file opened and checked, flock, the holder written over the old one,
   the record of unfinished work looked for, written beside and renamed into place, removed, each
   synced; for the refresh, the main configuration read for its sections.

       replay STATE_FOLDER COMMAND SECONDS [MAIN_CONFIGURATION]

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

static unsigned counter;

static void command(const char* state, const char* name, const char* main_file) {
    char holder[64], record[128], temporary[64], buffer[65536];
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
    if (main_file != NULL) {
        const int main_fd = open(main_file, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (main_fd < 0 || fstat(main_fd, &status) != 0) fail("main configuration");
        while (read(main_fd, buffer, sizeof buffer) > 0) continue;
        close(main_fd);
    }
    const int size = snprintf(record, sizeof record, "command %s\npid %ld\n", name, pid);
    snprintf(temporary, sizeof temporary, ".pending~%ld.%u", pid, ++counter);
    const int fd = openat(folder, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, record, (size_t)size) != size || fsync(fd) != 0) fail("record");
    close(fd);
    if (renameat(folder, temporary, folder, "pending") != 0 || fsync(folder) != 0) fail("rename");
    if (unlinkat(folder, "pending", 0) != 0 || fsync(folder) != 0) fail("unlink");
    close(lock);
    close(folder);
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: replay STATE_FOLDER COMMAND SECONDS [MAIN_CONFIGURATION]\n");
        return 2;
    }
    const char* main_file = argc > 4 ? argv[4] : NULL;
    const double seconds = atof(argv[3]);
    command(argv[1], argv[2], main_file); /* the files made, the caches warm */
    long rounds = 1;
    double elapsed = 0;
    for (;;) {
        const double start = now();
        for (long i = 0; i < rounds; ++i) command(argv[1], argv[2], main_file);
        elapsed = now() - start;
        if (elapsed >= seconds / 10 || rounds > (1L << 30)) break;
        rounds *= 10;
    }
    rounds = (long)((double)rounds * seconds / elapsed) + 1;
    const double start = now();
    for (long i = 0; i < rounds; ++i) command(argv[1], argv[2], main_file);
    printf("%.9g\n", (now() - start) / (double)rounds);
    return 0;
}
