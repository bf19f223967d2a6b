"""The harness's own console text: escapes and carriage returns go, however
the stream is cut into chunks."""

import pytest

from vmharness import ConsoleText, strip_ansi

STREAM = ("Menu\x1b[2J\x1b[H\x1b[7mcdrom\x1b[m é\r\nPress\x1b[?25l ENTER"
          "\x1b(B\x1bc\r\n").encode()


@pytest.mark.parametrize("size", [1, 2, 3, 5, 7, len(STREAM)])
def test_chunks_give_the_whole_text(size):
    console = ConsoleText()
    for i in range(0, len(STREAM), size):
        console.feed(STREAM[i:i + size])
    assert console.text == strip_ansi(STREAM.decode()) == "Menucdrom é\nPress ENTER\n"
