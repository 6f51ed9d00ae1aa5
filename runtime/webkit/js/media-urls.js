// The page's media URLs of the app origin, turned into URLs of the window's loopback media server.
// WebKit's media player reads no custom scheme, so <video src="clip.webm"> in a page of
// app://localhost never plays as it stands; the same file from the media server plays and seeks.
// Called with the server's base URL ("http://127.0.0.1:<port>/<token>/<bundle folder key>/") at
// document start, in every frame of the app origin, before the page's own scripts.
(function (mediaBase) {
  'use strict';

  // The media server's URL for a URL of the app origin; any other value as it is.
  function mediaURL(value) {
    if (value === null || value === undefined) return value;
    var url;
    try {
      url = new URL(String(value), document.baseURI);
    } catch (e) {
      return value;
    }
    if (url.protocol !== 'app:' || url.host !== 'localhost') return value;
    // The path stays percent-encoded as the page wrote it; a stray '%' ("100%.webm") is part of
    // the name, as the app scheme takes it, and goes as "%25", since the server takes no bare '%'.
    // A fragment (#t=10) stays the player's.
    var stray = /%(?![0-9A-Fa-f]{2})/g;
    return mediaBase + (url.pathname.replace(/^\/+/, '') + url.search).replace(stray, '%25') + url.hash;
  }

  function isMediaElement(node) {
    return node instanceof HTMLMediaElement || node instanceof HTMLSourceElement;
  }

  function rewrite(element) {
    var src = element.getAttribute('src');
    var turned = mediaURL(src);
    if (turned !== src) setAttribute.call(element, 'src', turned);
  }

  // A src set in script, before the element loads.
  [HTMLMediaElement.prototype, HTMLSourceElement.prototype].forEach(function (proto) {
    var descriptor = Object.getOwnPropertyDescriptor(proto, 'src');
    if (!descriptor || !descriptor.set) return;
    Object.defineProperty(proto, 'src', {
      configurable: true, enumerable: descriptor.enumerable, get: descriptor.get,
      set: function (value) { descriptor.set.call(this, mediaURL(value)); }
    });
  });
  var setAttribute = Element.prototype.setAttribute;
  Element.prototype.setAttribute = function (name, value) {
    if (isMediaElement(this) && String(name).toLowerCase() === 'src') value = mediaURL(value);
    return setAttribute.call(this, name, value);
  };
  var setAttributeNS = Element.prototype.setAttributeNS;
  Element.prototype.setAttributeNS = function (namespace, name, value) {
    if (isMediaElement(this) && !namespace && String(name).toLowerCase() === 'src') value = mediaURL(value);
    return setAttributeNS.call(this, namespace, name, value);
  };

  // new Audio(url) sets its src inside the engine.
  var NativeAudio = window.Audio;
  if (NativeAudio) {
    var Audio = function Audio(src) {
      return arguments.length ? new NativeAudio(mediaURL(src)) : new NativeAudio();
    };
    Audio.prototype = NativeAudio.prototype;
    Object.defineProperty(window, 'Audio', {value: Audio, writable: true, configurable: true});
  }

  // Elements the parser makes, markup set as HTML, and src attributes changed any other way. The
  // records come before the element's load starts, so it loads the turned URL.
  function visit(node) {
    if (node.nodeType !== 1) return;
    if (isMediaElement(node)) rewrite(node);
    if (node.querySelectorAll) {
      var inner = node.querySelectorAll('video, audio, source');
      for (var i = 0; i < inner.length; ++i) rewrite(inner[i]);
    }
  }
  function watch(root) {
    new MutationObserver(function (records) {
      for (var i = 0; i < records.length; ++i) {
        var record = records[i];
        if (record.type === 'attributes') visit(record.target);
        for (var j = 0; j < record.addedNodes.length; ++j) visit(record.addedNodes[j]);
      }
    }).observe(root, {childList: true, subtree: true, attributes: true, attributeFilter: ['src']});
  }
  watch(document);
  var attachShadow = Element.prototype.attachShadow;
  if (attachShadow) {
    Element.prototype.attachShadow = function () {
      var root = attachShadow.apply(this, arguments);
      watch(root);
      return root;
    };
  }
})
