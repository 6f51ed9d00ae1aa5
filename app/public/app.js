// The demo client of the update engine: shows the running bundle and every installed one with its
// status, follows the automatic update (its progress, its outcome, what it staged for the next move
// to the background), and keeps a button for each step by hand: check the local update service,
// download a version not yet stored, use a bundle, reset to the builtin one.
(function () {
  'use strict';

  var updater = window.Halvio && window.Halvio.Plugins.HalvioUpdater;
  var offered = null;
  var running = 'builtin';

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

  function bundleRow(label, isRunning, action) {
    var item = document.createElement('li');
    var span = document.createElement('span');
    span.textContent = label + (isRunning ? ' · running' : '');
    item.appendChild(span);
    if (isRunning) item.className = 'running';
    if (action) item.appendChild(action);
    return item;
  }

  // The builtin bundle first, then every installed one with its status; "Use" on the others.
  function showBundles() {
    if (!updater) return Promise.resolve();
    return Promise.all([updater.current(), updater.list()]).then(function (answers) {
      var current = answers[0] || {};
      var bundle = current.bundle || {};
      running = bundle.id || 'builtin';
      text('bundle', running);
      text('version', (bundle.version || 'builtin') + ' (native ' + current.native + ')');
      byId('reset').disabled = running === 'builtin';
      var list = byId('bundles');
      list.innerHTML = '';
      list.appendChild(bundleRow('builtin · ' + current.native, running === 'builtin', null));
      ((answers[1] && answers[1].bundles) || []).forEach(function (b) {
        var use = null;
        if (b.id !== running) {
          use = document.createElement('button');
          use.className = 'quiet';
          use.textContent = 'Use';
          use.onclick = function () { updater.set({ id: b.id }).catch(failed('set')); };
        }
        list.appendChild(bundleRow(b.version + ' · ' + b.id + ' · ' + b.status, b.id === running, use));
      });
    }).catch(failed('list'));
  }

  function showProgress(percent, version) {
    var progress = byId('progress');
    progress.hidden = false;
    progress.value = percent;
    if (percent < 100) text('service', 'Downloading ' + (version || 'the update') + '… ' + percent + ' %');
  }

  // A stored bundle of the version, staged or not, or nothing: a version already on the device is
  // used, never downloaded again.
  function storedBundle(version) {
    return Promise.all([updater.list(), updater.getNextBundle()]).then(function (answers) {
      var next = answers[1] && answers[1].id ? answers[1] : null;
      var found = null;
      ((answers[0] && answers[0].bundles) || []).forEach(function (b) {
        if (b.version === version && (b.status === 'pending' || b.status === 'success')) found = b;
      });
      return found ? { bundle: found, staged: !!next && next.id === found.id } : null;
    });
  }

  function stagedText(bundle) {
    return 'Version ' + bundle.version + ' is downloaded and staged: it applies when the window is ' +
           'iconified and restored.';
  }

  // What the service's answer means here: nothing newer, a version already stored (running,
  // staged or ready to "Use"), or one to download.
  function check() {
    text('service', 'Asking the update service…');
    byId('download').disabled = true;
    updater.getLatest().then(function (latest) {
      offered = latest;
      if (!latest.url || latest.kind === 'up_to_date') {
        text('service', 'Up to date (' + (latest.message || latest.kind || 'no newer version') + ').');
        return;
      }
      return storedBundle(latest.version).then(function (stored) {
        if (!stored) {
          text('service', 'Version ' + latest.version + ' is available.');
          byId('download').disabled = false;
        } else if (stored.bundle.id === running) {
          text('service', 'Version ' + latest.version + ' is running.');
        } else if (stored.staged) {
          text('service', stagedText(stored.bundle));
        } else {
          text('service', 'Version ' + latest.version + ' is already downloaded: choose "Use" to switch to it.');
        }
      });
    }).catch(failed('The update service did not answer'));
  }

  // After an automatic run: a bundle staged for the next move to the background, or up to date.
  function showStaged(otherwise) {
    return updater.getNextBundle().then(function (next) {
      if (next && next.id && next.id !== running && next.id !== 'builtin') text('service', stagedText(next));
      else if (otherwise) text('service', otherwise);
    }).catch(failed('getNextBundle'));
  }

  function download() {
    if (!offered) return;
    byId('download').disabled = true;
    storedBundle(offered.version).then(function (stored) {
      if (stored) {
        text('service', stored.staged ? stagedText(stored.bundle)
                                      : 'Version ' + offered.version + ' is already downloaded: choose "Use" to switch to it.');
        return;
      }
      showProgress(0, offered.version);
      var options = { url: offered.url, version: offered.version, checksum: offered.checksum || '' };
      if (offered.session_key || offered.sessionKey) options.sessionKey = offered.session_key || offered.sessionKey;
      if (offered.manifest && offered.manifest.length) options.manifest = offered.manifest;
      return updater.download(options).then(function (bundle) {
        byId('progress').value = 100;
        text('service', 'Downloaded ' + bundle.version + ': choose "Use" to switch to it.');
        showBundles();
      });
    }).catch(failed('download'));
  }

  function reset() {
    text('service', 'Going back to the builtin bundle…');
    updater.reset().catch(failed('reset'));
  }

  showPlugins();
  text('origin', location.href);
  if (updater) {
    updater.addListener('download', function (event) {
      showProgress(event.percent, event.bundle && event.bundle.version);
    });
    updater.addListener('downloadComplete', function (event) {
      byId('progress').value = 100;
      text('service', 'Version ' + event.bundle.version + ' is downloaded.');
      showBundles();
    });
    // An automatic run that applied nothing now: it may have staged what it downloaded.
    updater.addListener('noNeedUpdate', function () {
      showStaged('Up to date: the service offers nothing newer.');
    });
    updater.addListener('downloadFailed', function (event) {
      text('service', 'The download of ' + (event.version || 'the update') + ' failed.');
    });
    updater.addListener('updateFailed', function (event) {
      text('service', 'Version ' + (event.bundle && event.bundle.version) + ' failed and was rolled back.');
      showBundles();
    });
    updater.addListener('appReady', function () { showBundles(); });
    byId('check').onclick = check;
    byId('download').onclick = download;
    byId('reset').onclick = reset;
    // This page works: tell the engine, so it keeps this bundle; the list then shows it confirmed.
    updater.notifyAppReady().catch(function () {}).then(showBundles).then(function () { return showStaged(null); });
  } else {
    byId('check').disabled = true;
    byId('reset').disabled = true;
  }
})();
