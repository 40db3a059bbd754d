"""The web viewer of stored traces: a small local server (:mod:`vesk.viewer.server`)
with plain HTML, CSS and JavaScript assets, and the JSON views of the call-tree
model that the page asks for (:mod:`vesk.viewer.api`)."""
