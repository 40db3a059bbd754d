// Turning the plugin descriptions of the companion package into the plugin table.
#pragma once

#include "cpython/result.h"
#include "plugins/plugin_table.h"

namespace vesk {

// Asks `vesk.plugins.load_plugin_data(config)` for the descriptions and
// builds one processor per description and code name. A broken companion
// package is a fault; a bad description ends loading with its error, and no
// partial table is kept.
Result<PluginTable> load_plugins(PyObject* config);

}  // namespace vesk
