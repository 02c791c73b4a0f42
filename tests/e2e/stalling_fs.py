"""A FUSE file system that mirrors a directory and stalls or misreports its key file on demand,
for the key file fault tests.

    /usr/bin/python3 stalling_fs.py BACKING MOUNT MODE_FILE

MOUNT shows BACKING's files. The steps on files whose name begins with "key" ("key" and the
"key.tmp" a save writes beside it) do what MODE_FILE says, read at every call:
  ok          as BACKING
  hang_open   open() waits while the mode stays the same
  hang_read   read() waits likewise
  hang_stat   getattr() waits likewise
  short5      read() returns at most 5 bytes, wherever it is asked to read
  swap_large  while it is open, the file reports 9 MiB (as if replaced by a longer one since it
              was looked at)
  swap_dir    while it is open, the file reports a directory
A waiting step looks at the mode every 50 ms, so writing "ok" releases every step held.
Runs in the foreground until unmounted.
"""

import errno
import os
import stat
import sys
import time

import fusepy
from fusepy import FUSE, FuseOSError, Operations


class NoPathOperations(fusepy.fuse_operations):
    """Steps on an open file are given no path, so that libfuse holds no lock on the path while
    one of them waits: a rename over a file whose read is held is not held with it, as on a
    share whose server is stuck in one read."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.flag_nullpath_ok = 1
        self.flag_nopath = 1


fusepy.fuse_operations = NoPathOperations


class StallingFs(Operations):
    def __init__(self, backing, mode_file):
        self.backing = backing
        self.mode_file = mode_file
        self.open_files = 0  # of the key's: a look at one after its open sees the swap
        self.paths = {}  # of the open files, by handle

    def _real(self, path):
        return os.path.join(self.backing, path.lstrip("/"))

    def _mode(self, path):
        if not self._is_key(path):
            return "ok"
        try:
            with open(self.mode_file) as f:
                return f.read().strip()
        except OSError:
            return "ok"

    def _stall(self, path, hang_mode):
        mode = self._mode(path)
        while mode == hang_mode:
            time.sleep(0.05)
            mode = self._mode(path)
        return mode

    @staticmethod
    def _is_key(path):
        return path is not None and os.path.basename(path).startswith("key")

    def _opened(self, path, fh):
        self.paths[fh] = path
        if self._is_key(path):
            self.open_files += 1
        return fh

    def getattr(self, path, fh=None):
        if path is None:
            path = self.paths.get(fh)
        mode = self._stall(path, "hang_stat")
        try:
            st = os.fstat(fh) if fh is not None else os.lstat(self._real(path))
        except OSError as e:
            raise FuseOSError(e.errno)
        attrs = {key: getattr(st, key) for key in
                 ("st_mode", "st_nlink", "st_size", "st_uid", "st_gid",
                  "st_atime", "st_mtime", "st_ctime")}
        if self.open_files > 0 and mode == "swap_large":
            attrs["st_size"] = 9 << 20
        if self.open_files > 0 and mode == "swap_dir":
            attrs["st_mode"] = stat.S_IFDIR | 0o755
        return attrs

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._real(path or "/"))  # one folder: the mount's

    def access(self, path, amode):
        if not os.access(self._real(path), amode):
            raise FuseOSError(errno.EACCES)

    def open(self, path, flags):
        self._stall(path, "hang_open")
        try:
            fh = os.open(self._real(path), flags)
        except OSError as e:
            raise FuseOSError(e.errno)
        return self._opened(path, fh)

    def create(self, path, mode, fi=None):
        try:
            fh = os.open(self._real(path), os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
        except OSError as e:
            raise FuseOSError(e.errno)
        return self._opened(path, fh)

    def read(self, path, size, offset, fh):
        mode = self._stall(self.paths.get(fh), "hang_read")
        if mode == "short5":
            size = min(size, 5)
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data, offset)

    def truncate(self, path, length, fh=None):
        if fh is not None:
            os.ftruncate(fh, length)
        else:
            os.truncate(self._real(path), length)

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        os.fsync(fh)
        return 0

    def fsyncdir(self, path, datasync, fh):
        return 0

    def release(self, path, fh):
        os.close(fh)
        if self._is_key(self.paths.pop(fh, None)):
            self.open_files -= 1
        return 0

    def rename(self, old, new):
        os.rename(self._real(old), self._real(new))

    def unlink(self, path):
        os.unlink(self._real(path))

    def chmod(self, path, mode):
        os.chmod(self._real(path), mode)

    def chown(self, path, uid, gid):
        os.chown(self._real(path), uid, gid)

    def utimens(self, path, times=None):
        os.utime(self._real(path), times)


if __name__ == "__main__":
    backing, mount, mode_file = sys.argv[1:4]
    FUSE(StallingFs(backing, mode_file), mount, foreground=True, nothreads=False,
         attr_timeout=0, entry_timeout=0, direct_io=True)
