(function () {
  try {
    if (localStorage.getItem("kq-theme") === "light") document.documentElement.classList.add("theme-light");
  } catch (e) {}
})();
