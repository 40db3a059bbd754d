"""The package version, also recorded in every trace document."""

__version__ = "0.1.0"
