# A private Mosquitto broker on a free loopback port for the MQTT tests and
# benchmark: started, killed and restarted on the same port, always stopped.
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

MOSQUITTO = shutil.which("mosquitto") or ("/usr/sbin/mosquitto" if os.path.exists("/usr/sbin/mosquitto") else None)
START_SECONDS = 10.0


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Mosquitto:
    """One broker process listening on 127.0.0.1 only: anonymous access, or
    only the `users` given as {name: password}."""

    def __init__(self, extra_config="", users=None, tls=False):
        if MOSQUITTO is None:
            raise RuntimeError("mosquitto is not installed (make deps installs it)")
        self.folder = tempfile.mkdtemp(prefix="nelvar-mosquitto-")
        self.port = free_port()
        self.config = os.path.join(self.folder, "mosquitto.conf")
        # Started as root, the broker reads its files as the user mosquitto.
        os.chmod(self.folder, 0o755)
        access = "allow_anonymous true\n"
        if tls:
            self.cafile = self._certificates()
            folder = self.folder
            access += f"cafile {self.cafile}\ncertfile {folder}/server.crt\nkeyfile {folder}/server.key\n"
        if users:
            passwords = os.path.join(self.folder, "passwords")
            for user, password in users.items():
                create = ["-c"] if not os.path.exists(passwords) else []
                subprocess.run(["mosquitto_passwd", *create, "-b", passwords, user, password], check=True,
                               capture_output=True)
            os.chmod(passwords, 0o644)
            access = access.replace("allow_anonymous true", "allow_anonymous false") + f"password_file {passwords}\n"
        with open(self.config, "w") as out:
            out.write(f"listener {self.port} 127.0.0.1\n{access}{extra_config}")
        self.process = None
        self.start()

    def _certificates(self):
        """A certificate authority and a server certificate for 127.0.0.1,
        made with openssl; returns the authority's file."""
        def run(*args):
            subprocess.run(["openssl", *args], cwd=self.folder, check=True, capture_output=True)

        curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        run("req", "-x509", *curve, "-keyout", "ca.key", "-out", "ca.crt", "-subj", "/CN=nelvar test CA", "-days", "1")
        run("req", *curve, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
        with open(os.path.join(self.folder, "san.cnf"), "w") as out:
            out.write("subjectAltName=IP:127.0.0.1\n")
        run("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.crt", "-days", "1", "-extfile", "san.cnf")
        for name in ("ca.crt", "server.crt", "server.key"):
            os.chmod(os.path.join(self.folder, name), 0o644)
        return os.path.join(self.folder, "ca.crt")

    def start(self):
        self.process = subprocess.Popen([MOSQUITTO, "-c", self.config], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + START_SECONDS
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError(f"mosquitto did not start on port {self.port}") from None
                time.sleep(0.02)

    def kill(self):
        """Ends the broker at once, as a crash would (no goodbye to the clients)."""
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(START_SECONDS)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(START_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)
