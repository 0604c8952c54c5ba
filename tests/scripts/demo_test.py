"""scripts/demo.sh leaves nothing running, however it ends.

Runs the demo on the default scene with a run directory and ports of its own, ends the
script in each way, and looks for any process that still carries that run directory.

    demo_test.py BUILD_DIR
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO = os.path.join(HERE, "..", "..", "scripts", "demo.sh")
BUILD = None


def free_port():
    with socket.socket(socket.AF_INET6) as s:
        s.bind(("::", 0))
        return s.getsockname()[1]


def port_is_free(port):
    with socket.socket(socket.AF_INET6) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("::", port))
            return True
        except OSError:
            return False


def processes_carrying(marker):
    """Live processes whose environment holds `marker` (zombies hold no environment)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if marker.encode() in f.read():
                    found.append(int(entry))
        except OSError:
            pass
    return found


def programs_carrying(marker):
    names = []
    for pid in processes_carrying(marker):
        try:
            names.append(os.path.basename(os.readlink(f"/proc/{pid}/exe")))
        except OSError:
            pass
    return sorted(n for n in names if n.startswith("pellucor_"))


SANITIZER_MARKS = ("AddressSanitizer", "LeakSanitizer", "ThreadSanitizer",
                   "UndefinedBehaviorSanitizer", ": runtime error: ")


def sanitizer_report(text):
    """The text from the line of the first sanitizer report on; empty when there is none."""
    found = [at for at in (text.find(mark) for mark in SANITIZER_MARKS) if at >= 0]
    if not found:
        return ""
    return text[text.rfind("\n", 0, min(found)) + 1:]


def wait_until(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


class DemoStopsItsPrograms(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pellucor_demo_test_")
        self.run_dir = os.path.join(self.dir, "run")
        self.marker = "PELLUCOR_DEMO_RUN_DIR=" + self.run_dir
        self.http_port = free_port()
        self.ws_port = free_port()
        env = dict(os.environ, PELLUCOR_DEMO_RUN_DIR=self.run_dir,
                   PELLUCOR_DEMO_HTTP_PORT=str(self.http_port),
                   PELLUCOR_DEMO_WS_PORT=str(self.ws_port))
        self.env = env

    def tearDown(self):
        self.kill_leftovers()
        shutil.rmtree(self.dir, ignore_errors=True)

    def kill_leftovers(self):
        # A failed case must not leave the programs behind for the next one either.
        for pid in processes_carrying(self.marker):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    def start(self, stdout):
        return subprocess.Popen(["bash", DEMO, BUILD], env=self.env, stdout=stdout,
                                stderr=subprocess.DEVNULL, start_new_session=True)

    def assert_all_stopped(self, demo):
        self.assertIsNotNone(demo.wait(timeout=30))
        self.assertTrue(wait_until(lambda: not processes_carrying(self.marker), 15),
                        "still running: %s" % processes_carrying(self.marker))
        self.assertTrue(port_is_free(self.http_port))
        self.assertTrue(port_is_free(self.ws_port))
        self.assert_no_sanitizer_report()

    def assert_no_sanitizer_report(self):
        # The programs' errors go to the run's logs: a fault that a sanitizer build found
        # would pass unseen there, since a stop by signal leaves no telling exit status.
        logs = os.path.join(self.run_dir, "logs")
        for name in ("screening.out", "thermal_source.out"):
            try:
                with open(os.path.join(logs, name), errors="replace") as f:
                    text = f.read()
            except OSError:
                continue
            report = sanitizer_report(text)
            self.assertEqual(report, "", "%s holds a sanitizer report:\n%s" % (name, report))

    def test_signals_to_the_script_stop_both_programs(self):
        for sig in (signal.SIGHUP, signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                demo = self.start(subprocess.DEVNULL)
                # Up once the program's HTTP port answers; the thermal source starts first.
                up = wait_until(lambda: not port_is_free(self.http_port), 60)
                self.assertTrue(up, "the screening program never listened")
                self.assertEqual(programs_carrying(self.marker),
                                 ["pellucor_screening", "pellucor_thermal_source"])
                try:
                    os.kill(demo.pid, sig)
                    self.assert_all_stopped(demo)
                finally:
                    self.kill_leftovers()

    def test_a_failing_script_stops_both_programs(self):
        # The terminal is gone before the script prints where to connect: that write fails
        # and the script ends, after both programs were started.
        read_end, write_end = os.pipe()
        os.close(read_end)
        demo = self.start(write_end)
        os.close(write_end)
        self.assert_all_stopped(demo)
        self.assertNotEqual(demo.returncode, 0)
        logs = os.path.join(self.run_dir, "logs")
        self.assertTrue(os.path.exists(os.path.join(logs, "screening.out")))
        self.assertTrue(os.path.exists(os.path.join(logs, "thermal_source.out")))


if __name__ == "__main__":
    BUILD = sys.argv.pop(1)
    unittest.main()
