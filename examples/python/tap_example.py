#!/usr/bin/python3
"""A minimal brevanto-core client: lists the devices, selects one, starts the
on-device agent, taps an element by its text and prints the reply.

    python3 examples/python/tap_example.py [--address 127.0.0.1:50051]
        [--serial SERIAL] [--package com.example.app] [--text Login]

Needs Debian's python3-grpcio and python3-protobuf, and protoc with the gRPC
Python plugin (protobuf-compiler, protobuf-compiler-grpc): the client stubs
are generated from proto/brevanto.proto into a temporary directory each run.
Exits 0 when the tap succeeded, 1 when the daemon answered with a failure.
"""
import argparse
import importlib
import os
import shutil
import subprocess
import sys
import tempfile

PROTO_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "proto")
# StartAgent may install and start the agent; everything else answers quickly.
CALL_TIMEOUT_S = 120
# The daemon sends replies of up to 64 MiB (a StopNetworkCapture reply with its
# recorded bodies reaches about 62 MiB), but a gRPC client accepts 4 MiB by
# default. A larger reply would fail with RESOURCE_EXHAUSTED after the daemon
# had already handed its entries over, and they would be lost.
MAX_RECEIVE_BYTES = 64 * 1024 * 1024


def generate_stubs(out_dir):
    """Compiles brevanto.proto into brevanto_pb2 and brevanto_pb2_grpc."""
    protoc = shutil.which("protoc")
    plugin = shutil.which("grpc_python_plugin")
    if not protoc or not plugin:
        sys.exit("protoc and grpc_python_plugin are needed (apt-get install protobuf-compiler protobuf-compiler-grpc)")
    subprocess.run(
        [protoc, "-I", PROTO_DIR, "--python_out", out_dir, "--grpc_python_out", out_dir,
         "--plugin=protoc-gen-grpc_python=" + plugin, os.path.join(PROTO_DIR, "brevanto.proto")],
        check=True,
    )
    sys.path.insert(0, out_dir)
    return importlib.import_module("brevanto_pb2"), importlib.import_module("brevanto_pb2_grpc")


def describe(reply):
    return "request_id=%s success=%s error_code=%r error_message=%r screenshot_bytes=%d" % (
        reply.request_id, reply.success, reply.error_code, reply.error_message, len(reply.screenshot))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", default="127.0.0.1:50051", help="the daemon's gRPC address")
    parser.add_argument("--serial", help="device to select (default: the first one listed)")
    parser.add_argument("--package", default="", help="the app under test (Android package or iOS bundle id)")
    parser.add_argument("--xctestrun", default="", help="iOS only: the agent's .xctestrun file")
    parser.add_argument("--text", default="Login", help="the text of the element to tap")
    args = parser.parse_args()

    import grpc  # python3-grpcio

    with tempfile.TemporaryDirectory(prefix="brevanto-stubs-") as stub_dir:
        pb, pb_grpc = generate_stubs(stub_dir)
        with grpc.insecure_channel(
                args.address, options=[("grpc.max_receive_message_length", MAX_RECEIVE_BYTES)]) as channel:
            stub = pb_grpc.BrevantoServiceStub(channel)

            listed = stub.ListDevices(pb.ListDevicesRequest(request_id="example-list"), timeout=CALL_TIMEOUT_S)
            for device in listed.devices:
                print("device: %s (%s, %s, %s)" % (device.serial, device.platform, device.model, device.state))
            if not listed.devices and not args.serial:
                print("no devices connected")
                return 1
            serial = args.serial or listed.devices[0].serial

            selected = stub.SetDevice(pb.SetDeviceRequest(request_id="example-select", serial=serial),
                                      timeout=CALL_TIMEOUT_S)
            print("SetDevice: " + describe(selected))
            if not selected.success:
                return 1

            started = stub.StartAgent(
                pb.StartAgentRequest(request_id="example-start", target_package=args.package,
                                     ios_xctestrun_path=args.xctestrun),
                timeout=CALL_TIMEOUT_S)
            print("StartAgent: " + describe(started))
            if not started.success:
                return 1

            tapped = stub.Tap(pb.TapRequest(request_id="example-tap", selector=pb.Selector(text=args.text),
                                            timeout_ms=5000),
                              timeout=CALL_TIMEOUT_S)
            print("Tap: " + describe(tapped))
            return 0 if tapped.success else 1


if __name__ == "__main__":
    sys.exit(main())
