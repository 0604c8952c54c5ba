"""scripts/demo.sh: it leaves nothing running, however it ends, and its refusals change nothing.

Runs the demo on the default scene with a run directory and ports of its own, ends the
script in each way, and looks for any process that still carries that run directory; starts a
second demo on a run folder in use and on a chosen port that is taken. A tree built for another
processor runs through its emulator, as the README's demo command does there.

    demo_test.py BUILD_DIR [EMULATOR_WORDS [SLOWDOWN]]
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
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO = os.path.join(HERE, "..", "..", "scripts", "demo.sh")
BUILD = None
EMULATOR = ""  # blank-separated words, empty natively
SLOWDOWN = 1   # how many times longer the programs take than natively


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


def program_of(pid):
    """The tree's program a process runs: the first word of its command line named
    pellucor_..., which is the program itself natively and the emulator's argument under
    emulation (where /proc/PID/exe names the emulator)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            words = f.read().split(b"\0")
    except OSError:
        return None
    for word in words:
        name = os.path.basename(word.decode(errors="replace"))
        if name.startswith("pellucor_"):
            return name
    return None


def programs_carrying(marker):
    names = (program_of(pid) for pid in processes_carrying(marker))
    return sorted(n for n in names if n)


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


BANNER_END = b"Press Ctrl-C to stop."


class DemoTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pellucor_demo_test_")
        self.run_dir = os.path.join(self.dir, "run")
        self.marker = "PELLUCOR_DEMO_RUN_DIR=" + self.run_dir
        self.http_port = free_port()
        self.ws_port = free_port()
        while self.ws_port == self.http_port:
            self.ws_port = free_port()
        env = dict(os.environ, PELLUCOR_DEMO_RUN_DIR=self.run_dir,
                   PELLUCOR_DEMO_HTTP_PORT=str(self.http_port),
                   PELLUCOR_DEMO_WS_PORT=str(self.ws_port))
        if EMULATOR:
            env["PELLUCOR_EMULATOR"] = EMULATOR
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

    def start(self, stdout, stderr=subprocess.DEVNULL, env=None):
        return subprocess.Popen(["bash", DEMO, BUILD], env=env or self.env, stdout=stdout,
                                stderr=stderr, start_new_session=True)

    def start_until_banner(self):
        """A demo whose banner has been printed, with what it printed up to its end."""
        demo = self.start(subprocess.PIPE)
        printed = b""
        deadline = time.monotonic() + 60 * SLOWDOWN
        while BANNER_END not in printed and time.monotonic() < deadline:
            line = demo.stdout.readline()
            if not line:
                break
            printed += line
        self.assertIn(BANNER_END, printed, "the demo never printed its banner")
        return demo, printed.decode()

    def run_refused(self, env):
        """A demo that is expected to refuse: its exit status and what it printed."""
        demo = subprocess.run(["bash", DEMO, BUILD], env=env, capture_output=True,
                              timeout=30 * SLOWDOWN, start_new_session=True)
        return demo.returncode, demo.stdout.decode(), demo.stderr.decode()

    def assert_all_stopped(self, demo):
        self.assertIsNotNone(demo.wait(timeout=30 * SLOWDOWN))
        if demo.stdout:
            demo.stdout.close()
        self.assertTrue(wait_until(lambda: not processes_carrying(self.marker), 15 * SLOWDOWN),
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
                demo, banner = self.start_until_banner()
                # The banner comes once both servers listen.
                self.assertIn(f"ws://localhost:{self.ws_port}", banner)
                self.assertIn(f"http://localhost:{self.http_port}/config", banner)
                self.assertFalse(port_is_free(self.http_port))
                self.assertFalse(port_is_free(self.ws_port))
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

    def test_a_second_demo_on_a_run_folder_in_use_leaves_the_first_untouched(self):
        demo, _ = self.start_until_banner()
        try:
            camera = os.path.join(self.run_dir, "camera")
            kept = {path: os.stat(path) for path in
                    [os.path.join(camera, name) for name in sorted(os.listdir(camera))] +
                    [os.path.join(self.run_dir, "logs", "demo.log")]}
            fifo = os.path.join(self.run_dir, "thermal.fifo")
            fifo_inode = os.stat(fifo).st_ino
            with open(os.path.join(self.run_dir, "logs", "demo.log"), "rb") as f:
                demo_log = f.read()
            self.assertTrue(wait_until(lambda: os.listdir(os.path.join(self.run_dir, "snapshots")),
                                       10 * SLOWDOWN), "no snapshot was written")
            # Finished snapshots; one being written has a name of its own until it is whole.
            snapshots = sorted(n for n in os.listdir(os.path.join(self.run_dir, "snapshots"))
                               if ".partial" not in n)
            # Other ports, so that only the run folder stands in the way.
            second = dict(self.env, PELLUCOR_DEMO_HTTP_PORT=str(free_port()),
                          PELLUCOR_DEMO_WS_PORT=str(free_port()))
            status, out, err = self.run_refused(second)
            self.assertNotEqual(status, 0)
            self.assertIn("in use", err)
            self.assertIn(self.run_dir, err)
            self.assertNotIn("Pellucor screening", out)

            for path, before in kept.items():
                after = os.stat(path)
                self.assertEqual((after.st_ino, after.st_mtime_ns, after.st_size),
                                 (before.st_ino, before.st_mtime_ns, before.st_size), path)
            # The pipe's own times change with every frame; it must still be the same pipe.
            self.assertEqual(os.stat(fifo).st_ino, fifo_inode)
            with open(os.path.join(self.run_dir, "logs", "demo.log"), "rb") as f:
                self.assertEqual(f.read(), demo_log)
            for name in snapshots:
                self.assertTrue(os.path.exists(os.path.join(self.run_dir, "snapshots", name)), name)
            # The first demo's programs run on, on the settings it stored.
            self.assertEqual(programs_carrying(self.marker),
                             ["pellucor_screening", "pellucor_thermal_source"])
            with urllib.request.urlopen(f"http://127.0.0.1:{self.http_port}/config",
                                        timeout=10 * SLOWDOWN) as reply:
                self.assertIn(f'"websocket_port": "{self.ws_port}"', reply.read().decode())
            self.assertIsNone(demo.poll())
            os.kill(demo.pid, signal.SIGINT)
            self.assert_all_stopped(demo)
        finally:
            self.kill_leftovers()

    def test_a_chosen_port_that_is_taken_is_refused_before_anything_starts(self):
        for variable in ("PELLUCOR_DEMO_HTTP_PORT", "PELLUCOR_DEMO_WS_PORT"):
            with self.subTest(variable=variable), socket.socket(socket.AF_INET) as holder:
                # Another program's listener, on IPv4 only as the HTTP server listens.
                holder.bind(("127.0.0.1", 0))
                holder.listen()
                taken = holder.getsockname()[1]
                status, out, err = self.run_refused(dict(self.env, **{variable: str(taken)}))
                self.assertNotEqual(status, 0)
                self.assertIn(f"port {taken}", err)
                self.assertIn(variable, err)
                self.assertNotIn("Pellucor screening", out)
                self.assertEqual(processes_carrying(self.marker), [])
                self.assertFalse(os.path.exists(self.run_dir), "the refused demo made its run folder")

    def test_relative_paths_are_taken_from_where_it_is_called(self):
        # A build folder given relative to the caller's folder; a missing scene's error says so.
        caller = os.path.dirname(os.path.abspath(BUILD))
        relative_build = os.path.basename(os.path.abspath(BUILD))
        demo = subprocess.run(["bash", DEMO, relative_build, "no_such_scene.json"], env=self.env,
                              cwd=caller, capture_output=True, timeout=30 * SLOWDOWN)
        self.assertEqual(demo.returncode, 2)
        err = demo.stderr.decode()
        self.assertIn(os.path.join(caller, "no_such_scene.json"), err)
        self.assertIn(f"relative paths are taken from {caller}", err)


if __name__ == "__main__":
    BUILD = sys.argv.pop(1)
    if len(sys.argv) > 1:
        EMULATOR = sys.argv.pop(1)
    if len(sys.argv) > 1:
        SLOWDOWN = int(sys.argv.pop(1))
    unittest.main()
