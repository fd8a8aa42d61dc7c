// The page's theme: the system's (the default), or light or dark as chosen in the footer and
// remembered per browser. A plain script, loaded before the page is drawn, so that a dark
// page never flashes light.
(() => {
  const KEY = 'corvane.theme';
  const CHOICES = ['system', 'light', 'dark'];
  const system = window.matchMedia('(prefers-color-scheme: dark)');

  function stored() {
    try {
      const value = localStorage.getItem(KEY);
      return CHOICES.includes(value) ? value : 'system';
    } catch {
      return 'system';
    }
  }

  let choice = stored();

  // The browser's own bar takes the page's colour: both of its entries give the theme chosen.
  const bars = Array.from(document.querySelectorAll('meta[name="theme-color"]'));
  const barColour = {};
  for (const bar of bars) {
    bar.dataset.own = bar.content;
    barColour[bar.media.includes('dark') ? 'dark' : 'light'] = bar.content;
  }

  function apply() {
    const theme = choice === 'system' ? (system.matches ? 'dark' : 'light') : choice;
    document.documentElement.dataset.theme = theme;
    for (const bar of bars) bar.content = choice === 'system' ? bar.dataset.own : barColour[theme];
    const select = document.getElementById('theme');
    if (select && select.value !== choice) select.value = choice;
  }

  apply();
  system.addEventListener('change', apply);
  // Another tab of the same interface changed it.
  window.addEventListener('storage', (event) => {
    if (event.key !== KEY) return;
    choice = stored();
    apply();
  });
  document.addEventListener('DOMContentLoaded', () => {
    const select = document.getElementById('theme');
    if (!select) return;
    select.value = choice;
    select.addEventListener('change', () => {
      choice = CHOICES.includes(select.value) ? select.value : 'system';
      try {
        localStorage.setItem(KEY, choice);
      } catch {
        // kept for this page only
      }
      apply();
    });
  });
})();
