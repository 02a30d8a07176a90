# The compiled extension. Its public members are described where the package
# presents them (orvane/__init__.pyi, orvane/dense.pyi); this stub only lets the
# package's own modules reach the private ones.
from typing import Any

def __getattr__(name: str) -> Any: ...
