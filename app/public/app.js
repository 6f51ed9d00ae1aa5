// The demo client of the update engine: shows the running bundle, lists the installed ones, asks
// the local update service for a newer one, downloads it with a progress bar and switches to it.
(function () {
  'use strict';

  var updater = window.Halvio && window.Halvio.Plugins.HalvioUpdater;
  var offered = null;

  function byId(id) { return document.getElementById(id); }
  function text(id, value) { byId(id).textContent = value; }
  function failed(where) {
    return function (error) { text('service', where + ': ' + (error && error.message ? error.message : error)); };
  }

  function showPlugins() {
    var list = byId('plugins');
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
    if (!updater) return;
    updater.current().then(function (result) {
      var bundle = (result && result.bundle) || {};
      text('bundle', bundle.id || 'builtin');
      text('version', (bundle.version || 'builtin') + ' (native ' + result.native + ')');
    }).catch(failed('current'));
  }

  function showBundles() {
    if (!updater) return;
    updater.list().then(function (result) {
      var list = byId('bundles');
      list.innerHTML = '';
      var bundles = (result && result.bundles) || [];
      if (bundles.length === 0) list.innerHTML = '<li class="muted">None yet.</li>';
      bundles.forEach(function (bundle) {
        var item = document.createElement('li');
        var label = document.createElement('span');
        label.textContent = bundle.version + ' · ' + bundle.id + ' · ' + bundle.status;
        var use = document.createElement('button');
        use.className = 'quiet';
        use.textContent = 'Use';
        use.onclick = function () { updater.set({ id: bundle.id }).catch(failed('set')); };
        item.appendChild(label);
        item.appendChild(use);
        list.appendChild(item);
      });
    }).catch(failed('list'));
  }

  function check() {
    text('service', 'Asking the update service…');
    updater.getLatest().then(function (latest) {
      offered = latest;
      var newer = latest.url && latest.kind !== 'up_to_date';
      text('service', newer ? 'Version ' + latest.version + ' is available.'
                            : 'Up to date (' + (latest.message || latest.kind || 'no newer version') + ').');
      byId('download').disabled = !newer;
    }).catch(failed('The update service did not answer'));
  }

  function download() {
    if (!offered) return;
    var progress = byId('progress');
    progress.hidden = false;
    progress.value = 0;
    byId('download').disabled = true;
    var options = { url: offered.url, version: offered.version, checksum: offered.checksum || '' };
    if (offered.session_key || offered.sessionKey) options.sessionKey = offered.session_key || offered.sessionKey;
    if (offered.manifest && offered.manifest.length) options.manifest = offered.manifest;
    updater.download(options).then(function (bundle) {
      progress.value = 100;
      text('service', 'Downloaded ' + bundle.version + ': choose "Use" to switch to it.');
      showBundles();
    }).catch(failed('download'));
  }

  showPlugins();
  showBundle();
  if (updater) {
    updater.addListener('download', function (event) { byId('progress').value = event.percent; });
    byId('check').onclick = check;
    byId('download').onclick = download;
    showBundles();
    // This page works: tell the engine, so it keeps this bundle.
    updater.notifyAppReady().catch(function () {});
  } else {
    byId('check').disabled = true;
  }
})();
