#!/usr/bin/python3
"""A small driver for the Zolvex driver management service (docs/drivers.md).

It opens the start and run streams under one identity, keeps the configuration the service sends
on the start stream, answers every command on the run stream with what it received, sends a
heartbeat every few seconds and connects again, with back-off, when the service says it lost
the driver: a stream ended with ABORTED ("the driver connected again on another connection"),
the connection went away (UNAVAILABLE), or a heartbeat answered SERVICE_UNKNOWN.

Stubs: /usr/bin/python3 -m grpc_tools.protoc -I proto --python_out=OUT --grpc_python_out=OUT \
           driver/driver.proto api/api.proto
then run with OUT on PYTHONPATH:
    /usr/bin/python3 docs/examples/sample_driver.py --target 127.0.0.1:9595 --project default \
        --driver-id modbus --service-id 64a0000000000000000000b2
"""

import argparse
import json
import queue
import sys
import threading
import time

import grpc

from driver import driver_pb2 as pb
from driver import driver_pb2_grpc as rpc


def say(*words):
    print(*words, flush=True)


def envelope(code=200, error="", result=None):
    """The result envelope every stream answer carries: {"code", "error", "result"}."""
    return json.dumps({"code": code, "error": error, "result": result}).encode()


class Session:
    """One connection with its streams; ends when the service lets go of the driver."""

    def __init__(self, args):
        self.args = args
        self.channel = grpc.insecure_channel(args.target)
        self.stub = rpc.DriverServiceStub(self.channel)
        # The identity: four metadata entries, each the hex text of the value's UTF-8 bytes.
        self.metadata = [
            ("projectid", args.project.encode().hex()),
            ("driverid", args.driver_id.encode().hex()),
            ("drivername", args.driver_name.encode().hex()),
            ("serviceid", args.service_id.encode().hex()),
        ]
        self.lost = threading.Event()
        self.reason = ""
        self.config = None
        self.outgoing = {"start": queue.Queue(), "run": queue.Queue()}

    def lose(self, reason):
        if not self.lost.is_set():
            self.reason = reason
            self.lost.set()

    def results(self, name):
        """What this driver writes on a stream: its answers, as they are queued."""
        while True:
            item = self.outgoing[name].get()
            if item is None:
                return
            yield item

    def on_start(self, request):
        # The instance's configuration: the instance record, its group's "device" and "tables".
        self.config = json.loads(request.config)
        tables = self.config.get("tables", [])
        devices = sum(len(t.get("devices") or []) for t in tables)
        say(f"start: configuration of {self.config.get('id')}: {len(tables)} table(s), "
            f"{devices} device(s)")
        self.outgoing["start"].put(pb.StartResult(request=request.request, message=envelope()))

    def on_run(self, request):
        command = json.loads(request.command)
        say(f"run: table={request.tableId} device={request.id} serial={request.serialNo} "
            f"command={json.dumps(command, ensure_ascii=False, sort_keys=True)}")
        # A real driver writes to the device here; this one answers with what it was asked.
        result = {"name": command.get("name"), "params": command.get("params"), "by": "python"}
        self.outgoing["run"].put(pb.RunResult(request=request.request, message=envelope(result=result)))

    def read(self, name, call, handle):
        try:
            for request in call:
                handle(request)
            self.lose(f"{name} stream ended")
        except grpc.RpcError as error:
            # ABORTED: another connection announced this identity and took the driver's place.
            self.lose(f"{name} stream ended: {error.code().name} {error.details()}")

    def heartbeats(self):
        opened = time.monotonic()
        while not self.lost.wait(self.args.heartbeat):
            request = pb.HealthCheckRequest(service=self.args.service_id,
                                            projectId=self.args.project,
                                            driverId=self.args.driver_id)
            try:
                answer = self.stub.HealthCheck(request, timeout=5)
            except grpc.RpcError as error:
                self.lose(f"heartbeat failed: {error.code().name}")
                return
            for item in answer.errors:
                say(f"heartbeat: error {pb.Error.ErrorCode.Name(item.code)}: {item.message}")
            # Right after connecting the streams may not be registered yet.
            if (answer.status == pb.HealthCheckResponse.SERVICE_UNKNOWN
                    and time.monotonic() - opened > 1):
                self.lose("heartbeat SERVICE_UNKNOWN")
                return

    def run(self):
        calls = {
            "start": self.stub.StartStream(self.results("start"), metadata=self.metadata),
            "run": self.stub.RunStream(self.results("run"), metadata=self.metadata),
        }
        handlers = {"start": self.on_start, "run": self.on_run}
        threads = [threading.Thread(target=self.read, args=(name, calls[name], handlers[name]),
                                    daemon=True) for name in calls]
        threads.append(threading.Thread(target=self.heartbeats, daemon=True))
        for thread in threads:
            thread.start()
        say(f"connected as {self.args.service_id}")
        self.lost.wait()
        for q in self.outgoing.values():
            q.put(None)
        for call in calls.values():
            call.cancel()
        self.channel.close()
        return self.reason


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--target", default="127.0.0.1:9595")
    parser.add_argument("--project", default="default")
    parser.add_argument("--driver-id", default="modbus")
    parser.add_argument("--driver-name", default="Python driver")
    parser.add_argument("--service-id", required=True, help="the driver instance id")
    parser.add_argument("--heartbeat", type=float, default=5, help="seconds between heartbeats")
    parser.add_argument("--backoff", type=float, default=1, help="first wait before reconnecting")
    parser.add_argument("--backoff-max", type=float, default=30)
    args = parser.parse_args()

    wait = 0
    while True:
        began = time.monotonic()
        reason = Session(args).run()
        # A connection that lasted starts the back-off over; a lost one in a row doubles it.
        wait = args.backoff if time.monotonic() - began > 30 or wait == 0 else min(
            wait * 2, args.backoff_max)
        say(f"lost: {reason}; reconnecting in {wait:.1f} s")
        time.sleep(wait)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
