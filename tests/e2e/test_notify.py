"""Readiness for systemd (Type=notify): READY=1 once the port accepts, STOPPING=1 when
the stop begins, sent as datagrams to $NOTIFY_SOCKET."""

import os
import shutil
import signal
import socket
import subprocess
import unittest

from harness import BINARY, ServiceTest, free_port, wait_until

ENV_LVM = """#!/bin/bash
env > "$QUORVANE_LVM_CALLS.env"
echo "$*" >> "$QUORVANE_LVM_CALLS"
"""


class NotifyListener:
    """Stands in for systemd: a datagram socket bound to a path or an abstract name."""

    def __init__(self, name):
        self.name = name
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("\0" + name[1:] if name.startswith("@") else name)
        self.sock.settimeout(15)

    def receive(self):
        return self.sock.recv(4096).decode()

    def close(self):
        self.sock.close()


class Notify(ServiceTest):
    def listener(self, name):
        listener = NotifyListener(name)
        self.addCleanup(listener.close)
        return listener

    def check_lifecycle(self, socket_name):
        listener = self.listener(socket_name)
        svc = self.service(env={"NOTIFY_SOCKET": socket_name}).start(wait=False)
        self.assertEqual(listener.receive(), "READY=1")
        # Ready means ready: the port accepts at once, without a retry.
        with socket.create_connection(("127.0.0.1", svc.port), timeout=5):
            pass
        status, _, _ = svc.get("/healthz")
        self.assertEqual(status, 200)
        svc.signal(signal.SIGTERM)
        self.assertEqual(listener.receive(), "STOPPING=1")
        self.assertEqual(svc.wait(), 0)
        listener.sock.settimeout(0.2)
        with self.assertRaises(socket.timeout, msg="one READY and one STOPPING only"):
            listener.receive()

    def test_abstract_socket(self):
        self.check_lifecycle(f"@quorvane-e2e-notify-{os.getpid()}-{free_port()}")

    def test_path_socket(self):
        self.check_lifecycle(os.path.join(self.tmp, "notify.sock"))

    def test_children_do_not_inherit_the_socket(self):
        name = f"@quorvane-e2e-notify-env-{os.getpid()}-{free_port()}"
        self.listener(name)
        svc = self.service(env={"NOTIFY_SOCKET": name}, fake_lvm=ENV_LVM).start()
        svc.get("/metrics")
        self.assertTrue(wait_until(lambda: os.path.exists(svc.lvm_calls_path + ".env")))
        with open(svc.lvm_calls_path + ".env") as f:
            self.assertNotIn("NOTIFY_SOCKET=", f.read())

    def test_unreachable_socket_does_not_stop_the_service(self):
        name = os.path.join(self.tmp, "nobody-listens.sock")
        svc = self.service(env={"NOTIFY_SOCKET": name}).start()
        status, _, _ = svc.get("/healthz")
        self.assertEqual(status, 200)
        self.assertTrue(wait_until(lambda: "notifying the service manager" in svc.log()))
        svc.signal(signal.SIGTERM)
        self.assertEqual(svc.wait(), 0)

    @unittest.skipUnless(os.path.isdir("/run/systemd/system") and shutil.which("systemd-run"),
                         "systemd is not the service manager here")
    def test_systemd_run_waits_for_ready(self):
        port = free_port()
        config = os.path.join(self.tmp, "quorvane.yaml")
        with open(config, "w") as f:
            f.write(f"port: {port}\nlog:\n  log_path: {self.tmp}/exporter.log\n")
        unit = f"quorvane-e2e-notify-{os.getpid()}-{port}"
        # Without --no-block systemd-run returns once the unit is started, which
        # for Type=notify means once READY=1 arrived.
        subprocess.run(["systemd-run", "--quiet", f"--unit={unit}", "-p", "Type=notify",
                        BINARY, "--config", config], check=True, timeout=60)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5):
                pass
            state = subprocess.run(["systemctl", "show", "-p", "ActiveState", "--value", unit],
                                   capture_output=True, text=True).stdout.strip()
            self.assertEqual(state, "active")
        finally:
            subprocess.run(["systemctl", "stop", unit], timeout=60)
            subprocess.run(["systemctl", "reset-failed", unit], capture_output=True)


if __name__ == "__main__":
    unittest.main()
