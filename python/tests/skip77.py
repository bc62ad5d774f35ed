# pytest plugin for ctest: a session in which every test was skipped prints "skipped: <reasons>"
# and exits 77, so that ctest reports the test as skipped rather than passed.
import pytest

_outcomes = {"passed": 0, "failed": 0, "skipped": []}


def pytest_runtest_logreport(report):
    if report.when == "call" and report.passed:
        _outcomes["passed"] += 1
    elif report.failed:
        _outcomes["failed"] += 1
    elif report.skipped:
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
        _outcomes["skipped"].append(reason.replace("Skipped: ", ""))


@pytest.hookimpl(trylast=True)
def pytest_sessionfinish(session, exitstatus):
    if exitstatus == 0 and _outcomes["skipped"] and not _outcomes["passed"] \
            and not _outcomes["failed"]:
        print("\nskipped: " + "; ".join(sorted(set(_outcomes["skipped"]))))
        session.exitstatus = 77
