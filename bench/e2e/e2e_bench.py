#!/usr/bin/env python3
"""End-to-end benchmarks of `quillsort mail` on Maildir trees, beside the physical floor and
the Debian peer filters, printed as one table.

Usage: e2e_bench.py --quillsort BIN [--work DIR] [--sizes 1000,10000,100000] [--repeats 5]
                    [--peer-repeats 3] [--skip-peers] [--skip-latency] [--skip-memory]

What it measures, each on a fresh copy of one generated corpus (page cache warm for every tool
alike):
  batch      `quillsort mail --once` over N new messages in the inbox, wall time from start to
             exit; the floor program (floor.c) with --sync each (every rename flushed before
             the next), --sync batch (each folder flushed once at the end, as Quillsort flushes
             each folder once per flag change, copy or move of a batch) and --sync none;
             sieve-filter with the default and with no fsync; maildrop and procmail one process
             per message.
             Median of the repeats; batches from --once-from messages on run once.
  latency    the running host: time from a message's rename into new/ to its file appearing in
             its destination folder under its final name, over a steady trickle and a burst.
  memory     VmHWM and VmRSS of the host watching the largest sorted tree, and the peak
             resident size of `--once` over it.
Every tool's result is checked against the floor's: the same folder for every Message-ID (and
the same Seen and Flagged flags for the tools that set flags); a figure is shown only for a run
that sorted alike.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import inotify_log  # noqa: E402
import make_rules  # noqa: E402
import sorted_state  # noqa: E402

ACCOUNT = "bench"


def log(text):
    print(text, file=sys.stderr, flush=True)


class Rows(list):
    """The table's rows; each is also written to standard error as it is measured."""

    def append(self, row):
        log("  row: " + " | ".join(row))
        super().append(row)


class Bench:
    def __init__(self, args):
        self.args = args
        self.work = os.path.abspath(args.work)
        self.quillsort = os.path.abspath(args.quillsort)
        os.makedirs(self.work, exist_ok=True)
        self.rules = os.path.join(self.work, "rules")
        make_rules.main_with([self.rules, "--account", ACCOUNT])
        self.floor = os.path.join(self.work, "floor")
        subprocess.run([os.environ.get("CC", "cc"), "-O2", "-o", self.floor,
                        os.path.join(HERE, "floor.c")], check=True)
        self.rows = Rows()
        self.reference = {}
        self.sorted_homes = {}

    # Trees ---------------------------------------------------------------------------------

    def corpus(self, count):
        path = os.path.join(self.work, "corpus-%d" % count)
        done = path + ".done"
        if not os.path.exists(done):
            shutil.rmtree(path, ignore_errors=True)
            log("generating %d messages" % count)
            subprocess.run([sys.executable, os.path.join(HERE, "make_corpus.py"), path,
                            str(count)], check=True)
            open(done, "w").close()
        return path

    def fresh_tree(self, count, name):
        """A new bench home whose Maildir holds the corpus in new/ and the five empty folders."""
        home = os.path.join(self.work, "run-" + name)
        if os.path.exists(home):
            subprocess.run(["rm", "-rf", home], check=True)
        os.makedirs(home)
        maildir = os.path.join(home, "Maildir")
        subprocess.run(["cp", "-a", self.corpus(count), maildir], check=True)
        for folder in make_rules.FOLDERS:
            for sub in ("cur", "new", "tmp"):
                os.makedirs(os.path.join(maildir, "." + folder, sub), exist_ok=True)
        config = os.path.join(home, ".config", "quillsort")
        os.makedirs(config)
        shutil.copy(os.path.join(self.rules, "rules.plist"), os.path.join(config, "rules.plist"))
        with open(os.path.join(config, "mail.toml"), "w") as out:
            out.write('index = "%s/.local/share/quillsort/library.sqlite"\n\n[[account]]\n'
                      'name = "%s"\npath = "%s"\nlayout = "maildir++"\n' % (home, ACCOUNT, maildir))
        os.makedirs(os.path.join(home, "run"), mode=0o700)
        return home, maildir

    def host_command(self, home, once):
        command = [self.quillsort, "mail", "--silent", "--config",
                   os.path.join(home, ".config", "quillsort", "mail.toml"),
                   "--runtime-folder", os.path.join(home, "run")]
        return command + (["--once"] if once else [])

    def host_environment(self, home):
        environment = {key: value for key, value in os.environ.items()
                       if not key.startswith("XDG_") and key != "DBUS_SESSION_BUS_ADDRESS"}
        environment["HOME"] = home
        return environment

    # Runs ----------------------------------------------------------------------------------

    def timed(self, command, environment=None, log_path=os.devnull, preexec=None):
        """Runs `command`; answers (wall seconds, peak resident KiB)."""
        with open(log_path, "wb") as sink:
            start = time.monotonic()
            process = subprocess.Popen(command, env=environment, stdout=sink, stderr=sink,
                                       preexec_fn=preexec)
            _, status, usage = os.wait4(process.pid, 0)
            seconds = time.monotonic() - start
        process.returncode = os.waitstatus_to_exitcode(status)
        if process.returncode != 0:
            raise RuntimeError("%s exited %d (log %s)" % (command[0], process.returncode, log_path))
        return seconds, usage.ru_maxrss

    def check(self, count, tool, maildir, folders_only=False):
        found = sorted_state.state(maildir)
        problems = sorted_state.compare(self.reference[count], found, folders_only)
        if len(found[0]) != count:
            problems.append("%d messages instead of %d" % (len(found[0]), count))
        if problems:
            raise RuntimeError("%s sorted %d messages differently from the floor: %s"
                               % (tool, count, "; ".join(problems[:3])))

    def run_floor(self, count, sync, name):
        _, maildir = self.fresh_tree(count, name)
        seconds, _ = self.timed([self.floor, "--sync", sync,
                                 os.path.join(self.rules, "floor.rules"), maildir])
        if count not in self.reference:
            self.reference[count] = sorted_state.state(maildir)
            per = sorted_state.counts(self.reference[count][0])
            log("  sorted: " + " ".join("%s=%d" % item for item in sorted(per.items())))
        self.check(count, "floor", maildir)
        return seconds

    def run_quillsort(self, count, name):
        home, maildir = self.fresh_tree(count, name)
        log_path = os.path.join(home, "quillsort.log")
        seconds, peak = self.timed(self.host_command(home, True), self.host_environment(home),
                                   log_path)
        self.check(count, "quillsort", maildir)
        return seconds, peak, home

    def run_sieve(self, count, name, fsync):
        home, maildir = self.fresh_tree(count, name)
        conf = os.path.join(self.work, "dovecot.conf")
        with open(conf, "w") as out:
            out.write("protocols =\nssl = no\nmail_uid = nobody\nmail_gid = nogroup\n"
                      "first_valid_uid = 0\nfirst_valid_gid = 0\n")
        for path in (self.work, self.rules, conf, os.path.join(self.rules, "rules.sieve")):
            os.chmod(path, os.stat(path).st_mode | 0o755 if os.path.isdir(path) else 0o644)
        subprocess.run(["chown", "-R", "nobody:nogroup", home], check=True)
        command = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                   "env", "HOME=" + home, "USER=nobody",
                   "sieve-filter", "-c", conf, "-o", "mail_location=maildir:" + maildir,
                   "-o", "log_path=/dev/null", "-o", "info_log_path=/dev/null"]
        if not fsync:
            command += ["-o", "mail_fsync=never"]
        command += ["-e", "-W", os.path.join(self.rules, "rules.sieve"), "INBOX"]
        seconds, _ = self.timed(command, log_path=os.path.join(home, "sieve.log"))
        self.check(count, "sieve-filter", maildir)
        return seconds

    def run_each(self, count, name, tool):
        home, maildir = self.fresh_tree(count, name)
        if tool == "maildrop":
            rc = os.path.join(home, "maildroprc")
            shutil.copy(os.path.join(self.rules, "maildroprc"), rc)
            os.chmod(rc, 0o600)
            command = ["maildrop", rc]
        else:
            command = ["procmail", "-m", "MAILDIR={maildir}",
                       os.path.join(self.rules, "procmailrc")]
        seconds, _ = self.timed([sys.executable, os.path.join(HERE, "deliver_each.py"), maildir,
                                 "--"] + command, log_path=os.path.join(home, tool + ".log"))
        self.check(count, tool, maildir, folders_only=True)
        return seconds

    def repeated(self, repeats, work):
        return statistics.median(work(i) for i in range(repeats))

    # Measures ------------------------------------------------------------------------------

    def batch(self):
        sizes = [int(size) for size in self.args.sizes.split(",")]
        self.rates = {}
        for count in sizes:
            repeats = 1 if count >= self.args.once_from else self.args.repeats
            log("batch of %d messages, %d runs each" % (count, repeats))
            # Side by side: each repeat runs the floor and Quillsort one after the other.
            floors = {sync: [] for sync in ("each", "batch", "none")
                      if count < self.args.flush_each_limit or sync != "each"}
            ours, peaks = [], []
            for i in range(repeats):
                for sync in floors:
                    floors[sync].append(self.run_floor(count, sync, "floor"))
                seconds, peak, home = self.run_quillsort(count, "quillsort-%d" % count)
                self.sorted_homes[count] = home
                ours.append(seconds)
                peaks.append(peak)
            rate = {key: count / statistics.median(values) for key, values in floors.items()}
            rate["quillsort"] = count / statistics.median(ours)
            self.rates[count] = rate
            log("  " + ", ".join("%s %.0f/s" % item for item in rate.items()))
            target = "≥ 50 %" if count == 10000 else ""
            for sync, label in [(sync, label) for sync, label in (
                                ("each", "floor, rename + flush each"),
                                ("batch", "floor, rename, one flush at end"),
                                ("none", "floor, rename, no flush")) if sync in rate]:
                self.rows.append(("batch %d: msg/s vs %s" % (count, label),
                                  "%.0f" % rate["quillsort"], "%.0f" % rate[sync],
                                  "%.2f" % (rate["quillsort"] / rate[sync]),
                                  target if sync == "each" else ""))
            self.rows.append(("batch %d: peak resident of --once" % count,
                              "%.1f MB" % (statistics.median(peaks) / 1024), "", "", ""))
            if not self.args.skip_peers and count <= self.args.peer_limit:
                self.peers(count)

    def peers(self, count):
        repeats = self.args.peer_repeats if count < 10000 else 1
        rate = self.rates[count]
        candidates = [("sieve-filter (default fsync)", "sieve-filter",
                       lambda i: self.run_sieve(count, "sieve", True)),
                      ("sieve-filter (mail_fsync=never)", "sieve-filter",
                       lambda i: self.run_sieve(count, "sieve", False))]
        if count <= self.args.spawn_limit:
            candidates += [("maildrop, a process per message", "maildrop",
                            lambda i: self.run_each(count, "maildrop", "maildrop")),
                           ("procmail, a process per message", "procmail",
                            lambda i: self.run_each(count, "procmail", "procmail"))]
        for label, program, work in candidates:
            if program == "sieve-filter" and os.geteuid() != 0:
                self.rows.append(("batch %d: msg/s vs %s" % (count, label), "",
                                  "needs root (runs as nobody)", "", ""))
                continue
            if shutil.which(program) is None:
                self.rows.append(("batch %d: msg/s vs %s" % (count, label), "", "not installed",
                                  "", ""))
                continue
            log("  %s, %d runs" % (label, repeats))
            peer = count / self.repeated(repeats, work)
            target = "≥ 10×" if count == 10000 and "never" not in label else ""
            self.rows.append(("batch %d: msg/s vs %s" % (count, label),
                              "%.0f" % rate["quillsort"], "%.0f" % peer,
                              "%.1f" % (rate["quillsort"] / peer), target))

    def latency(self):
        count = self.args.trickle_rate * self.args.trickle_seconds
        for label, rate, total in (("trickle %d/s for %d s" % (self.args.trickle_rate,
                                                                self.args.trickle_seconds),
                                    self.args.trickle_rate, count),
                                   ("burst of %d" % self.args.burst, None, self.args.burst)):
            log("latency: " + label)
            latencies = self.arrivals(total, rate)
            latencies.sort()
            median = statistics.median(latencies) * 1000
            p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))] * 1000
            self.rows.append(("arrival to actions done, %s: median" % label,
                              "%.1f ms" % median, "", "", "≤ 20 ms"))
            self.rows.append(("arrival to actions done, %s: p99" % label,
                              "%.1f ms" % p99, "", "", "≤ 100 ms"))

    def arrivals(self, total, rate):
        """Runs the host, renames `total` messages into new/ (`rate` a second, or all at once),
        and answers each one's seconds from rename to its final name in its final folder."""
        home, maildir = self.fresh_tree(0, "latency")
        staging = os.path.join(self.work, "latency-corpus")
        if not os.path.exists(staging + ".done"):
            shutil.rmtree(staging, ignore_errors=True)
            subprocess.run([sys.executable, os.path.join(HERE, "make_corpus.py"), staging,
                            str(max(total, 2000)), "--seed", "7"], check=True)
            open(staging + ".done", "w").close()
        names = sorted(os.listdir(os.path.join(staging, "new")))[:total]
        # The reference sorting of these messages, by the floor, on a copy.
        reference_home, reference_tree = self.fresh_tree(0, "latency-floor")
        for name in names:
            shutil.copy(os.path.join(staging, "new", name), os.path.join(reference_tree, "new"))
        subprocess.run([self.floor, os.path.join(self.rules, "floor.rules"), reference_tree],
                       check=True, stdout=subprocess.DEVNULL)
        expected = sorted_state.state(reference_tree)[0]
        # The messages wait in the inbox's tmp/, so that arriving is one rename.
        for name in names:
            shutil.copy(os.path.join(staging, "new", name), os.path.join(maildir, "tmp", name))
        folders = [os.path.join(maildir, "cur")] + [
            os.path.join(maildir, "." + folder, "cur") for folder in make_rules.FOLDERS]
        watch = inotify_log.FolderWatch(folders)
        log_file = open(os.path.join(home, "quillsort.log"), "wb")
        host = subprocess.Popen(self.host_command(home, False), env=self.host_environment(home),
                                stdout=log_file, stderr=log_file)
        try:
            return self.timed_arrivals(host, watch, maildir, folders, names, rate, expected,
                                       reference_tree, log_file)
        finally:
            # A failed measure must not leave the host running.
            if host.poll() is None:
                host.kill()
                host.wait()

    def timed_arrivals(self, host, watch, maildir, folders, names, rate, expected,
                       reference_tree, log_file):
        events = []
        stop = threading.Event()

        def reader():
            while not stop.is_set():
                events.extend(watch.read())

        thread = threading.Thread(target=reader, daemon=True)
        thread.start()
        # The host is up once it says how many inboxes it watches; its watcher sets up its
        # watches right after (and takes what arrived before them with its first listing).
        def started():
            with open(log_file.name, "rb") as text:
                return b" inboxes\n" in text.read()

        ready_by = time.monotonic() + 30
        while not started():
            if host.poll() is not None or time.monotonic() > ready_by:
                raise RuntimeError("the host did not start (log %s)" % log_file.name)
            time.sleep(0.01)
        time.sleep(0.2)
        sent = {}
        start = time.monotonic()
        for i, name in enumerate(names):
            if rate:
                due = start + i / rate
                pause = due - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
            os.rename(os.path.join(maildir, "tmp", name), os.path.join(maildir, "new", name))
            sent[name] = time.monotonic()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            state = sorted_state.state(maildir)[0]
            if state == expected:
                break
            time.sleep(0.2)
        time.sleep(0.5)
        host.send_signal(signal.SIGTERM)
        host.wait(timeout=30)
        stop.set()
        os.close(os.open(os.path.join(maildir, "cur", ".wake"), os.O_CREAT | os.O_WRONLY))
        thread.join(timeout=5)
        watch.close()
        log_file.close()
        if watch.overflowed:
            raise RuntimeError("the inotify queue overflowed; latencies are incomplete")
        final = sorted_state.state(maildir)[0]
        problems = sorted_state.compare((expected, []), (final, []), False)
        if problems:
            raise RuntimeError("the running host sorted differently: " + "; ".join(problems[:3]))
        # Each message's final file, and when that name appeared.
        appeared = {}
        for when, folder, name in events:
            appeared.setdefault((folder, name), when)
        by_id = {}
        for folder in folders:
            for name in os.listdir(folder):
                if name.startswith("."):
                    continue
                key = sorted_state.message_id(os.path.join(folder, name))
                by_id[key] = appeared[(folder, name)]
        latencies = []
        for name in names:
            key = sorted_state.message_id(os.path.join(reference_tree,
                                                       *self.location(reference_tree, name)))
            latencies.append(by_id[key] - sent[name])
        return latencies

    @staticmethod
    def location(tree, name):
        for folder in ["."] + ["." + folder for folder in make_rules.FOLDERS]:
            directory = os.path.join(tree, folder, "cur")
            for file in os.listdir(directory):
                if file.split(":2,")[0] == name:
                    return folder, "cur", file
        raise RuntimeError("the floor lost " + name)

    def memory(self):
        count = max(int(size) for size in self.args.sizes.split(","))
        log("memory: the host watching %d sorted messages" % count)
        home = self.sorted_homes.get(count)
        if home is None:
            if count not in self.reference:  # the batch phase was skipped: sort once with the floor
                self.run_floor(count, "none", "floor")
            _, _, home = self.run_quillsort(count, "quillsort-%d" % count)
        log_file = open(os.path.join(home, "watching.log"), "wb")
        host = subprocess.Popen(self.host_command(home, False), env=self.host_environment(home),
                                stdout=log_file, stderr=log_file)
        time.sleep(self.args.memory_wait)
        status = {}
        with open("/proc/%d/status" % host.pid) as text:
            for line in text:
                key, _, value = line.partition(":")
                status[key] = value.strip()
        host.send_signal(signal.SIGTERM)
        host.wait(timeout=30)
        log_file.close()
        self.rows.append(("host watching %d messages: VmRSS" % count, status["VmRSS"].replace(
            " kB", " kB"), "", "", "≤ 64 MB"))
        self.rows.append(("host watching %d messages: VmHWM" % count, status["VmHWM"], "", "",
                          "≤ 64 MB"))

    def table(self):
        header = ("measure", "ours", "floor/peer", "ratio", "target")
        widths = [max(len(row[i]) for row in self.rows + [header]) for i in range(5)]
        lines = [" | ".join(cell.ljust(widths[i]) for i, cell in enumerate(header)),
                 "-+-".join("-" * width for width in widths)]
        for row in self.rows:
            lines.append(" | ".join(cell.ljust(widths[i]) for i, cell in enumerate(row)))
        return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quillsort", required=True)
    parser.add_argument("--work", default=os.path.join(os.environ.get("TMPDIR", "/tmp"),
                                                       "quillsort-e2e"))
    parser.add_argument("--sizes", default="1000,10000,100000")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--peer-repeats", type=int, default=3)
    parser.add_argument("--once-from", type=int, default=100000,
                        help="batches of at least this many messages run once")
    parser.add_argument("--flush-each-limit", type=int, default=1000000,
                        help="batches this large or larger skip the floor that flushes each move")
    parser.add_argument("--peer-limit", type=int, default=10000,
                        help="largest batch the peers run on")
    parser.add_argument("--spawn-limit", type=int, default=1000,
                        help="largest batch for the one-process-per-message peers")
    parser.add_argument("--trickle-rate", type=int, default=20)
    parser.add_argument("--trickle-seconds", type=int, default=30)
    parser.add_argument("--burst", type=int, default=1000)
    parser.add_argument("--memory-wait", type=float, default=5.0)
    parser.add_argument("--skip-peers", action="store_true")
    parser.add_argument("--skip-batch", action="store_true")
    parser.add_argument("--skip-latency", action="store_true")
    parser.add_argument("--skip-memory", action="store_true")
    args = parser.parse_args()
    bench = Bench(args)
    failed = False
    for skip, phase in ((args.skip_batch, bench.batch), (args.skip_latency, bench.latency),
                        (args.skip_memory, bench.memory)):
        if skip:
            continue
        try:
            phase()
        except (RuntimeError, OSError, subprocess.SubprocessError) as failure:
            # A phase that fails shows as a row; the figures measured so far still print.
            failed = True
            bench.rows.append((phase.__name__ + " failed", str(failure)[:120], "", "", ""))
    print(bench.table())
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
