#!/usr/bin/python3
"""Writes the capture-source fuzzer's seeds beside this script: small captures in every container
and encoding the reader tells apart, whole and broken. Deterministic: run it again after a change
and commit what differs."""

import bz2
import gzip
import io
import lzma
import os
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "benchmarks"))
import benchcli  # noqa: E402  (the command line every program of the project has)

PROG = "fuzzers/capture-source-corpus/make_corpus.py"
EXIT_STATUS = "exit status: 0 written, 2 a usage error or a seed that cannot be written"

LOG = (b"--------- beginning of main\n"
       b"12-22 21:00:00.000  5  5 D VelPerfCtrl: Perf Hint Init\n"
       b"12-22 21:00:00.001  5  6 I Other: caf\xc3\xa9 \xf0\x9f\x8e\xac\n"
       b"12-22 21:00:00.002  5  5 D VelPerfCtrl: Perf Control is enabled\n")
REPORT = (b"========================================================\n"
          b"== dumpstate: 2026-12-22 21:40:00\n"
          b"------ SYSTEM LOG (logcat -v threadtime -v printable -v uid -d *:v) ------\n"
          b"12-22 21:00:00.002  1046  5  5 D VelPerfCtrl: Perf Control is enabled\n"
          b"------ 0.1s was the duration of 'SYSTEM LOG' ------\n")


def zipped(entries, method=zipfile.ZIP_DEFLATED):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=(2026, 12, 22, 21, 40, 0))
            info.compress_type = method
            archive.writestr(info, data)
    return out.getvalue()


def flipped(data, at):
    data = bytearray(data)
    data[at] ^= 0x55
    return bytes(data)


def seeds():
    text_gz = gzip.compress(LOG, mtime=0)
    text_xz = lzma.compress(LOG)
    text_bz2 = bz2.compress(LOG)
    report_zip = zipped([("main_entry.txt", b"bugreport-b.txt\n"), ("bugreport-a.txt", b"decoy\n"),
                         ("bugreport-b.txt", REPORT)])
    yield "text", LOG
    yield "utf8-bom", b"\xef\xbb\xbf" + LOG
    yield "utf16le-bom", b"\xff\xfe" + LOG.decode().encode("utf-16-le")
    yield "utf16le", LOG.decode().encode("utf-16-le")
    yield "utf16be-bom", b"\xfe\xff" + LOG.decode().encode("utf-16-be")
    yield "utf16be-odd-end", LOG.decode().encode("utf-16-be") + b"x"
    yield "utf16le-lone-surrogate", (b"\xff\xfe" + "a\n".encode("utf-16-le") + b"\x00\xd8" +
                                     LOG.decode().encode("utf-16-le"))
    yield "gzip", text_gz
    yield "gzip-two-members", text_gz + gzip.compress(LOG, mtime=0)
    yield "gzip-zero-padded", text_gz + bytes(16)
    yield "gzip-bad-crc", flipped(text_gz, len(text_gz) - 8)
    yield "gzip-bad-length", flipped(text_gz, len(text_gz) - 1)
    yield "gzip-cut", text_gz[:len(text_gz) // 2]
    yield "gzip-utf16", gzip.compress(b"\xff\xfe" + LOG.decode().encode("utf-16-le"), mtime=0)
    yield "xz", text_xz
    yield "xz-two-streams", text_xz + text_xz
    yield "xz-cut", text_xz[:len(text_xz) - 5]
    yield "bzip2", text_bz2
    yield "bzip2-cut", text_bz2[:len(text_bz2) - 5]
    yield "bzip2-bad-block", flipped(text_bz2, 20)
    yield "zip-main-entry-between", report_zip
    yield "zip-stored", zipped([("bugreport-a.txt", REPORT)], zipfile.ZIP_STORED)
    yield "zip-persisted-logs", zipped([("FS/data/misc/logd/logcat", LOG), ("bugreport-a.txt", REPORT),
                                        ("FS/data/misc/logd/logcat.002", LOG[:60]),
                                        ("FS/data/misc/logd/logcat.001", LOG)])
    yield "zip-no-bugreport", zipped([("notes.txt", LOG)])
    yield "zip-empty", zipped([])
    yield "zip-bad-crc", flipped(zipped([("bugreport-a.txt", REPORT)], zipfile.ZIP_STORED), 14)
    yield "zip-cut", report_zip[:len(report_zip) // 2]
    yield "zip-utf16-entry", zipped([("bugreport-a.txt", REPORT.decode().encode("utf-16-le"))])


def main():
    parser = benchcli.Parser(__file__, __doc__, EXIT_STATUS, prog=PROG)
    parser.add_argument("folder", nargs="?", default=HERE, metavar="DIR", help="the folder to write the seeds in")
    folder = parser.parse_args().folder
    if not os.path.isdir(folder):
        try:
            os.mkdir(folder)
        except OSError as error:
            sys.exit(f"{folder}: cannot make the folder: {error.strerror}")
    for name, data in seeds():
        path = os.path.join(folder, name)
        try:
            with open(path, "wb") as out:
                out.write(data)
        except OSError as error:
            sys.exit(f"{path}: cannot write: {error.strerror}")


if __name__ == "__main__":
    sys.exit(benchcli.run(PROG, main))
