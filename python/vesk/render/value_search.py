"""Searching the values of a trace's calls: their arguments' and return values' texts.

The texts are made once per opened trace, by a thread of their own that starts
with the first search, and kept as large strings of one line per call (in
chunks of CHUNK_CALLS calls). A search then runs the regular expression over
those strings at C speed and maps each match back to its call. A search that
comes before all texts are made waits up to WAIT_SECONDS, then answers from
the calls done so far and says how many that was.
"""

from __future__ import annotations

import array
import bisect
import re
import threading
from typing import Callable, Iterator, Optional

CHUNK_CALLS = 20_000
WAIT_SECONDS = 1.5


class Chunk:
    """The texts of consecutive calls as one string, a call per line."""

    __slots__ = ("text", "line_starts", "numbers")

    def __init__(self, texts: "list[str]", numbers: "array.array"):
        self.text = "\n".join(texts)
        self.numbers = numbers
        self.line_starts = array.array("q")
        at = 0
        for text in texts:
            self.line_starts.append(at)
            at += len(text) + 1

    def matching_numbers(self, search: Callable, verify: Callable) -> Iterator[int]:
        """The numbers of the calls whose line matches, each once."""
        position = 0
        while True:
            found = search(self.text, position)
            if found is None:
                return
            line = bisect.bisect_right(self.line_starts, found.start()) - 1
            line_end = self.line_starts[line + 1] - 1 if line + 1 < len(self.line_starts) else len(self.text)
            # A pattern that matched across the line break (with \s, say) is tried on the line alone.
            if found.end() <= line_end or verify(self.text[self.line_starts[line]:line_end]):
                yield self.numbers[line]
            position = line_end + 1
            if position > len(self.text):
                return


class ValueTexts:
    """The value texts of a trace's calls, made in the background once asked for.

    ``texts_of()`` yields (call number, text) in call number order; the texts
    must hold no line break (the readers' texts escape them)."""

    def __init__(self, texts_of: Callable[[], Iterator[tuple]], total: int):
        self._texts_of = texts_of
        self.total = total
        self.chunks: list = []
        self.done = threading.Event()
        self.failed: Optional[BaseException] = None
        self.reached = 0
        """Calls (by number) whose texts are made: the next number to look at."""
        self._started = False
        self._lock = threading.Lock()

    def start(self) -> None:
        with self._lock:
            if self._started:
                return
            self._started = True
        threading.Thread(target=self._make, name="vesk value texts", daemon=True).start()

    def _make(self) -> None:
        texts: list = []
        numbers = array.array("I")
        try:
            for number, text in self._texts_of():
                texts.append(text.replace("\n", " "))
                numbers.append(number)
                if len(texts) == CHUNK_CALLS:
                    self.chunks.append(Chunk(texts, numbers))
                    self.reached = number + 1
                    texts, numbers = [], array.array("I")
            if texts:
                self.chunks.append(Chunk(texts, numbers))
            self.reached = self.total
        except BaseException as error:  # noqa: BLE001 - the searches say so; the viewer goes on
            self.failed = error
        finally:
            self.done.set()

    def search(self, compiled) -> tuple:
        """(matching call numbers in order, how many calls were looked at: the first ones by number)."""
        # Each call's text is a line of its own: ^ and $ stand for its start and end.
        compiled = re.compile(compiled.pattern, compiled.flags | re.MULTILINE)
        self.start()
        self.done.wait(WAIT_SECONDS)
        if self.failed is not None:
            raise self.failed
        reached = self.reached
        chunks = list(self.chunks)
        verify = lambda line: compiled.search(line) is not None  # noqa: E731
        found = [number for chunk in chunks for number in chunk.matching_numbers(compiled.search, verify)]
        return found, reached
