"""Golden files for texts that are fixed to the byte: the usage texts."""
import pathlib
import re

USAGE = pathlib.Path(__file__).parent / "data" / "usage"


def usage_of(tool):
    """The tool's whole usage text as its golden file holds it."""
    return (USAGE / (tool + ".txt")).read_text()


def versionless(text):
    """The text with the build's version number replaced, as the golden files have it."""
    return re.sub(r"^Version: .*$", "Version: <version>", text, flags=re.M)
