"""Plugin descriptions for the tracer.

A plugin claims frames by code name and file and turns them into records of its
own.  It is described by a dict with the keys "co_names" (list of code names),
"path_fragment" (text the frame's file name must contain), "call_type" and
"return_type" (record types for call and return events), and optionally
"subtype", "events", "call", "process" and "build_context".

The configuration key "plugins" lists where the descriptions live, each as a
dotted path "package.module.NAME" or "package.module:NAME".  The named object
is a description dict, a list of them, or a callable returning either.
"""

import importlib


def load_plugin_data(config) -> list:
    """Return the plugin descriptions that ``config["plugins"]`` names, in order."""
    names = config.get("plugins") or []
    if isinstance(names, str):
        raise TypeError(
            f"config['plugins'] must be a list of dotted paths, not the string {names!r}"
        )
    descriptions = []
    for name in names:
        descriptions.extend(_descriptions_of(name, resolve_plugin(name)))
    return descriptions


def resolve_plugin(name):
    """Import the object that the dotted path ``name`` points to."""
    if not isinstance(name, str) or not name:
        raise TypeError(f"a plugin must be named by a dotted path, not {name!r}")
    if ":" in name:
        module_name, _, attribute_path = name.partition(":")
    else:
        module_name, _, attribute_path = name.rpartition(".")
    if not module_name or not attribute_path:
        raise ImportError(
            f"plugin {name!r} should look like 'package.module.NAME' or 'package.module:NAME'"
        )
    try:
        target = importlib.import_module(module_name)
    except ImportError as error:
        raise ImportError(f"cannot import module {module_name!r} of plugin {name!r}: {error}") from error
    for attribute in attribute_path.split("."):
        try:
            target = getattr(target, attribute)
        except AttributeError:
            raise AttributeError(
                f"plugin {name!r}: {module_name!r} has no attribute {attribute_path!r}"
            ) from None
    return target


def _descriptions_of(name, target) -> list:
    """Turn what a plugin path names into a list of description dicts."""
    if callable(target) and not isinstance(target, dict):
        target = target()
    items = [target] if isinstance(target, dict) else target
    if not isinstance(items, (list, tuple)) or not all(isinstance(item, dict) for item in items):
        raise TypeError(
            f"plugin {name!r} should be a description dict, a list of them, "
            f"or a callable returning one; got {type(target).__name__}"
        )
    return list(items)
