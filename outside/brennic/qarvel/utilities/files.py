"""File helpers of the monitoring package."""

import os
import shutil
import tempfile


def write_file(path, text, mode, owner=None):
    """Replace `path` with `text` at once: readers see the old file or the new one, never a part.
    `owner` is a (uid, gid) pair to give the new file; only root can."""
    directory = os.path.dirname(path)
    os.makedirs(directory, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=directory, prefix="." + os.path.basename(path) + ".")
    try:
        with os.fdopen(os.dup(fd), "w", newline="") as out:
            out.write(text)
            out.flush()
            os.fsync(out.fileno())  # on disk before it takes the name: a power cut leaves old or new
        os.chmod(tmp, mode)
        if owner is not None and os.geteuid() == 0:
            os.chown(tmp, *owner)
        os.replace(tmp, path)
    except BaseException as exc:
        # The text may hold a password: emptied first, so that a leftover that cannot be removed
        # holds nothing. The failure reported is the first one, naming the file.
        for undo in (lambda: os.ftruncate(fd, 0), lambda: os.unlink(tmp)):
            try:
                undo()
            except OSError:
                pass
        if isinstance(exc, OSError) and exc.filename is None:
            raise OSError(exc.errno, exc.strerror, path) from None
        raise
    finally:
        os.close(fd)


def stage_files(source_dir, target_dir):
    """Copy the tree `source_dir` into `target_dir`; returns the names staged (none when there is no
    source)."""
    if not os.path.isdir(source_dir):
        return []
    shutil.copytree(source_dir, target_dir, dirs_exist_ok=True)
    return sorted(os.listdir(source_dir))
