"""What the source-tree checks (check_*.py) share: each checks itself on a
planted violation first, so that a pattern that silently stopped matching
cannot pass unnoticed, then prints every violation it finds in the tree."""


def run(self_test, violations, root, what):
    """Exit status: 0 when the tree holds no violation, 1 otherwise; `what`
    names them after their count."""
    self_test()
    found = violations(root)
    for v in found:
        print(v)
    if found:
        print(f"{len(found)} {what}")
        return 1
    return 0
