# Put first on PYTHONPATH by `vesk run` for the Python processes that its
# program starts: traces the child (see vesk.cli.children).
try:
    from vesk.cli import children
except ImportError:  # a Python without vesk: the child runs untraced
    pass
else:
    children.run_startup()
