"""An S3 server for the tests: moto's, on 127.0.0.1 in this process, with its access checks on, so
that credentials it does not know are refused (403) as S3 refuses them. The environment points
every client at it as an AWS client reads it (AWS_ENDPOINT_URL, the keys, the region), so that the
command, Dask's workers and child interpreters started from here find it; a plain boto3 client
reads back what the package wrote."""

from __future__ import annotations

import contextlib
import functools
import io
import logging
import os
import socket
from collections.abc import Iterator
from dataclasses import dataclass

import numpy as np
import pyarrow.csv
import pyarrow.parquet

BUCKET = "crops"
REGION = "us-east-1"
# Allowed everything: the user whose keys the tests run with.
EVERYTHING = '{"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]}'


@dataclass(frozen=True)
class Store:
    endpoint: str
    environment: dict[str, str]
    client: object  # boto3's S3 client, not the package's

    def url(self, key: str) -> str:
        return f"s3://{BUCKET}/{key}"

    def keys(self, prefix: str = "") -> dict[str, int]:
        """Every object under `prefix`, with its size."""
        pages = self.client.get_paginator("list_objects_v2").paginate(Bucket=BUCKET, Prefix=prefix)
        return {item["Key"]: item["Size"] for page in pages for item in page.get("Contents", [])}

    def get(self, key: str) -> bytes:
        return self.client.get_object(Bucket=BUCKET, Key=key)["Body"].read()

    def put(self, key: str, data: bytes) -> None:
        self.client.put_object(Bucket=BUCKET, Key=key, Body=data)

    def upload(self, folder, prefix: str) -> None:
        """Every file under a local folder, as objects under `prefix`."""
        for path in sorted(folder.rglob("*")):
            if path.is_file():
                self.put(f"{prefix}/{path.relative_to(folder).as_posix()}", path.read_bytes())

    def unfinished_uploads(self, prefix: str = "") -> list[str]:
        found = self.client.list_multipart_uploads(Bucket=BUCKET, Prefix=prefix)
        return [upload["Key"] for upload in found.get("Uploads", [])]


@contextlib.contextmanager
def s3_server() -> Iterator[Store]:
    """The server, a bucket, and a user allowed everything whose keys the environment holds while
    the block runs; what the environment held before comes back after it."""
    import boto3
    import moto.settings
    from moto.server import ThreadedMotoServer

    logging.getLogger("werkzeug").setLevel(logging.ERROR)  # a line per request otherwise
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    host, port = server.get_host_and_port()
    endpoint = f"http://{host}:{port}"
    setup = {"endpoint_url": endpoint, "region_name": REGION, "aws_access_key_id": "setup",
             "aws_secret_access_key": "setup"}
    iam = boto3.client("iam", **setup)
    iam.create_user(UserName="tester")
    iam.put_user_policy(UserName="tester", PolicyName="everything", PolicyDocument=EVERYTHING)
    key = iam.create_access_key(UserName="tester")["AccessKey"]
    environment = {
        "AWS_ENDPOINT_URL": endpoint, "AWS_ACCESS_KEY_ID": key["AccessKeyId"],
        "AWS_SECRET_ACCESS_KEY": key["SecretAccessKey"], "AWS_DEFAULT_REGION": REGION,
    }
    earlier = {name: os.environ.get(name) for name in environment}
    checks = moto.settings.INITIAL_NO_AUTH_ACTION_COUNT
    moto.settings.INITIAL_NO_AUTH_ACTION_COUNT = 0  # every request's credentials checked from now on
    os.environ.update(environment)
    try:
        client = boto3.client("s3", endpoint_url=endpoint, region_name=REGION,
                              aws_access_key_id=key["AccessKeyId"], aws_secret_access_key=key["SecretAccessKey"])
        client.create_bucket(Bucket=BUCKET)
        yield Store(endpoint, environment, client)
    finally:
        for name, value in earlier.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        moto.settings.INITIAL_NO_AUTH_ACTION_COUNT = checks
        server.stop()


def put_field(key: str) -> None:
    """A small field as an .npz object at `key` of the bucket, put by a plain client."""
    import boto3

    from support import junction_field

    data = io.BytesIO()
    np.savez(data, **junction_field())
    boto3.client("s3").put_object(Bucket=BUCKET, Key=key, Body=data.getvalue())


@functools.cache
def silent_endpoint() -> str:
    """An endpoint that takes connections and never answers: a socket that listens and is never
    read, kept open for the session."""
    listener = socket.create_server(("127.0.0.1", 0))
    silent_endpoint.listener = listener  # type: ignore[attr-defined]  # held, so that it stays open
    return f"http://127.0.0.1:{listener.getsockname()[1]}"


def closed_endpoint() -> str:
    """An endpoint where nothing listens."""
    with socket.create_server(("127.0.0.1", 0)) as listener:
        return f"http://127.0.0.1:{listener.getsockname()[1]}"


def output_from_bytes(name: str, data: bytes) -> np.ndarray:
    """Merged points read back from an object's bytes, as read_output reads a file."""
    if name.endswith(".npz"):
        with np.load(io.BytesIO(data)) as stored:
            return stored["merged_points"]
    reader = pyarrow.parquet.read_table if name.endswith(".parquet") else pyarrow.csv.read_csv
    table = reader(pyarrow.BufferReader(data))
    return np.column_stack([column.to_numpy(zero_copy_only=False).astype(np.float64) for column in table.columns])
