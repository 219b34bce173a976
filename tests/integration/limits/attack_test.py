#!/usr/bin/env python3
"""attack_test.py TESSIVAR_BINARY DATA_DIR ATTACK_SCRIPT

A scaled-down attack from 127.0.0.2 on the real portal (the Docker back end, one environment):
  - 2,000 idle and 500 slow-header connections held: /ping, the signed-in start page and a relayed
    HEAD from 127.0.0.1 answer with p99 <= 50 ms and none fails (a relayed GET within 50 ms of its
    quiet p99: the test image's server makes it wait for a delayed ACK);
  - 500 unfinished 63 KB heads, then 10 unsigned POSTs of 10 MiB: refused (403 or closed) without
    their bodies being taken in, the portal's RSS grows little and comes back down;
  - no accept failure is logged and the portal is still running.
Prints "N passed, N failed"; exit status 0 only when every check passed."""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from portal_driver import Checks  # noqa: E402

BIN, DATA, ATTACK = sys.argv[1:4]
checks = Checks()
check = checks.check

out = os.path.join(tempfile.mkdtemp(prefix="tessivar-limits-"), "figures.json")
run = subprocess.run([sys.executable, ATTACK, BIN, DATA, "--label", "test", "--idle", "2000", "--slow", "500",
                      "--heads", "500", "--posts", "10", "--samples", "100", "--settle", "3", "--reopen", "50", "--after", "7",
                      "--max-p99", "50", "--json", out], timeout=170)
check("the attack ran to its end", os.path.exists(out), f"exit status {run.returncode}")
figures = json.load(open(out)) if os.path.exists(out) else {}
for name in ("ping", "page", "relay_head"):
    m = figures.get(f"hold_{name}", {})
    check(f"{name} during the hold: p99 <= 50 ms, nothing failed",
          m.get("p99_ms", 1e9) <= 50 and m.get("failed", 1) == 0 and m.get("samples", 0) >= 100, m)
# A relayed GET waits about 40 ms for the test image's two writes even on a quiet portal: the
# attack must not add more than 50 ms to its p99.
m, quiet = figures.get("hold_relay", {}), figures.get("quiet_relay", {})
check("relayed GET during the hold: p99 within 50 ms of the quiet one, nothing failed",
      m.get("p99_ms", 1e9) <= quiet.get("p99_ms", 0) + 50 and m.get("failed", 1) == 0, (m, quiet))
start = figures.get("rss_start_mib", 0)
# 500 heads of 63 KB would take 31 MiB in buffers alone; the heads are held, not copied.
check("unfinished heads cost at most their buffers", figures.get("heads_rss_growth_mib", 1e9) <= 48, figures)
answers = figures.get("posts_answers", {})
check("unsigned POSTs are refused from their head", set(answers) <= {"403", "0"} and answers.get("403", 0) >= 1,
      answers)
check("unsigned 10 MiB bodies are not taken in", figures.get("posts_rss_peak_mib", 1e9) - start <= 48, figures)
check("memory comes back after the attack", figures.get("posts_rss_after_mib", 1e9) - start <= 24, figures)
check("no accept failure was logged", figures.get("log_accept_failures", 1) == 0, figures)
check("the portal is still running", figures.get("portal_alive") is True, figures)
sys.exit(checks.summary())
