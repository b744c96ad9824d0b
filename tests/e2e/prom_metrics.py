#!/usr/bin/python3
"""Reads metrics in the Prometheus text format, as a monitoring system would, and
prints each sample as one line "NAME{LABELS} VALUE", sorted.

  prom_metrics.py file PATH         the samples of a file, parsed by
                                    prometheus_client's text-format parser
  prom_metrics.py exporter DIR      the kavro_flow_ samples that node_exporter's
                                    textfile collector serves from DIR, read from
                                    its /metrics on a free local port; the errors
                                    it logged meanwhile (a sample collected twice)
                                    go to standard error

Label values are written as the text format has them: backslash, double quote
and line feed escaped.

Exits 1 with a line on standard error when the text does not parse or the
exporter does not answer.
"""
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

from prometheus_client.parser import text_string_to_metric_families


def escaped(value):
    return value.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")


def samples(text, prefix=""):
    lines = []
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            if not s.name.startswith(prefix):
                continue
            labels = ",".join(f'{k}="{escaped(v)}"' for k, v in sorted(s.labels.items()))
            value = repr(float(s.value)) if s.value != int(s.value) else str(int(s.value))
            lines.append(f"{s.name}{{{labels}}} {value}" if labels else f"{s.name} {value}")
    return sorted(lines)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def from_exporter(directory):
    port = free_port()
    log = tempfile.TemporaryFile(mode="w+")
    exporter = subprocess.Popen(
        ["prometheus-node-exporter", "--collector.disable-defaults", "--collector.textfile",
         f"--collector.textfile.directory={directory}", f"--web.listen-address=127.0.0.1:{port}"],
        stdout=subprocess.DEVNULL, stderr=log)
    try:
        for _ in range(200):
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=2) as r:
                    return r.read().decode()
            except OSError:
                if exporter.poll() is not None:
                    raise SystemExit(f"prom_metrics: node_exporter ended with status {exporter.returncode}")
                time.sleep(0.05)
        raise SystemExit("prom_metrics: node_exporter did not answer")
    finally:
        exporter.terminate()
        exporter.wait()
        log.seek(0)
        for line in log:
            if "level=error" in line:
                sys.stderr.write(line)


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("file", "exporter"):
        raise SystemExit(__doc__)
    if sys.argv[1] == "file":
        with open(sys.argv[2], encoding="utf-8") as f:
            text = f.read()
        print("\n".join(samples(text)))
    else:
        print("\n".join(samples(from_exporter(sys.argv[2]), "kavro_flow_")))


if __name__ == "__main__":
    try:
        main()
    except ValueError as e:
        raise SystemExit(f"prom_metrics: not the Prometheus text format: {e}")
