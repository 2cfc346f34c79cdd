/* Preloaded into the bench's fresh interpreters (LD_PRELOAD): the syncs do nothing and succeed, so
   that a figure measured under it is the code's and its system calls', not the disk's. The module's
   and the interpreter's calls alike resolve here first. nosync_skipped() counts what was skipped,
   for the bench to see that the syncs of both sides went through it. */
static unsigned long skipped;

int fsync(int fd) {
    (void)fd;
    ++skipped;
    return 0;
}

int fdatasync(int fd) {
    (void)fd;
    ++skipped;
    return 0;
}

int syncfs(int fd) {
    (void)fd;
    ++skipped;
    return 0;
}

void sync(void) { ++skipped; }

unsigned long nosync_skipped(void) { return skipped; }
