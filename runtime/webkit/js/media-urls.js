// The page's media URLs of the app origin, turned into URLs of the window's loopback media server.
// WebKit's media player reads no custom scheme, so <video src="clip.webm"> in a page of
// app://localhost never plays as it stands; the same file from the media server plays and seeks.
// Called at document start, before the page's own scripts, with the server's base URL
// ("http://127.0.0.1:<port>/<token>/<bundle folder key>/") and the origins of the app's own documents. It is injected
// into every frame, since srcdoc and about:blank frames have no URL a pattern could match: a
// document of another origin returns at once and gets nothing of it.
//
// What the page reads stays what it wrote: src, currentSrc, the src attribute and the markup
// serialised give the app URL, never the server's, whose port and token change at every launch.
// Media of the app origin is asked for with CORS (a crossorigin of our own, in the anonymous state,
// where the page set none, and hidden from it), so that canvas, WebGL and WebAudio read it as they
// read same-origin media.
(function (mediaBase, ownOrigins) {
  'use strict';
  if (ownOrigins.indexOf(self.origin) < 0) return;
  // Once a realm: WebKit injects the script again after document.open(), into the realm that has
  // it already, and a second copy would take the first one's readings for the element's own.
  var srcOfMedia = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, 'src');
  if (!/\[native code\]\s*\}$/.test(Function.prototype.toString.call(srcOfMedia.get))) return;

  var appOrigin = 'app://localhost';
  // The server answers the app origin's CORS requests only; a document of another own origin
  // (a development server) asks without, as before.
  var asksWithCors = self.origin === appOrigin;
  // Our crossorigin value: an unknown keyword is the anonymous state, and this one tells ours
  // from the page's wherever the element goes (a clone, the markup).
  var ourCors = 'halvio-media';
  var XHTML = 'http://www.w3.org/1999/xhtml';

  var elementProto = Element.prototype;
  var getAttribute = elementProto.getAttribute, setAttribute = elementProto.setAttribute;
  var getAttributeNS = elementProto.getAttributeNS, setAttributeNS = elementProto.setAttributeNS;
  var hasAttribute = elementProto.hasAttribute, removeAttribute = elementProto.removeAttribute;
  var querySelectorAll = elementProto.querySelectorAll;
  var fragmentQuerySelectorAll = DocumentFragment.prototype.querySelectorAll;
  function getter(proto, name) {
    var d = Object.getOwnPropertyDescriptor(proto, name);
    return d && d.get;
  }
  var shadowRootOf = getter(elementProto, 'shadowRoot');
  var localNameOf = getter(elementProto, 'localName');
  var namespaceOf = getter(elementProto, 'namespaceURI');

  // What the page wrote, by element: {text, turned}, so that an attribute read gives the very text
  // (a framework that compares it with its own value must not set it again and reload the video).
  var written = new WeakMap();

  function isMedia(node) {
    if (!node || node.nodeType !== 1 || namespaceOf.call(node) !== XHTML) return false;
    var name = localNameOf.call(node);
    return name === 'video' || name === 'audio' || name === 'source';
  }
  function isMediaElement(node) {
    return isMedia(node) && localNameOf.call(node) !== 'source';
  }

  // The media server's URL for a URL of the app origin; any other value as it is. Every URL of
  // the app origin goes there, whatever its name: the server judges a file by what it holds.
  function mediaURL(value, element) {
    if (value === null || value === undefined) return value;
    var url;
    try {
      url = new URL(String(value), (element && element.baseURI) || document.baseURI);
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
  function isOurs(value) {
    return typeof value === 'string' && value.lastIndexOf(mediaBase, 0) === 0;
  }
  // The app URL of a media server URL; any other value as it is.
  function appURL(value) {
    return isOurs(value) ? appOrigin + '/' + value.slice(mediaBase.length) : value;
  }
  // What the page reads of an element's src attribute whose value is `value`.
  function shownSrc(element, value) {
    if (!isOurs(value)) return value;
    var record = written.get(element);
    return record && record.turned === value ? record.text : appURL(value);
  }

  // The value to set as the src of a media element or <source>, and what the page wrote kept.
  function turn(element, value) {
    var turned = mediaURL(value, element);
    if (turned !== value) written.set(element, {text: String(value), turned: turned});
    else written.delete(element);
    return turned;
  }
  // Whether `name` is "crossorigin", in any case, at the least cost for every other name.
  function isCorsName(name) {
    name = String(name);
    return name.length === 11 && name.toLowerCase() === 'crossorigin';
  }

  // Media from the server is asked for with CORS, other media as the page set it. Called after
  // every change of the src of the element or of its <source> children, before the load starts.
  function settle(media) {
    if (!asksWithCors || !isMediaElement(media)) return;
    var src = getAttribute.call(media, 'src'), fromServer;
    if (src !== null) {
      fromServer = isOurs(src);
    } else {
      var sources = querySelectorAll.call(media, ':scope > source[src]');
      fromServer = sources.length > 0 && isOurs(getAttribute.call(sources[0], 'src'));
    }
    var cors = getAttribute.call(media, 'crossorigin');
    if (fromServer && cors === null) setAttribute.call(media, 'crossorigin', ourCors);
    else if (!fromServer && cors === ourCors) removeAttribute.call(media, 'crossorigin');
  }
  function settleOwner(element) {
    settle(localNameOf.call(element) === 'source' ? element.parentNode : element);
  }
  function isOurCors(element, name) {
    return isCorsName(name) && isMediaElement(element) && getAttribute.call(element, 'crossorigin') === ourCors;
  }

  function rewrite(element) {
    var src = getAttribute.call(element, 'src');
    if (src === null || isOurs(src)) return;
    var turned = turn(element, src);
    if (turned !== src) setAttribute.call(element, 'src', turned);
  }

  // src, set in script before the element loads, and read back as the app URL.
  [HTMLMediaElement.prototype, HTMLSourceElement.prototype].forEach(function (proto) {
    var descriptor = Object.getOwnPropertyDescriptor(proto, 'src');
    if (!descriptor || !descriptor.set) return;
    Object.defineProperty(proto, 'src', {
      configurable: true, enumerable: descriptor.enumerable,
      get: function () { return appURL(descriptor.get.call(this)); },
      set: function (value) {
        descriptor.set.call(this, turn(this, value));
        settleOwner(this);
      }
    });
  });
  var currentSrc = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, 'currentSrc');
  if (currentSrc && currentSrc.get) {
    Object.defineProperty(HTMLMediaElement.prototype, 'currentSrc', {
      configurable: true, enumerable: currentSrc.enumerable,
      get: function () { return appURL(currentSrc.get.call(this)); }
    });
  }
  var crossOrigin = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, 'crossOrigin');
  if (crossOrigin && crossOrigin.set) {
    Object.defineProperty(HTMLMediaElement.prototype, 'crossOrigin', {
      configurable: true, enumerable: crossOrigin.enumerable,
      get: function () { return isOurCors(this, 'crossorigin') ? null : crossOrigin.get.call(this); },
      // The page's own value, which it keeps; none (null) lets ours in again.
      set: function (value) {
        crossOrigin.set.call(this, value);
        settle(this);
      }
    });
  }

  function attributeName(name) {
    return String(name).toLowerCase();
  }
  elementProto.getAttribute = function (name) {
    var value = getAttribute.call(this, name);
    if (value === null || !isMedia(this)) return value;
    if (attributeName(name) === 'src') return shownSrc(this, value);
    return isOurCors(this, name) ? null : value;
  };
  elementProto.getAttributeNS = function (namespace, name) {
    var value = getAttributeNS.call(this, namespace, name);
    if (value === null || namespace || !isMedia(this)) return value;
    if (name === 'src') return shownSrc(this, value);
    return isOurCors(this, name) ? null : value;
  };
  elementProto.hasAttribute = function (name) {
    return hasAttribute.call(this, name) && !isOurCors(this, name);
  };
  elementProto.setAttribute = function (name, value) {
    var lower = isMedia(this) ? attributeName(name) : '';
    if (lower === 'src') value = turn(this, value);
    setAttribute.call(this, name, value);
    if (lower === 'src' || lower === 'crossorigin') settleOwner(this);
  };
  elementProto.setAttributeNS = function (namespace, name, value) {
    var media = !namespace && isMedia(this);
    if (media && name === 'src') value = turn(this, value);
    setAttributeNS.call(this, namespace, name, value);
    if (media && (name === 'src' || name === 'crossorigin')) settleOwner(this);
  };
  elementProto.removeAttribute = function (name) {
    var lower = isMedia(this) ? attributeName(name) : '';
    // Ours stays: the page removes a value it never set.
    if (isOurCors(this, name)) return;
    removeAttribute.call(this, name);
    if (lower === 'src' || lower === 'crossorigin') settleOwner(this);
  };
  var attrValue = Object.getOwnPropertyDescriptor(Attr.prototype, 'value');
  if (attrValue && attrValue.get) {
    Object.defineProperty(Attr.prototype, 'value', {
      configurable: true, enumerable: attrValue.enumerable, set: attrValue.set,
      get: function () {
        var value = attrValue.get.call(this), owner = this.ownerElement;
        return owner && !this.namespaceURI && this.localName === 'src' && isMedia(owner) ? shownSrc(owner, value) : value;
      }
    });
  }

  // The markup of a tree, as the page wrote it. Only markup that holds a server URL is looked at.
  var ourCorsMarkup = ' crossorigin="' + ourCors + '"';
  function escapedAttribute(text) {
    return text.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/\u00a0/g, '&nbsp;')
        .replace(/</g, '&lt;').replace(/>/g, '&gt;');
  }
  var documentQuerySelectorAll = Document.prototype.querySelectorAll;
  function shownMarkup(markup, root, withRoot) {
    if (typeof markup !== 'string' || markup.indexOf(mediaBase) < 0) return markup;
    // The texts of the tree's elements, in document order, for each server URL.
    var texts = {};
    var elements = [];
    if (withRoot && root.nodeType === 1) elements.push(root);
    var select = {1: querySelectorAll, 9: documentQuerySelectorAll, 11: fragmentQuerySelectorAll}[root.nodeType];
    var inner = select ? select.call(root, 'video, audio, source') : [];
    for (var i = 0; i < inner.length; ++i) elements.push(inner[i]);
    elements.forEach(function (element) {
      var record = written.get(element);
      if (!record || getAttribute.call(element, 'src') !== record.turned) return;
      (texts[record.turned] = texts[record.turned] || []).push(record.text);
    });
    var base = escapedAttribute(mediaBase);
    markup = markup.split(ourCorsMarkup).join('');
    return markup.replace(/="([^"]*)"/g, function (whole, value) {
      if (value.lastIndexOf(base, 0) !== 0) return whole;
      var unescaped = value.replace(/&quot;/g, '"').replace(/&nbsp;/g, '\u00a0').replace(/&lt;/g, '<')
          .replace(/&gt;/g, '>').replace(/&amp;/g, '&');
      var queue = texts[unescaped];
      return '="' + escapedAttribute(queue && queue.length ? queue.shift() : appURL(unescaped)) + '"';
    });
  }
  function contentOf(node) {
    // A <template>'s markup is that of its content.
    return node.content instanceof DocumentFragment ? node.content : node;
  }
  function wrapMarkupGetter(proto, name, withRoot) {
    var descriptor = Object.getOwnPropertyDescriptor(proto, name);
    if (!descriptor || !descriptor.get) return;
    Object.defineProperty(proto, name, {
      configurable: true, enumerable: descriptor.enumerable, set: descriptor.set,
      get: function () { return shownMarkup(descriptor.get.call(this), contentOf(this), withRoot); }
    });
  }
  wrapMarkupGetter(elementProto, 'outerHTML', true);
  wrapMarkupGetter(elementProto, 'innerHTML', false);
  wrapMarkupGetter(ShadowRoot.prototype, 'innerHTML', false);
  [elementProto, ShadowRoot.prototype].forEach(function (proto) {
    var getHTML = proto.getHTML;
    if (typeof getHTML !== 'function') return;
    proto.getHTML = function () {
      return shownMarkup(getHTML.apply(this, arguments), contentOf(this), false);
    };
  });
  if (window.XMLSerializer) {
    var serializeToString = XMLSerializer.prototype.serializeToString;
    XMLSerializer.prototype.serializeToString = function (node) {
      return shownMarkup(serializeToString.call(this, node), node, true);
    };
  }

  // Markup set as HTML is turned once its records come, after the script that set it: play() or
  // load() called before then must not start a load that the turn would break off.
  ['play', 'load'].forEach(function (name) {
    var native = HTMLMediaElement.prototype[name];
    HTMLMediaElement.prototype[name] = function () {
      visit(this);
      return native.apply(this, arguments);
    };
  });

  // new Audio(url) sets its src inside the engine.
  var NativeAudio = window.Audio;
  if (NativeAudio) {
    var Audio = function Audio(src) {
      if (!arguments.length) return new NativeAudio();
      var turned = mediaURL(src, null);
      var audio = new NativeAudio(turned);
      if (turned !== src) written.set(audio, {text: String(src), turned: turned});
      settle(audio);
      return audio;
    };
    Audio.prototype = NativeAudio.prototype;
    Object.defineProperty(window, 'Audio', {value: Audio, writable: true, configurable: true});
  }

  // Elements the parser makes, markup set as HTML, and src attributes changed any other way, in
  // the document and in every shadow root met. The records come before the element's load
  // starts, so it loads the turned URL.
  var watched = new WeakSet();
  function visit(node) {
    if (node.nodeType !== 1) return;
    visitElement(node);
    var inner = querySelectorAll.call(node, '*');
    for (var i = 0; i < inner.length; ++i) visitElement(inner[i]);
  }
  function visitElement(element) {
    if (isMedia(element)) {
      rewrite(element);
      settleOwner(element);
    }
    // A declarative shadow root (<template shadowrootmode="open">) is made by the parser alone.
    var root = shadowRootOf.call(element);
    if (root) watch(root);
  }
  function watch(root) {
    if (!root || watched.has(root)) return;
    watched.add(root);
    new MutationObserver(function (records) {
      for (var i = 0; i < records.length; ++i) {
        var record = records[i];
        if (record.type === 'attributes') visit(record.target);
        // A <source> gone may leave its element to a server URL, or to none.
        else if (isMediaElement(record.target) && record.removedNodes.length) settle(record.target);
        for (var j = 0; j < record.addedNodes.length; ++j) visit(record.addedNodes[j]);
      }
    }).observe(root, {childList: true, subtree: true, attributes: true, attributeFilter: ['src']});
    var children = root.childNodes;
    for (var k = 0; k < children.length; ++k) visit(children[k]);
  }
  watch(document);

  // Shadow roots of every kind that a script reaches: attached, and the declarative ones of custom
  // elements, which reach theirs, closed or open, through their ElementInternals.
  var attachShadow = elementProto.attachShadow;
  if (attachShadow) {
    elementProto.attachShadow = function () {
      var root = attachShadow.apply(this, arguments);
      watch(root);
      return root;
    };
  }
  // setHTMLUnsafe() may make declarative roots under a host that is already in place (WebKit
  // makes none there yet); what it made is looked at once it is made.
  [elementProto, ShadowRoot.prototype].forEach(function (proto) {
    var setHTMLUnsafe = proto.setHTMLUnsafe;
    if (typeof setHTMLUnsafe !== 'function') return;
    proto.setHTMLUnsafe = function () {
      var result = setHTMLUnsafe.apply(this, arguments);
      if (this.nodeType === 1) visit(this);
      else watch(this);
      return result;
    };
  });
  if (window.ElementInternals) {
    var internalsRoot = Object.getOwnPropertyDescriptor(ElementInternals.prototype, 'shadowRoot');
    if (internalsRoot && internalsRoot.get) {
      Object.defineProperty(ElementInternals.prototype, 'shadowRoot', {
        configurable: true, enumerable: internalsRoot.enumerable,
        get: function () {
          var root = internalsRoot.get.call(this);
          if (root) watch(root);
          return root;
        }
      });
    }
  }
})
