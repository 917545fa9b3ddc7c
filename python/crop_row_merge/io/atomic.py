"""Files written as a database writes them: under a temporary name beside the target, flushed to the
disk, renamed over the target in one step, and the rename itself flushed, so that after a crash of
the process or of the machine the target is either the old file or the whole new one. Every file
the package writes goes through here. A temporary file is locked by the process that writes it,
so that the ones a killed process left are told from the ones being written, and removed."""

from __future__ import annotations

import contextlib
import fcntl
import os
import pathlib
import re
import uuid
from collections.abc import Iterator

from .._errors import OutputError

PARTIAL_SUFFIX = ".partial"
# The longest name, in bytes, that the file systems of Linux take.
NAME_MAX = 255
# A batch's temporary names: its tag (12 hexadecimal digits and a dash), then the file's own part.
BATCH_PARTIAL = re.compile(r"\..+\.[0-9a-f]{12}-[0-9a-f]{12}" + re.escape(PARTIAL_SUFFIX), re.DOTALL)


def temporary_name(path: pathlib.Path, tag: str = "") -> pathlib.Path:
    """A hidden name beside `path`; `tag` names the batch it belongs to. What follows the output's
    name in it would take a name near the longest allowed past it: that name is cut short
    instead, as the random part alone tells temporary names apart."""
    name = f".{path.name}"
    ending = f".{tag}{uuid.uuid4().hex[:12]}{PARTIAL_SUFFIX}"
    while len(os.fsencode(name + ending)) > NAME_MAX:
        name = name[:-1]
    return path.with_name(name + ending)


@contextlib.contextmanager
def replaced_atomically(path: pathlib.Path, tag: str = "") -> Iterator[pathlib.Path]:
    """A temporary name beside `path`; what the block writes there replaces `path` when the block
    ends, and is removed when it fails. A process killed meanwhile leaves only the hidden
    temporary file. Failing to write raises OutputError naming `path`, not the temporary name."""
    try:
        temporary, held = locked_temporary(path, tag)
    except OSError as error:
        raise write_error(path, error) from error
    try:
        yield temporary
        # A rename can reach the disk before the data it names: flush the data first, then the
        # folder that holds the new name.
        flush_to_disk(temporary)
        os.replace(temporary, path)
        flush_to_disk(path.parent)
    except OSError as error:
        raise write_error(path, error, temporary) from error
    finally:
        with contextlib.suppress(OSError):  # renamed, or its folder is gone
            temporary.unlink(missing_ok=True)
        os.close(held)


def write_error(path: pathlib.Path, error: OSError, temporary: pathlib.Path | None = None) -> OutputError:
    """OutputError naming `path`; pyarrow's errors name the file they failed to open, the temporary one."""
    reason = error.strerror or str(error)
    if temporary is not None:
        reason = reason.replace(str(temporary), str(path))
    return OutputError(f"cannot write {path}: {reason}", error)


def locked_temporary(path: pathlib.Path, tag: str) -> tuple[pathlib.Path, int]:
    """A temporary file made beside `path`, and a descriptor of it that holds its lock until it is
    closed (where the file system has locks). One that a cleaner removed between its making and
    its locking is made anew."""
    while True:
        temporary = temporary_name(path, tag)
        descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        with contextlib.suppress(OSError):
            fcntl.flock(descriptor, fcntl.LOCK_EX)
        if os.fstat(descriptor).st_nlink:
            return temporary, descriptor
        os.close(descriptor)


def remove_abandoned(folder: pathlib.Path) -> None:
    """Removes the temporary files of batches in `folder` that no live process holds: those that
    a batch or a worker killed before it could remove them left behind."""
    with contextlib.suppress(OSError), os.scandir(folder) as entries:
        for entry in entries:
            if BATCH_PARTIAL.fullmatch(entry.name):
                remove_unless_held(pathlib.Path(entry.path))


def remove_unless_held(path: pathlib.Path) -> None:
    try:
        # Not following a link, and not waiting on a FIFO: only a file of ours is removed.
        descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return  # gone, or no file of ours
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        if os.path.samestat(os.fstat(descriptor), os.stat(path, follow_symlinks=False)):
            path.unlink()
    except OSError:
        pass  # held by a live process, or gone meanwhile
    finally:
        os.close(descriptor)


def flush_to_disk(path: pathlib.Path) -> None:
    descriptor = os.open(path, os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)
