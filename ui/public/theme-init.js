// Runs before any module so that a light-theme user never sees a dark first paint.
(function () {
  try {
    if (localStorage.getItem('kq-theme') === 'light') document.documentElement.classList.add('theme-light');
  } catch (e) {}
})();
