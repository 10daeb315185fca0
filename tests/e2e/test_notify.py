"""Readiness for systemd (Type=notify): READY=1 once the port accepts, STOPPING=1 when
the stop begins, sent as datagrams to $NOTIFY_SOCKET."""

import os
import shutil
import signal
import socket
import shlex
import subprocess
import textwrap
import unittest

from harness import BINARY, ServiceTest, free_port, wait_until

USER_MANAGER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "user_manager.sh")


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""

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

    def test_systemd_run_waits_for_ready(self):
        for program in ("systemd-run", "systemctl", "unshare"):
            if shutil.which(program) is None:
                self.skipTest(f"{program} is not installed")
        port = free_port()
        config = os.path.join(self.tmp, "quorvane.yaml")
        with open(config, "w") as f:
            f.write(f"port: {port}\nlog:\n  log_path: {self.tmp}/exporter.log\n")
        unit = f"quorvane-e2e-notify-{os.getpid()}-{port}"
        # Without --no-block systemd-run returns once the unit is started, which
        # for Type=notify means once READY=1 arrived: the port must accept at
        # once. The unit is stopped by the same script, whatever happened.
        script = textwrap.dedent(f"""\
            set -u
            systemctl $scope stop {unit} >/dev/null 2>&1
            systemd-run $scope --quiet --unit={unit} -p Type=notify \\
                {shlex.quote(BINARY)} --config {shlex.quote(config)} || exit 10
            trap 'systemctl $scope stop {unit}; systemctl $scope reset-failed {unit} 2>/dev/null' EXIT
            exec 3<>/dev/tcp/127.0.0.1/{port} || exit 11
            exec 3>&-
            systemctl $scope show -p ActiveState --value {unit}
            """)
        if os.path.isdir("/run/systemd/system"):
            # systemd is the service manager here: its system instance.
            command = ["env", "scope=", "bash", "-c", script]
        else:
            # A machine (or container) whose PID 1 is not systemd: a real
            # systemd of the test's own, as a user manager.
            command = ["unshare", "-m", "--propagation", "private", "bash", USER_MANAGER,
                       "env", "scope=--user", "bash", "-c", script]
        done = subprocess.run(command, capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.strip(), "active", done.stderr)
        # The stop went through SIGTERM: the service wrote its stop to the log.
        self.assertTrue(wait_until(lambda: "Server gracefully stopped" in read(os.path.join(self.tmp, "exporter.log"))),
                        read(os.path.join(self.tmp, "exporter.log")))


if __name__ == "__main__":
    unittest.main()
