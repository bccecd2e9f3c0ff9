#!/usr/bin/python3
"""A client of the standard gRPC services, as a generic tool would use them, for the e2e tests.

  grpc_standard_client.py watch ADDRESS     prints "status <NAME>" for every health update of ""
  grpc_standard_client.py services ADDRESS  prints "service <name>" for every service reflection lists
  grpc_standard_client.py unary ADDRESS METHOD  calls the unary METHOD with an empty request and
                                                prints "code <NAME>"

The messages are few and tiny, so they are written and read by hand here (no generated code).
"""
import sys

import grpc

HEALTH_STATUS = {0: "UNKNOWN", 1: "SERVING", 2: "NOT_SERVING", 3: "SERVICE_UNKNOWN"}


def varint(data, at):
    value, shift = 0, 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, at


def fields(data):
    """(number, value) of every field: an int for varints, bytes for length-delimited ones."""
    at = 0
    while at < len(data):
        key, at = varint(data, at)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, at = varint(data, at)
        elif wire == 2:
            size, at = varint(data, at)
            value, at = data[at:at + size], at + size
        else:
            raise ValueError("unexpected wire type %d" % wire)
        yield number, value


def watch(channel):
    call = channel.unary_stream("/grpc.health.v1.Health/Watch")
    # HealthCheckRequest{service: ""}: every field at its default, so no bytes at all.
    for answer in call(b"", timeout=60):
        status = dict(fields(answer)).get(1, 0)
        print("status", HEALTH_STATUS.get(status, status), flush=True)


def services(channel):
    call = channel.stream_stream(
        "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo")
    # ServerReflectionRequest{list_services: ""}: field 7 of the oneof, set though empty.
    for answer in call(iter([b"\x3a\x00"]), timeout=10):
        for number, listing in fields(answer):
            if number != 6:  # list_services_response
                continue
            for entry_number, entry in fields(listing):
                if entry_number == 1:  # ServiceResponse
                    name = dict(fields(entry)).get(1, b"")
                    print("service", name.decode(), flush=True)


def unary(channel, method):
    call = channel.unary_unary(method)
    call(b"", timeout=10, metadata=[("x-request-project", "default")])
    print("code OK", flush=True)


def main():
    mode, address = sys.argv[1], sys.argv[2]
    with grpc.insecure_channel(address) as channel:
        try:
            if mode == "unary":
                unary(channel, sys.argv[3])
            else:
                {"watch": watch, "services": services}[mode](channel)
        except grpc.RpcError as error:
            print("ended", error.code().name, flush=True)
            if mode == "unary":
                print("code", error.code().name, flush=True)


if __name__ == "__main__":
    main()
