"""What the trace tests share: the Python classes of a Perfetto schema, which protoc writes into a
folder of the test module's own."""

import os
import subprocess
import sys


def schema_module(proto, folder):
    """The generated module of the schema at proto, written by protoc into folder."""
    subprocess.run(["protoc", "-I", os.path.dirname(proto), "--python_out", folder, proto], check=True)
    sys.path.insert(0, folder)
    import perfetto_trace_pb2  # noqa: E402  (generated just above)

    return perfetto_trace_pb2
