// Placeholder main window until the interface build lands in ui/dist.
import { renderRoot } from "/assets/index.js";

document.addEventListener("contextmenu", (e) => e.preventDefault(), true);
renderRoot("Quillmar");
