"""The problem list the interop scripts share: check() notes a condition
that does not hold, report() prints what was noted and gives the exit
status (0 when every check held)."""

problems = []


def check(condition, what):
    if not condition:
        problems.append(what)
    return condition


def report(label="FAIL:", summary=True):
    for p in problems:
        print(label, p)
    if summary:
        print(f"{len(problems)} problems" if problems else "every check holds")
    return 1 if problems else 0
