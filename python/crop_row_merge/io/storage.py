"""Where a field's files and the outputs are: a path on the local disk, or a URL of an object store
(s3://, and whatever other scheme fsspec knows); how each is told apart, listed, read and written
whole, and when two of them are the same.

Every reader and writer of the package goes through here:

- `location(path, storage_options)` turns what a user gave into a `Location`: a `pathlib.Path`
  (a plain path, a `pathlib` path, a file:// URL), which keeps the disk's own rules, or a
  `StoredPath`, an object or a prefix of a store, which has a path's names (`name`, `suffix`,
  `parent`, `/`) but is no `os.PathLike`, so that nothing opens it on the disk by mistake.
- Reading: `mode` (a folder, a file, or FieldNotFoundError), `entries` (a folder's files, one
  LIST for a store), `opened` (a binary file to read, what pyarrow, zipfile and NumPy read from)
  and `read_whole` (several objects at once, in parallel).
- Writing: `output_file` yields a binary file; what the block writes appears under the name whole
  when the block ends and not at all when it fails or the process dies: on the disk through a
  temporary file renamed over it (atomic.py), in a store as one object (one PUT, or a multipart
  upload completed only at the end). `local_output` does the same for a writer that takes a
  local name only (GDAL's), and `local_copies` gives such a reader the objects it opens by name.
- `same_as` gives what two locations are compared by when no output may replace an input.

Errors of a store (a missing bucket, refused credentials, an endpoint that does not answer) come
out as FieldError, FieldNotFoundError or OutputError naming the URL, in one line."""

from __future__ import annotations

import contextlib
import os
import pathlib
import posixpath
import re
import shutil
import stat
import tempfile
from collections.abc import Iterable, Iterator, Mapping
from typing import IO, TYPE_CHECKING, Any, TypeGuard, Union

from .._errors import FieldError, FieldNotFoundError, MissingExtraError, OutputError
from .._extras import require
from .atomic import replaced_atomically

if TYPE_CHECKING:
    import fsspec

# A URL's scheme, as RFC 3986 spells it, before "://".
SCHEME = re.compile(r"([A-Za-z][A-Za-z0-9+.-]*)://")
LOCAL_SCHEMES = ("file", "local")
S3_SCHEMES = ("s3", "s3a")
# How long a store may take to answer one request about an object or a bucket (its kind, its
# size, whether it is there) before the command says that it does not answer.
ANSWER_SECONDS = 10
# An S3 client as the package sets it up, unless storage_options say otherwise: an endpoint that
# does not answer is given up in bounded time (botocore's own defaults wait a minute per attempt,
# five times), and listings are not cached, since the workers of a batch write what its client
# lists.
S3_DEFAULTS: dict[str, Any] = {
    "use_listings_cache": False,
    "config_kwargs": {"connect_timeout": 5, "read_timeout": 20, "retries": {"max_attempts": 3, "mode": "standard"}},
}
# Bytes of an output held before its upload goes on in parts: an output up to this size is one
# PUT.
PART_BYTES = 32 << 20
# An object of a store as a stat mode: what `mode` gives.
FOLDER_MODE = stat.S_IFDIR | 0o755
FILE_MODE = stat.S_IFREG | 0o644


class StoredPath:
    """An object of a store, or a prefix of its objects, which works as a folder: the store's file
    system, the path within it (bucket/key, without the scheme) and the options it was opened
    with. Names are made as a path's are; `str` gives its URL."""

    def __init__(self, filesystem: fsspec.AbstractFileSystem, path: str, options: Mapping[str, Any]) -> None:
        self.filesystem = filesystem
        self.path = path.rstrip("/")
        self.options = dict(options)
        self._entries: dict[str, int] | None = None
        self._mode: int | None = None

    @property
    def url(self) -> str:
        return str(self.filesystem.unstrip_protocol(self.path))

    @property
    def name(self) -> str:
        return posixpath.basename(self.path)

    @property
    def suffix(self) -> str:
        return pathlib.PurePosixPath(self.path).suffix

    @property
    def stem(self) -> str:
        return pathlib.PurePosixPath(self.path).stem

    @property
    def parent(self) -> StoredPath:
        return StoredPath(self.filesystem, posixpath.dirname(self.path), self.options)

    @property
    def bucket(self) -> str:
        """The first part of its path: the bucket of S3, the container or bucket of others."""
        return self.path.partition("/")[0]

    def __truediv__(self, name: str) -> StoredPath:
        return StoredPath(self.filesystem, f"{self.path}/{name}", self.options)

    def with_name(self, name: str) -> StoredPath:
        return self.parent / name

    def __str__(self) -> str:
        return self.url

    def __repr__(self) -> str:
        return f"StoredPath({self.url!r})"

    def __eq__(self, other: object) -> bool:
        return isinstance(other, StoredPath) and other.url == self.url

    def __hash__(self) -> int:
        return hash(self.url)

    def __reduce__(self) -> tuple[Any, tuple[str, dict[str, Any]]]:
        # What it lists is not kept: it may be stale wherever it is unpickled.
        return location, (self.url, self.options)


Location = Union[pathlib.Path, StoredPath]


def is_url(path: object) -> bool:
    """Whether `path` is a text that names a store by its scheme; a `pathlib` path never does."""
    return isinstance(path, str) and SCHEME.match(path) is not None


def location(path: str | os.PathLike[str] | StoredPath, storage_options: Mapping[str, Any] | None = None) -> Location:
    """Where `path` is: a local path, or an object or prefix of a store, whose file system gets
    `storage_options` (credentials, endpoint, ...; by default they come from the environment, as
    the store's own clients read them)."""
    if isinstance(path, (pathlib.Path, StoredPath)):
        return path
    if not is_url(path):
        return pathlib.Path(path)
    url = str(path)
    scheme = SCHEME.match(url)[1].lower()  # type: ignore[index]  # is_url matched it
    if scheme in LOCAL_SCHEMES:
        return pathlib.Path(url[len(scheme) + 3 :])
    purpose = f"reading and writing {scheme}:// URLs"
    fsspec = require("fsspec", "cloud", purpose)
    if scheme in S3_SCHEMES:
        require("s3fs", "cloud", purpose)
    try:
        known = fsspec.get_filesystem_class(scheme)
    except ValueError:
        raise FieldError(f"{url}: no store has the scheme {scheme}://; a field is a local path or a URL such as "
                         "s3://bucket/key") from None
    except ImportError as error:
        raise MissingExtraError(f"{url}: {error}") from None
    options = dict(storage_options or {})
    if scheme in S3_SCHEMES:
        options = with_s3_defaults(options)
    try:
        filesystem, stored = fsspec.core.url_to_fs(url, **options)
    except (TypeError, ValueError, OSError) as error:  # options the store's file system does not take
        raise FieldError(f"{url}: cannot open its store with these storage options: {error}") from None
    if not stored or not isinstance(filesystem, known):
        raise FieldError(f"{url} names no object or prefix of a store")
    return StoredPath(filesystem, stored, storage_options or {})


def with_s3_defaults(options: dict[str, Any]) -> dict[str, Any]:
    """`options` over the package's defaults; a user's `config_kwargs` over its own, key by key."""
    config = {**S3_DEFAULTS["config_kwargs"], **options.get("config_kwargs", {})}
    return {**S3_DEFAULTS, **options, "config_kwargs": config}


def store_errors() -> tuple[type[BaseException], ...]:
    """What the file systems of stores raise for a store that fails or refuses: OSError, and
    the errors of botocore (a client of S3 that cannot connect, has no credentials, or gets an
    error it has no OSError for) and of aiohttp, which s3fs lets through."""
    errors: list[type[BaseException]] = [OSError]
    with contextlib.suppress(ImportError):
        from botocore.exceptions import BotoCoreError, ClientError

        errors += [BotoCoreError, ClientError]
    with contextlib.suppress(ImportError):
        from aiohttp import ClientError as HttpClientError

        errors.append(HttpClientError)
    return tuple(errors)


@contextlib.contextmanager
def failures(where: StoredPath, output: bool = False) -> Iterator[None]:
    """Errors of the store within the block become FieldError naming `where`, or, for an
    `output`, OutputError (FieldNotFoundError for one that is not there, when reading)."""
    try:
        yield
    except FieldError:
        raise
    except store_errors() as error:
        raise store_error(where, error, output) from error


def store_error(where: StoredPath, error: BaseException, output: bool = False) -> FieldError:
    reason = store_reason(where, error)
    if output:
        return OutputError(f"cannot write {where}: {reason}", error if isinstance(error, OSError) else None)
    if isinstance(error, FileNotFoundError):
        return FieldNotFoundError(f"{where} does not exist" + ("" if reason == "not found" else f": {reason}"))
    return FieldError(f"cannot read {where}: {reason}")


def store_reason(where: StoredPath, error: BaseException) -> str:
    """What went wrong, in words a user acts on; the store's own words as well."""
    text = " ".join(str(error).split()) or type(error).__name__
    if isinstance(error, TimeoutError):
        return f"its store did not answer within {ANSWER_SECONDS} seconds (check the endpoint, AWS_ENDPOINT_URL for S3)"
    if isinstance(error, PermissionError):
        return f"access denied ({text}): check the credentials and what they may reach"
    if isinstance(error, FileNotFoundError):
        if "bucket" in text.lower():
            return f"there is no bucket {where.bucket}"
        return "not found"
    if type(error).__name__ == "NoCredentialsError":
        return f"{text}: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or a profile, on this machine"
    return text


def answered(filesystem: fsspec.AbstractFileSystem) -> dict[str, float]:
    """The keyword that bounds one call of an asynchronous file system (s3fs's, gcsfs's) in time."""
    return {"timeout": ANSWER_SECONDS} if getattr(filesystem, "async_impl", False) else {}


def mode(where: StoredPath) -> int:
    """The kind of an object or prefix as a stat mode: a prefix that holds objects is a folder, an
    object a regular file. FieldNotFoundError when it holds neither."""
    if where._mode is None and not where.suffix and entries(where):
        # A folder's name has no suffix, as a rule: the listing that finds its tables tells it.
        where._mode = FOLDER_MODE
    if where._mode is None:
        with failures(where):
            info = where.filesystem.info(where.path, **answered(where.filesystem))
        where._mode = FOLDER_MODE if info["type"] == "directory" else FILE_MODE
    return where._mode


def entries(folder: StoredPath) -> dict[str, int]:
    """The objects right under a prefix, by name, with their sizes: one LIST, kept with it."""
    if folder._entries is None:
        with failures(folder):
            try:
                listed = folder.filesystem.ls(folder.path, detail=True, **answered(folder.filesystem))
            except FileNotFoundError:
                listed = []
        folder._entries = {
            posixpath.basename(item["name"].rstrip("/")): int(item.get("size") or 0)
            for item in listed
            if item.get("type") == "file"
        }
    return folder._entries


def survey(places: Iterable[StoredPath]) -> None:
    """Lists every prefix that holds one of `places` once, down to the files of the folders among
    them, and keeps with each what it is and holds: a batch of many fields then knows each
    field's kind and files from one listing of their prefix, not a round trip per table and
    field."""
    by_parent: dict[StoredPath, list[StoredPath]] = {}
    for place in places:
        by_parent.setdefault(place.parent, []).append(place)
    for parent, held in by_parent.items():
        with failures(parent):
            try:
                found = parent.filesystem.find(parent.path, detail=True)
            except FileNotFoundError:
                found = {}
        sizes = {name.rstrip("/"): int(info.get("size") or 0) for name, info in found.items()
                 if info.get("type") == "file"}
        for place in held:
            inside = f"{place.path}/"
            files = {key[len(inside):]: size for key, size in sizes.items() if key.startswith(inside)}
            if place.path in sizes:
                place._mode = FILE_MODE
            elif files:
                place._mode = FOLDER_MODE
                place._entries = {name: size for name, size in files.items() if "/" not in name}
            # else: not there; whoever reads it says so


def check_bucket(where: StoredPath, output: bool = False) -> None:
    """Refuses a location whose bucket does not exist, or that the credentials may not reach: the
    first question a command asks a store, answered in bounded time."""
    with failures(where, output):
        try:
            where.filesystem.info(where.bucket, **answered(where.filesystem))
        except FileNotFoundError:
            raise FieldError(f"{where}: there is no bucket {where.bucket}") from None


@contextlib.contextmanager
def opened(where: Location) -> Iterator[IO[bytes]]:
    """The file at `where`, open to read; for a store, read in ranges as it is read, its errors
    within the block told as FieldError naming it."""
    if isinstance(where, pathlib.Path):
        with open(where, "rb") as file:
            yield file
        return
    with failures(where), where.filesystem.open(where.path, "rb") as file:
        yield file


def read_whole(places: list[StoredPath]) -> list[bytes]:
    """Several objects of one store, whole, fetched side by side."""
    if not places:
        return []
    filesystem = places[0].filesystem
    with failures(places[0].parent):
        found = filesystem.cat([place.path for place in places], on_error="return")
    contents = []
    for place in places:
        data = found.get(place.path)
        if isinstance(data, BaseException):
            with failures(place):
                raise data
        contents.append(data)
    return contents


@contextlib.contextmanager
def output_file(where: Location, tag: str = "") -> Iterator[IO[bytes]]:
    """A binary file to write `where` through; what the block writes is there under its name when
    the block ends, whole, and nothing of it when the block fails or the process is killed. On the
    disk, through a temporary name beside it (see replaced_atomically; `tag` names the batch it
    belongs to); in a store, as one object. Failing to write raises OutputError naming `where`."""
    if isinstance(where, pathlib.Path):
        with replaced_atomically(where, tag) as temporary, open(temporary, "wb") as file:
            yield file
        return
    with failures(where, output=True):
        file = where.filesystem.open(where.path, "wb", block_size=PART_BYTES)
    try:
        yield file
    except BaseException:
        discard(file)
        raise
    with failures(where, output=True):
        # The object appears only now: its one PUT, or the completion of its multipart upload.
        file.close()


@contextlib.contextmanager
def local_output(where: Location, tag: str = "") -> Iterator[pathlib.Path]:
    """A local path to write `where` through, for writers that take a name and not a file (GDAL's):
    whole or not at all, as output_file writes. On the disk, the temporary name beside it; for a
    store, a file in a temporary folder of this machine, uploaded as one object when the block
    ends and removed either way."""
    if isinstance(where, pathlib.Path):
        with replaced_atomically(where, tag) as temporary:
            yield temporary
        return
    with tempfile.TemporaryDirectory(prefix="crop-row-merge-") as folder:
        local = pathlib.Path(folder) / where.name
        try:
            yield local
            with open(local, "rb") as written, output_file(where) as file:
                shutil.copyfileobj(written, file, PART_BYTES)
        except OutputError:
            raise
        except OSError as error:  # of this machine's disk: the output is what the user named
            reason = (error.strerror or str(error)).replace(str(local), str(where))
            raise OutputError(f"cannot write {where}: {reason}", error) from error


@contextlib.contextmanager
def local_copies(places: list[StoredPath]) -> Iterator[list[pathlib.Path]]:
    """Objects of a store copied whole into a temporary folder of this machine, under their own
    names, for readers that open several files of one name (a Shapefile's parts); removed when the
    block ends."""
    with tempfile.TemporaryDirectory(prefix="crop-row-merge-") as folder:
        copies = [pathlib.Path(folder) / place.name for place in places]
        for copy, data in zip(copies, read_whole(places)):
            copy.write_bytes(data)
        yield copies


def discard(file: Any) -> None:
    """Gives up an upload: its parts, if it began a multipart upload, are aborted."""
    with contextlib.suppress(*store_errors()):
        if hasattr(file, "discard"):
            file.discard()
    # Closing it now would upload what it holds.
    file.closed = True


def remove(where: Location) -> None:
    """Removes the file at `where`, if there is one."""
    if isinstance(where, pathlib.Path):
        where.unlink(missing_ok=True)
        return
    with failures(where, output=True), contextlib.suppress(FileNotFoundError):
        where.filesystem.rm_file(where.path)


def make_folder(where: Location) -> None:
    """Makes a folder and those on the way to it; a store has no folders, only its bucket, which
    must exist."""
    if isinstance(where, pathlib.Path):
        where.mkdir(parents=True, exist_ok=True)
    else:
        check_bucket(where, output=True)


def same_as(where: Location) -> str:
    """What a location is compared by when no output may replace an input: a local path once its
    links are resolved, a store's URL as its file system normalises it (the scheme, the bucket,
    the key, no trailing slash)."""
    return os.path.realpath(where) if isinstance(where, pathlib.Path) else where.url


def matches(pattern: StoredPath) -> list[StoredPath]:
    """The objects and prefixes that a URL with wildcards (*, ?, [...]) names, in order, from one
    listing; the shell expands a local path's, but not a URL's."""
    with failures(pattern):
        found = pattern.filesystem.glob(pattern.path)
    if not found:
        raise FieldError(f"nothing in its store matches {pattern}")
    return [StoredPath(pattern.filesystem, path, pattern.options) for path in sorted(found)]


def has_wildcards(where: Location) -> TypeGuard[StoredPath]:
    return isinstance(where, StoredPath) and any(character in where.path for character in "*?[")


def conditional(where: StoredPath) -> bool:
    """Whether the store writes an object on a condition (If-Match, If-None-Match): S3 does."""
    protocol = where.filesystem.protocol
    return "s3" in ((protocol,) if isinstance(protocol, str) else protocol)


def version(where: StoredPath) -> str | None:
    """The version of the object at `where` that a conditional write names (S3's ETag), None when
    there is no object, or when its store does not write on a condition."""
    if not conditional(where):
        return None
    with failures(where):
        try:
            return str(where.filesystem.info(where.path, **answered(where.filesystem))["ETag"])
        except FileNotFoundError:
            return None


def replaced_unless_changed(where: StoredPath, data: bytes, seen: str | None) -> bool:
    """Writes `data` as the object at `where` in one PUT, unless another writer changed it since
    it was at version `seen` (If-Match), or made it where there was none (If-None-Match: *).
    False when another writer came first: the caller reads it again and retries. A store that
    does not write on a condition is written as it is."""
    if not conditional(where):
        with output_file(where) as file:
            file.write(data)
        return True
    condition = {"IfMatch": seen} if seen is not None else {"mode": "create"}
    try:
        with failures(where, output=True):
            where.filesystem.pipe_file(where.path, data, **condition)
    except OutputError as error:
        if came_first(error.__cause__):
            return False
        raise
    return True


def came_first(error: BaseException | None) -> bool:
    """Whether a conditional write failed because another writer came first: the object was made
    (If-None-Match), changed (412) or removed (If-Match of an object gone) meanwhile, or S3 was
    still taking another conditional write of it (409)."""
    if isinstance(error, (FileExistsError, FileNotFoundError)):
        return True
    response = getattr(getattr(error, "__cause__", None), "response", None) or {}
    code = response.get("Error", {}).get("Code")
    return code in ("PreconditionFailed", "ConditionalRequestConflict", "412", "409")
