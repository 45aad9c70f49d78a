"""Date and time helpers of the batch fairness utilities."""
import time


class DateUtil:
    @staticmethod
    def current_milli_time():
        """The current time in whole milliseconds since the epoch."""
        return int(round(time.time() * 1000))
