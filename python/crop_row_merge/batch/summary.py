"""A batch's summary, OUTDIR/summary.csv: one row per field, kept up to date while the batch runs,
merged with the rows already there (of earlier runs, and of other batches writing to the same
OUTDIR at the same time) under a lock on OUTDIR, or in a store by conditional writes, and always
replaced whole; and how its text cells are written so that neither a terminal nor a spreadsheet
acts on them, and read back as they were."""

from __future__ import annotations

import contextlib
import fcntl
import io
import os
import random
import re
import time
from collections.abc import Iterable, Iterator
from typing import TYPE_CHECKING, TextIO, TypedDict

from .._errors import FieldError, OutputError, printable
from .._extras import require
from ..io.fields import check_regular
from ..io.storage import Location, StoredPath, output_file, read_whole, replaced_unless_changed, version

if TYPE_CHECKING:
    import pandas

SUMMARY_FILE = "summary.csv"
SUMMARY_COLUMNS = (
    "field", "status", "points_in", "points_kept", "both_kept_m", "lost_m", "seconds", "output_bytes", "message",
    "warnings",
)
COUNT_COLUMNS = ("points_in", "points_kept", "output_bytes")
TEXT_COLUMNS = ("field", "status", "message", "warnings")
LENGTH_COLUMNS = ("both_kept_m", "lost_m")
# A batch of many small fields rewrites its summary at most this often.
REWRITE_SECONDS = 1.0
# In a store, a summary that other batches changed between its reading and its writing is read
# and merged again, after a pause of up to this long, that many times at most.
RETRY_SECONDS = 0.2
RETRIES = 100
# What a spreadsheet takes for the start of a formula (OWASP's list for CSV files): a cell that
# begins so is written after a quote, which spreadsheets show as text and hide; so is one that
# begins with the quote itself, so that reading takes exactly one quote away.
FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")
QUOTE = "'"
# The escapes of a field's name in the file, as `printable` writes them, and a backslash doubled.
ESCAPE = re.compile(r"\\(\\|x[0-9a-f]{2}|u[0-9a-f]{4}|U[0-9a-f]{8}|[ntr])")
NAMED_ESCAPES = {"\\": "\\", "n": "\n", "t": "\t", "r": "\r"}


class SummaryRow(TypedDict):
    field: str
    status: str  # "ok", "warned", "failed" or "skipped"
    points_in: int | None
    points_kept: int | None
    both_kept_m: float | None  # the field's worst junction: the most that both its rows kept
    lost_m: float | None  # and the most that neither kept
    seconds: float | None
    output_bytes: int | None
    message: str
    warnings: str  # what the field's checks warned of


def summary_row(
    field: str,
    status: str,
    points_in: int | None = None,
    points_kept: int | None = None,
    seconds: float | None = None,
    output_bytes: int | None = None,
    message: str = "",
    warnings: str = "",
    both_kept_m: float | None = None,
    lost_m: float | None = None,
) -> SummaryRow:
    return SummaryRow(
        field=field,
        status=status,
        points_in=points_in,
        points_kept=points_kept,
        both_kept_m=both_kept_m,
        lost_m=lost_m,
        seconds=None if seconds is None else round(seconds, 4),
        output_bytes=output_bytes,
        message=printable(message),
        warnings=printable(warnings),
    )


class Summary:
    """The summary of one batch of `fields` in OUTDIR: `record` each field's row as it is known;
    the file is rewritten when `REWRITE_SECONDS` have passed since the last time, and by
    `write`. OUTDIR must exist."""

    def __init__(self, out_dir: Location, fields: Iterable[str]) -> None:
        self.path = out_dir / SUMMARY_FILE
        self.order = {field: position for position, field in enumerate(fields)}
        self.rows: dict[str, SummaryRow] = {}
        # What the file held when the batch began; one this package cannot read is refused here,
        # before any work.
        with self.locked():
            self.earlier = self.read()
        self.written_at = time.monotonic()

    def earlier_row(self, field: str) -> SummaryRow | None:
        """The row that OUTDIR's summary held for `field` when the batch began."""
        return self.earlier.get(field)

    def record(self, row: SummaryRow) -> None:
        self.rows[row["field"]] = row
        if time.monotonic() - self.written_at >= REWRITE_SECONDS:
            # A rewrite that fails (OUTDIR removed, the disk full) does not stop the fields still
            # merging; the last write, at the end, says what became of the summary.
            with contextlib.suppress(OutputError):
                self.write()

    def write(self) -> None:
        """Merges this batch's rows into the file: rows of other fields stay as they are and where
        they are, this batch's replace their own, and those new to the file follow; among the
        places its rows take, they come in the batch's order. In a store, where there is no lock,
        the file is written only if no other batch wrote it since it was read; else it is read
        and merged again."""
        for _ in range(RETRIES):
            with self.locked():
                seen = version(self.path) if isinstance(self.path, StoredPath) else None
                rows = self.read()
                rows.update(self.rows)
                fields = list(rows)
                places = [place for place, field in enumerate(fields) if field in self.rows]
                for place, field in zip(places, sorted((fields[p] for p in places), key=self.order.__getitem__)):
                    fields[place] = field
                text = io.StringIO(newline="")
                write_rows(text, (rows[field] for field in fields))
                if self.replaced(text.getvalue().encode("utf-8"), seen):
                    self.written_at = time.monotonic()
                    return
            time.sleep(random.uniform(0, RETRY_SECONDS))
        raise OutputError(f"cannot write {self.path}: other batches kept writing it ({RETRIES} tries)")

    def replaced(self, data: bytes, seen: str | None) -> bool:
        """Writes the file whole; in a store, unless it changed since it was at version `seen`."""
        if isinstance(self.path, StoredPath):
            return replaced_unless_changed(self.path, data, seen)
        with output_file(self.path) as file:
            file.write(data)
        return True

    def read(self) -> dict[str, SummaryRow]:
        try:
            if isinstance(self.path, StoredPath):
                text = read_whole([self.path])[0].decode("utf-8")
                return {row["field"]: row for row in read_rows(io.StringIO(text, newline=""), self.path)}
            check_regular(self.path)
            with open(self.path, newline="", encoding="utf-8") as file:
                return {row["field"]: row for row in read_rows(file, self.path)}
        except FileNotFoundError:  # in a store, FieldNotFoundError: none yet
            return {}
        except UnicodeDecodeError as error:
            raise FieldError(f"{self.path} is not a summary this package can read ({error})") from error
        except OSError as error:
            raise FieldError(f"cannot read {self.path}: {error.strerror or error}") from error

    @contextlib.contextmanager
    def locked(self) -> Iterator[None]:
        """Holds the lock on OUTDIR that batches sharing it take to change its summary; a store has
        none, and its summary is written on a condition instead."""
        if isinstance(self.path, StoredPath):
            yield
            return
        try:
            folder = os.open(self.path.parent, os.O_RDONLY | os.O_DIRECTORY)
        except OSError as error:
            raise OutputError(f"cannot write {self.path}: {self.path.parent}: {error.strerror}", error) from None
        try:
            fcntl.flock(folder, fcntl.LOCK_EX)
            yield
        finally:
            os.close(folder)


def summary_frame(rows: Iterable[SummaryRow]) -> pandas.DataFrame:
    """Rows as a DataFrame: counts as nullable integers, seconds and lengths as floats, empty where
    unknown."""
    pandas = require("pandas", "batch", "a batch's summary")
    frame = pandas.DataFrame(list(rows), columns=list(SUMMARY_COLUMNS))
    floats = dict.fromkeys(("seconds", *LENGTH_COLUMNS), "float64")
    return frame.astype({**dict.fromkeys(COUNT_COLUMNS, "Int64"), **floats})


def write_rows(file: TextIO, rows: Iterable[SummaryRow]) -> None:
    frame = summary_frame(rows)
    frame["field"] = frame["field"].map(escaped)
    for column in TEXT_COLUMNS:
        frame[column] = frame[column].map(cell)
    frame.to_csv(file, index=False, lineterminator="\n")


def escaped(name: str) -> str:
    """A field's name as the file holds it: escaped as `printable` escapes it, with a backslash of
    its own doubled, so that two names never look alike there and `unescaped` gives it back."""
    return "".join("\\\\" if character == "\\" else printable(character) for character in name)


def unescaped(text: str) -> str:
    def character(escape: re.Match[str]) -> str:
        code = escape[1]
        return NAMED_ESCAPES.get(code) or chr(int(code[1:], 16))

    return ESCAPE.sub(character, text)


def cell(text: str) -> str:
    """A text as a cell of the file: after a quote when a spreadsheet would take it for a formula."""
    return QUOTE + text if text.startswith((*FORMULA_STARTS, QUOTE)) else text


def cell_text(cell: str) -> str:
    return cell.removeprefix(QUOTE)


def read_rows(file: TextIO, path: Location) -> Iterator[SummaryRow]:
    """Rows of a summary this package wrote, or an earlier version of it (columns it lacks are
    empty); a file that is no such summary is refused rather than replaced."""
    pandas = require("pandas", "batch", "a batch's summary")
    try:
        frame = pandas.read_csv(file, dtype=str, keep_default_na=False)
        if not {"field", "status"} <= set(frame.columns):
            raise ValueError("it has no field and status columns")
        for line in frame.to_dict("records"):
            values = {name: line.get(name, "") for name in SUMMARY_COLUMNS}
            values.update({name: cell_text(values[name]) for name in TEXT_COLUMNS})
            values["field"] = unescaped(values["field"])
            counts = {name: int(values[name]) if values[name] else None for name in COUNT_COLUMNS}
            both_kept, lost, seconds = (float(values[name]) if values[name] else None
                                        for name in (*LENGTH_COLUMNS, "seconds"))
            yield summary_row(
                values["field"], values["status"], seconds=seconds, message=values["message"],
                warnings=values["warnings"], both_kept_m=both_kept, lost_m=lost, **counts,
            )
    except (ValueError, pandas.errors.ParserError) as error:
        raise FieldError(
            f"{path} is not a summary this package can read ({error}); move it away or choose another output folder"
        ) from error
