import os
import random

import pytest


@pytest.fixture(scope="session")
def text():
    """About 600 KB of compressible text: several blocks at every level."""
    words = [b"alpha", b"beta", b"gamma", b"delta", b"frame", b"block", b"stream", b"zlib"]
    rng = random.Random(7)
    return b" ".join(rng.choice(words) + str(rng.randrange(1000)).encode()
                     for _ in range(60000))


@pytest.fixture(scope="session")
def noise():
    return random.Random(11).randbytes(200_000)


@pytest.fixture(scope="session")
def klex_tool():
    """The klex command of the build tree the package was built from, when there is one."""
    build = os.environ.get("KLEX_BUILD_DIR")
    tool = os.path.join(build, "klex") if build else None
    if not tool or not os.access(tool, os.X_OK):
        pytest.skip("KLEX_BUILD_DIR names no build tree with the klex command")
    return tool
