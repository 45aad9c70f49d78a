"""Timing shared by the benchmarks."""
import time


def best_time(fn, repeat):
    """Best wall time of `repeat` calls of fn()."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best
