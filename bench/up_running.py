#!/usr/bin/env python3
"""Times `up` on an already running development container against the engine calls it makes.

Usage: bench/up_running.py [path/to/davuriderivo] [runs]

Needs the test bed (scripts/testbed: a running engine and its busybox image). It brings a small
image-based workspace up once, records the engine calls a second `up` makes (through a wrapper
that logs each argument vector and then runs the real client), then times `runs` whole-process
`up` runs against `runs` replays of exactly those engine calls made directly with the client.
The difference is the program's own share; the target is under 5% of the total.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BINARY = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "davuriderivo")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 20
DOCKER = os.environ.get("DAVURIDERIVO_TESTBED_DOCKER", "/usr/bin/docker")
IMAGE = os.environ.get("DAVURIDERIVO_TESTBED_BUSYBOX_IMAGE", "davuriderivo-testbed/busybox:1")

WRAPPER = """#!/usr/bin/env python3
import json, os, sys
with open(os.environ["BENCH_ENGINE_LOG"], "a") as log:
    log.write(json.dumps(sys.argv[1:]) + "\\n")
os.execv(os.environ["BENCH_REAL_ENGINE"], [os.environ["BENCH_REAL_ENGINE"]] + sys.argv[1:])
"""


def up(workspace, docker, env=None):
    result = subprocess.run([BINARY, "up", "--docker-path", docker, "--workspace-folder", workspace],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True, check=False)
    if result.returncode != 0:
        sys.exit(f"up failed: {result.stderr}")
    return json.loads(result.stdout)


def timed_pair(first, second):
    """Mean wall time of each action, run alternately so machine load hits both alike."""
    totals = [0.0, 0.0]
    for _ in range(RUNS):
        for index, action in enumerate((first, second)):
            start = time.perf_counter()
            action()
            totals[index] += time.perf_counter() - start
    return totals[0] / RUNS, totals[1] / RUNS


def main():
    scratch = tempfile.mkdtemp(prefix="davuriderivo-bench-")
    workspace = os.path.join(scratch, "ws")
    os.mkdir(workspace)
    with open(os.path.join(workspace, ".davuriderivo.json"), "w") as config:
        json.dump({"image": IMAGE, "postAttachCommand": "true"}, config)
    container = None
    try:
        container = up(workspace, DOCKER)["containerId"]

        wrapper = os.path.join(scratch, "engine")
        with open(wrapper, "w") as f:
            f.write(WRAPPER)
        os.chmod(wrapper, 0o700)
        log = os.path.join(scratch, "calls.jsonl")
        env = dict(os.environ, BENCH_ENGINE_LOG=log, BENCH_REAL_ENGINE=DOCKER)
        up(workspace, wrapper, env)
        with open(log) as f:
            calls = [json.loads(line) for line in f]

        print(f"engine calls of one `up` on a running container ({len(calls)}):")
        for call in calls:
            print("  docker " + " ".join(json.dumps(word) if " " in word or "\n" in word else word for word in call))

        def replay():
            for call in calls:
                subprocess.run([DOCKER] + call, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)

        whole, engine = timed_pair(lambda: up(workspace, DOCKER), replay)
        own = whole - engine
        print(f"up, whole process:   {whole * 1000:8.1f} ms")
        print(f"engine calls alone:  {engine * 1000:8.1f} ms")
        print(f"program's own share: {own * 1000:8.1f} ms ({100 * own / whole:.1f}% of the total; target < 5%)")
    finally:
        if container:
            subprocess.run([DOCKER, "rm", "-f", container], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
