// Placeholder note window start module.
import { renderRoot } from "/assets/index.js";

document.addEventListener("contextmenu", (e) => e.preventDefault(), true);
renderRoot(new URLSearchParams(location.search).get("id") || "");
