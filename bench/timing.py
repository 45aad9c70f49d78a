"""Timing helper of the benchmarks."""
import time


def best_time(fn, repeat):
    """The shortest of `repeat` runs of fn(), in seconds."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best
