"""Access control from a web configuration file, as a user meets it at start:
a file that does not read or validate stops the service before it listens,
with exit status 1 and the line at fault."""

import os
import socket

from harness import ServiceTest


class StartRefusalTest(ServiceTest):

    def web_config(self, text):
        path = os.path.join(self.tmp, "web.yml")
        with open(path, "w") as f:
            f.write(text)
        return path

    def assert_refused(self, config, message):
        svc = self.service(config=config)
        svc.start(wait=False)
        self.assertEqual(svc.wait(), 1)
        self.assertIn(message, svc.stderr())
        self.assertNotIn("Listening and serving", svc.stdout())
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", svc.port), timeout=1).close()

    def test_files_that_do_not_validate(self):
        cases = {
            "unknown key": ("tls_server_config:\n  cert_file: a\n  key_fil: b\n",
                            'line 3: unknown key "key_fil" in tls_server_config'),
            "old TLS": ("tls_server_config:\n  cert_file: a\n  key_file: b\n  min_version: TLS11\n",
                        "line 4: TLS versions below 1.2 are not supported"),
            "not bcrypt": ("basic_auth_users:\n  alice: $6$salt$abc\n",
                           'line 2: the hash of user "alice" is not a bcrypt hash'),
            "reserved header": ("http_server_config:\n  headers:\n    content-type: x\n",
                                'line 3: header "content-type" may not be set'),
            "empty": ("", "the file holds no configuration"),
        }
        for name, (text, message) in cases.items():
            with self.subTest(name):
                path = self.web_config(text)
                self.assert_refused(f"web_config_file: {path}\n",
                                    f"web configuration file {path}: {message}")

    def test_files_that_do_not_read(self):
        missing = os.path.join(self.tmp, "none.yml")
        self.assert_refused(f"web_config_file: {missing}\n",
                            f"web configuration: read {missing}: no such file or directory")
        nokey = self.web_config("tls_server_config:\n  cert_file: a.crt\n  key_file: a.key\n")
        self.assert_refused(f"web_config_file: {nokey}\n",
                            f"read {self.tmp}/a.crt: no such file or directory")

    def test_a_value_that_is_no_text(self):
        self.assert_refused("web_config_file: [a, b]\n",
                            "web_config_file cannot be read from the configuration file")
