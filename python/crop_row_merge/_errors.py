"""The package's exceptions and its warning category, and the one rule for quoting text from files
and paths in messages."""

from __future__ import annotations

from collections.abc import Sequence


def printable(text: object) -> str:
    """`text` with every character that a terminal could act on (control characters, and the
    other characters that `repr` escapes) written as `repr` writes it, quotes aside: a file's
    contents or name quoted in a message can then neither retitle nor clear a user's terminal."""
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in str(text))


class FieldError(ValueError):
    r"""A field, a table or a file that cannot be used as the merge's input or output.

    A `ValueError`. Its message often quotes a file's name or contents, so it is made printable:
    control characters are escaped as `repr` escapes them.

    Parameters
    ----------
    message : object
        What is wrong, and with which file.

    Examples
    --------
    >>> import numpy as np
    >>> import crop_row_merge as crm
    >>> try:
    ...     crm.read_field("field\x1b[2J.npz")
    ... except crm.FieldError as error:
    ...     print(error)
    field\x1b[2J.npz does not exist
    """

    def __init__(self, message: object) -> None:
        super().__init__(printable(message))


class FieldNotFoundError(FieldError, FileNotFoundError):
    """A field's path that does not exist: a `FieldError` and a `FileNotFoundError`.

    Parameters
    ----------
    message : object
        The path, and that it does not exist.

    Examples
    --------
    >>> import crop_row_merge as crm
    >>> try:
    ...     crm.merge_field("north.npz")
    ... except FileNotFoundError as error:
    ...     print(type(error).__name__, error)
    FieldNotFoundError north.npz does not exist
    """


class OutputError(FieldError, OSError):
    """An output that cannot be written (no space left, no permission, a folder in its place).

    A `FieldError` naming the output, and an `OSError` as the failure behind it was, whose
    ``errno`` and ``strerror`` it keeps.

    Parameters
    ----------
    message : object
        The output, and why it cannot be written.
    cause : OSError, optional
        The failure behind it.

    Examples
    --------
    >>> import numpy as np
    >>> import crop_row_merge as crm
    >>> x = np.r_[np.linspace(0, 10, 21), np.linspace(9, 20, 23)]
    >>> points = np.column_stack([np.repeat([1.0, 2.0], [21, 23]), np.ones(44), x, np.zeros(44)])
    >>> try:
    ...     crm.merge_field(crm.build_field(points), "no/such/folder/merged.parquet")
    ... except crm.OutputError as error:
    ...     print(error, "| errno", error.errno)
    cannot write no/such/folder/merged.parquet: No such file or directory | errno 2
    """

    def __init__(self, message: object, cause: OSError | None = None) -> None:
        super().__init__(message)
        if cause is not None:
            self.errno, self.strerror = cause.errno, cause.strerror

    def __str__(self) -> str:
        return str(self.args[0])  # OSError's own would show "[Errno N] strerror" alone


class MergeError(Exception):
    """The merge itself failed: an ordinary `Exception` in place of the module's failure.

    The module raises ``PanicException``, which derives from `BaseException` so that
    ``except Exception`` lets it through; a notebook or a batch wants an ordinary exception. The
    message is what to fix (the module's first note) and then, in brackets, the module's own
    message.

    Parameters
    ----------
    module_message : str
        The module's own message, kept as the attribute ``module_message``.
    notes : sequence of str, optional
        The module's notes, which become this exception's notes.

    Examples
    --------
    A record whose neighbour has no ``row_information`` record:

    >>> import numpy as np
    >>> import crop_row_merge as crm
    >>> x = np.r_[np.linspace(0, 10, 21), np.linspace(9, 20, 23)]
    >>> points = np.column_stack([np.repeat([1.0, 2.0], [21, 23]), np.ones(44), x, np.zeros(44)])
    >>> tables = dict(crm.build_field(points))
    >>> tables["row_information"] = tables["row_information"][:1]
    >>> try:
    ...     crm.merge_field(tables)
    ... except crm.MergeError as error:
    ...     print(error.module_message)
    ...     print(error.__notes__[0])
    called `Option::unwrap()` on a `None` value
    record 0 (row 0 of connected_crop_rows): neighbour slot 0 names row (2, 1), which row_information does not have (its columns 0 and 4, compared exactly)
    """

    def __init__(self, module_message: str, notes: Sequence[str] = ()) -> None:
        super().__init__(f"{notes[0]} ({module_message})" if notes else module_message)
        self.module_message = module_message
        for note in notes:
            self.add_note(note)

    def __reduce__(self) -> tuple[type[MergeError], tuple[str, list[str]]]:
        return type(self), (self.module_message, list(getattr(self, "__notes__", ())))


class FieldWarning(UserWarning):
    """A field that merges, but most likely not as its owner meant.

    A `UserWarning`: a placeholder third point, a key mix-up, a gap in the neighbour slots, a
    junction that lost a stretch, and the other mistakes `check_field` lists. Turn it into an error
    with ``warnings.simplefilter("error", crop_row_merge.FieldWarning)``.

    Examples
    --------
    >>> import warnings
    >>> import numpy as np
    >>> import crop_row_merge as crm
    >>> x = np.r_[np.linspace(0, 10, 21), np.linspace(9, 20, 23)]
    >>> points = np.column_stack([np.repeat([1.0, 2.0], [21, 23]), np.ones(44), x, np.zeros(44)])
    >>> tables = dict(crm.build_field(points))
    >>> tables["row_information"] = tables["row_information"].copy()
    >>> tables["row_information"][:, 9:11] = 0.0, 500.0    # placeholder third points
    >>> with warnings.catch_warnings():
    ...     warnings.simplefilter("error", crm.FieldWarning)
    ...     try:
    ...         crm.merge_field(tables)
    ...     except crm.FieldWarning as warning:
    ...         print(str(warning)[:60])
    2 of 2 records of row_information have a third point (column
    """


class MissingExtraError(ImportError):
    """An optional library is not installed; the message names the extra that brings it.

    An `ImportError`. The commands print its message in one line and exit with 2.

    Examples
    --------
    >>> import crop_row_merge as crm
    >>> issubclass(crm.MissingExtraError, ImportError)
    True
    >>> try:
    ...     import matplotlib
    ... except ImportError:
    ...     pass    # plot_field would raise MissingExtraError, naming the 'plot' extra
    """
