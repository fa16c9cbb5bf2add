#!/usr/bin/env python3
"""Times whole-process runs of the built binary against /bin/true.

Usage: bench/startup.py [path/to/davuriderivo] [runs]

For each case it spawns the program `runs` times (output discarded) and reports the mean wall
time and the mean CPU time (user + system, from the kernel's accounting of each child), and both
as a ratio to /bin/true. Targets: --version within twice /bin/true, `up --help` under 3 ms CPU.
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BINARY = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "davuriderivo")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 300

CASES = [
    ("/bin/true", ["/bin/true"]),
    ("--version", [BINARY, "--version"]),
    ("root help", [BINARY, "--help"]),
    ("usage error", [BINARY, "up", "--bogus"]),
    ("up --help", [BINARY, "up", "--help"]),
]


def measure(argv):
    devnull = os.open(os.devnull, os.O_WRONLY)
    actions = [(os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)]
    wall = cpu = 0.0
    for _ in range(RUNS):
        start = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
        _, _, usage = os.wait4(pid, 0)
        wall += time.perf_counter() - start
        cpu += usage.ru_utime + usage.ru_stime
    os.close(devnull)
    return wall / RUNS, cpu / RUNS


def main():
    if not os.access(BINARY, os.X_OK):
        sys.exit(f"no binary at {BINARY}; build first (cmake --build build)")
    results = {}
    for name, argv in CASES:
        measure(argv[:1] + argv[1:])  # warm the page cache
        results[name] = measure(argv)
    base_wall, base_cpu = results["/bin/true"]
    print(f"{'case':<12} {'wall ms':>8} {'cpu ms':>8} {'wall x':>7} {'cpu x':>7}   ({RUNS} runs each)")
    for name, (wall, cpu) in results.items():
        print(f"{name:<12} {wall * 1e3:8.3f} {cpu * 1e3:8.3f} {wall / base_wall:7.2f} {cpu / max(base_cpu, 1e-9):7.2f}")
    version_ratio = results["--version"][0] / base_wall
    up_help_cpu = results["up --help"][1] * 1e3
    print(f"--version / true (wall): {version_ratio:.2f} (target <= 2.00)")
    print(f"up --help CPU: {up_help_cpu:.3f} ms (target < 3 ms)")


if __name__ == "__main__":
    main()
