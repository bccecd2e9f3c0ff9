"""The connecting side of the reconnect storm (bench/reload/storm.sh).

Starts one driver-sim per group (N/G processes each, start streams only) all at once, stamps every
start request they print with its arrival time, waits until every process holds a configuration and
none has arrived for a while, then reports the times, the start requests sent and whether each
group's final distribution is whole."""

import argparse
import json
import os
import subprocess
import threading
import time


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--target", required=True)
    parser.add_argument("--n", type=int, required=True)
    parser.add_argument("--groups", type=int, required=True)
    parser.add_argument("--tables", type=int, required=True)
    parser.add_argument("--service-pid", type=int, required=True)
    parser.add_argument("--sim-pid", type=int, required=True)
    parser.add_argument("--quiet-seconds", type=float, default=3.0)
    parser.add_argument("--limit-seconds", type=float, default=300.0)
    args = parser.parse_args()
    per = args.n // args.groups

    lock = threading.Lock()
    # service id -> [(seconds since the start, configuration)]
    received = {f"storm{g}-{i}": [] for g in range(args.groups) for i in range(1, per + 1)}
    last_arrival = [0.0]

    def read(proc):
        for line in proc.stdout:
            parts = line.split(" ", 3)
            if len(parts) < 4 or parts[1] != "start" or "payload=" not in line:
                continue
            now = time.monotonic() - started
            payload = line.split("payload=", 1)[1]
            try:
                config = json.loads(payload)
            except ValueError:
                config = None
            with lock:
                if parts[0] in received:
                    received[parts[0]].append((now, config))
                last_arrival[0] = now

    service_cpu0 = cpu_seconds(args.service_pid)
    sim_cpu0 = cpu_seconds(args.sim_pid)
    peak_rss = rss_mib(args.service_pid)
    procs = []
    started = time.monotonic()
    for g in range(args.groups):
        proc = subprocess.Popen(
            [f"{args.build_dir}/bin/driver-sim", "--target", args.target, "--driver-id", "modbus",
             "--service-id", f"storm{g}", "--count", str(per), "--streams", "start",
             "--heartbeat", "0", "--full-payload"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        procs.append(proc)
        threading.Thread(target=read, args=(proc,), daemon=True).start()

    try:
        while True:
            time.sleep(0.2)
            peak_rss = max(peak_rss, rss_mib(args.service_pid))
            now = time.monotonic() - started
            with lock:
                everyone = all(received.values())
                quiet = now - last_arrival[0] >= args.quiet_seconds
            if (everyone and quiet) or now > args.limit_seconds:
                break
        service_cpu = cpu_seconds(args.service_pid) - service_cpu0
        sim_cpu = cpu_seconds(args.sim_pid) - sim_cpu0
        # Taken before the processes stop: their streams closing start reloads of their own.
        with lock:
            got = {sid: list(items) for sid, items in received.items()}
    finally:
        for proc in procs:
            proc.terminate()
        for proc in procs:
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()

    holding = [items for items in got.values() if items]
    counts = sorted(len(items) for items in got.values())
    first_all = max(items[0][0] for items in holding) if holding else float("nan")
    last_all = max(items[-1][0] for items in holding) if holding else float("nan")
    total = sum(counts)

    whole = 0
    problems = []
    for g in range(args.groups):
        expected = {f"storm{g}-t{t}" for t in range(args.tables)}
        seen = []
        for i in range(1, per + 1):
            items = got[f"storm{g}-{i}"]
            if not items or not isinstance(items[-1][1], dict):
                continue
            seen += [t.get("id") for t in items[-1][1].get("tables", []) if isinstance(t, dict)]
        missing = expected - set(seen)
        doubled = len(seen) - len(set(seen))
        if not missing and doubled == 0 and set(seen) == expected:
            whole += 1
        elif len(problems) < 5:
            problems.append(f"storm{g}: {len(missing)} tables in no last configuration, "
                            f"{doubled} in two or more")

    print(f"{args.n} processes in {args.groups} groups of {per}, {args.tables} tables a group")
    print(f"holding a configuration: {len(holding)} of {args.n}")
    print(f"every process configured after {first_all:.2f}s; last configuration after "
          f"{last_all:.2f}s")
    print(f"start requests: {total} ({total / max(args.n, 1):.1f} a process; "
          f"median {counts[len(counts) // 2]}, most {counts[-1]})")
    print(f"groups whose last configurations are whole: {whole} of {args.groups}")
    for problem in problems:
        print(f"  {problem}")
    print(f"CPU during the storm: service {service_cpu:.2f}s, platform-sim {sim_cpu:.2f}s; "
          f"service peak RSS {peak_rss:.0f} MiB")


if __name__ == "__main__":
    main()
