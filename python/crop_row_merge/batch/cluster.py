"""The Dask cluster a batch runs on: the client it is given, the scheduler it is pointed at, or a
local cluster of its own (one worker process per core by default, one task at a time each, quiet
on the terminal they share with the batch, and out of reach of the Ctrl-C that the user means for
the batch); and Dask kept quiet meanwhile."""

from __future__ import annotations

import contextlib
import importlib.util
import logging
import os
import signal
import threading
import warnings
from collections.abc import Callable, Iterator
from typing import Any

import dask
from dask.system import CPU_COUNT
from distributed import Client, LocalCluster, WorkerPlugin

from .._errors import FieldError

# How long a batch waits for a scheduler it is pointed at, and how often it asks.
SCHEDULER_TIMEOUT = "10s"
HANDSHAKE_ATTEMPTS = 3
# The loggers of Dask and of what it runs on, and a level above all their messages.
DASK_LOGGERS = ("distributed", "tornado", "asyncio")
SILENT = logging.CRITICAL + 1

# Measured on a batch of fields of 100,000 points, each task some 20 ms: Dask's statistical
# profiler samples every task's stack; workers told to give freed memory back to the system at
# once (MALLOC_TRIM_THRESHOLD_) pay page faults for every array of every field anew; and with
# tasks queued on the scheduler, each worker waits a round trip between two fields.
WORKER_SETTINGS = {
    "distributed.worker.profile.enabled": False,
    "distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": None,
    "distributed.scheduler.worker-saturation": float("inf"),
}


class QuietStandardError(WorkerPlugin):
    """Sends a worker's standard error to /dev/null. The workers inherit the batch's terminal,
    where the module's progress bars and failure reports from many fields at once would run
    through the batch's own bar; the summary holds every field's message instead. Workers that
    Dask starts again after one died come here too."""

    name = "crop-row-merge-quiet-stderr"

    def setup(self, worker: Any) -> None:
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 2)
        os.close(null)


@contextlib.contextmanager
def batch_client(
    client: Client | None = None,
    *,
    scheduler: str | None = None,
    workers: int | None = None,
    dashboard_address: str | None = None,
    on_dashboard: Callable[[str], None] | None = None,
) -> Iterator[Client]:
    """The client a batch runs on: `client` as it is, one of the scheduler at `scheduler`, or one
    of a local cluster of `workers` processes that stops when the block ends; `on_dashboard` is
    told where the local cluster serves Dask's dashboard, when it serves one. Dask is kept quiet
    until the client is closed: a scheduler that goes away makes its client log errors at once
    and again when it closes."""
    with dask_kept_quiet():
        if client is not None:
            yield client
        elif scheduler is not None:
            with scheduler_client(scheduler) as connected:
                yield connected
        else:
            with local_client(workers, dashboard_address) as local:
                # Dask serves its dashboard where bokeh is installed.
                if on_dashboard is not None and importlib.util.find_spec("bokeh") is not None:
                    on_dashboard(local.dashboard_link)
                yield local


@contextlib.contextmanager
def scheduler_client(address: str) -> Iterator[Client]:
    """A client of the scheduler at `address`; anything that keeps it from connecting (nothing
    there, something there that is no Dask scheduler, a timeout) is a FieldError naming it."""
    for attempt in range(1, HANDSHAKE_ATTEMPTS + 1):
        try:
            client = Client(address, timeout=SCHEDULER_TIMEOUT)
            break
        except Exception as error:  # Dask raises what its transport and its protocol raise
            # A busy scheduler, registering several clients at once, now and then answers a new
            # one's handshake out of turn, which Dask's client asserts against: ask again.
            if isinstance(error, AssertionError) and attempt < HANDSHAKE_ATTEMPTS:
                continue
            raise FieldError(f"cannot reach a Dask scheduler at {address}: {type(error).__name__}: {error}") from None
    with client:
        yield client


@contextlib.contextmanager
def dask_kept_quiet() -> Iterator[None]:
    """Dask's own warnings and log lines (a slow scratch folder, a restarted worker, a scheduler
    gone) stay off the user's terminal while a batch runs; the summary tells of every field.
    Dask sets the levels of some of its loggers (distributed.client's, tornado's) itself, so each
    of them is silenced, not only the top ones."""
    loggers = [
        logging.getLogger(name)
        for name in sorted(logging.root.manager.loggerDict)
        if name.partition(".")[0] in DASK_LOGGERS
    ]
    levels = [logger.level for logger in loggers]
    for logger in loggers:
        logger.setLevel(SILENT)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            yield
    finally:
        for logger, level in zip(loggers, levels):
            logger.setLevel(level)


@contextlib.contextmanager
def local_client(workers: int | None, dashboard_address: str | None = None) -> Iterator[Client]:
    """A client of a new local cluster, which stops when the block ends. Its dashboard is served
    at `dashboard_address`, by default on any free port (the usual one may belong to a cluster
    already running here)."""
    with starting_quietly() as interrupted, dask.config.set(WORKER_SETTINGS):
        cluster = LocalCluster(
            n_workers=workers or CPU_COUNT,
            threads_per_worker=1,
            processes=True,
            dashboard_address=dashboard_address or ":0",
            # A restarted worker is Dask's business; the summary tells of every field.
            silence_logs=logging.CRITICAL,
        )
    with cluster, Client(cluster) as client:
        if interrupted:
            raise KeyboardInterrupt
        client.register_plugin(QuietStandardError())
        yield client


@contextlib.contextmanager
def starting_quietly() -> Iterator[list[bool]]:
    """While the cluster starts: SIGINT is blocked on this thread, so that the threads that start
    here, and the worker processes that they start, inherit it blocked and never see the Ctrl-C
    of the terminal they share (they would print their own tracebacks, half started); a Ctrl-C
    meanwhile is held, and the list yielded is not empty afterwards: the caller raises it once
    the cluster stands, where closing the cluster stops its workers. Standard error is /dev/null
    meanwhile, so that what the workers print while they start (a slow scratch folder, say)
    stays off the terminal too."""
    held = []
    main = threading.current_thread() is threading.main_thread()
    previous = signal.signal(signal.SIGINT, lambda *_: held.append(True)) if main else None
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    saved = os.dup(2)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 2)
    os.close(null)
    try:
        yield held
    finally:
        os.dup2(saved, 2)
        os.close(saved)
        # Both calls run the handler of a Ctrl-C that waited before they return.
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
        if main:
            signal.signal(signal.SIGINT, previous)
