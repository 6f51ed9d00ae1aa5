// Shows which bundle runs and which native plugins the page can reach.
(function () {
  'use strict';

  function text(id, value) {
    document.getElementById(id).textContent = value;
  }

  function showPlugins() {
    var list = document.getElementById('plugins');
    var names = window.Halvio ? Object.keys(window.Halvio.Plugins).sort() : [];
    list.innerHTML = '';
    if (names.length === 0) {
      list.innerHTML = '<li class="muted">No native bridge: open this page in the application.</li>';
      return;
    }
    names.forEach(function (name) {
      var item = document.createElement('li');
      item.textContent = name;
      list.appendChild(item);
    });
  }

  function showBundle() {
    text('origin', location.href);
    var updater = window.Halvio && window.Halvio.Plugins.HalvioUpdater;
    if (!updater || !updater.current) return;
    updater.current().then(function (result) {
      var bundle = (result && result.bundle) || {};
      text('bundle', bundle.id || 'builtin');
      text('version', bundle.version || 'builtin');
    }).catch(function () {});
  }

  showPlugins();
  showBundle();
})();
