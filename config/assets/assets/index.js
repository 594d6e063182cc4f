// Shared module of the placeholder interface: the command client over the shell bridge.
export function invoke(cmd, args) {
  const bridge = window.__QUILLMAR__;
  if (!bridge) return Promise.reject(new Error("no shell bridge"));
  return bridge.invoke(cmd, args || {});
}

export function listen(event, cb) {
  const bridge = window.__QUILLMAR__;
  return bridge ? bridge.listen(event, cb) : () => {};
}

export function renderRoot(text) {
  const root = document.getElementById("root");
  const h = document.createElement("h1");
  h.textContent = text;
  root.replaceChildren(h);
}
