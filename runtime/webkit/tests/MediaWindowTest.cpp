// The bundle's audio and video in a real WebKitGTK window (run under Xvfb), as a page that came from a
// web server uses them: read by canvas and WebGL, its URLs read back as written, in every frame and
// shadow root of the app, and in the formats a user expects.
#include "BundleWindowTest.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;
using runtime::webkit::testing::gstLaunch;
using runtime::webkit::testing::writeBytes;

namespace {

// played(name, element) plays the element muted and keeps in window.media[name] whether it got past
// its first tenth of a second, or its first failure while it has not.
const char* kIndex = R"(<!doctype html><html><head><meta charset="utf-8"><script>
window.media = {};
window.played = function (name, element) {
  element.muted = true;
  function failed(what) { if (!window.media[name]) window.media[name] = {error: what}; }
  [element].concat(Array.from(element.querySelectorAll('source'))).forEach(function (target) {
    target.addEventListener('error', function () { failed(element.error ? element.error.code : 'source'); });
  });
  element.addEventListener('timeupdate', function onTime() {
    if (element.currentTime <= 0.1) return;
    element.removeEventListener('timeupdate', onTime);
    window.media[name] = {played: true};
  });
  element.play().catch(function (e) { failed(String(e)); });
};
window.allPlayed = function (names) {
  return names.every(function (n) { return window.media[n] && window.media[n].played; }) ? window.media : null;
};
</script></head><body></body></html>)";

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class MediaWindowTest : public runtime::webkit::testing::BundleWindowTest {
 protected:
  MediaWindowTest() : BundleWindowTest(kIndex) {}

  // Two-second clips, made once for the suite: webm (VP8 and Opus), the same bytes under a name
  // with no extension, mp4 (H.264 and AAC) and the same as fragments, as a stream player feeds them.
  static void SetUpTestSuite() {
    BundleWindowTest::SetUpTestSuite();
    clips = new platform::testing::TempDir("halvio-media-clips");
    const std::string video = "videotestsrc num-buffers=60 ! video/x-raw,width=160,height=120,framerate=30/1";
    const std::string audio = "audiotestsrc num-buffers=100 ! audioconvert ! audioresample";
    const fs::path folder = clips->path();
    made = gstLaunch(video + " ! vp8enc deadline=1 ! m. " + audio + " ! opusenc ! m. webmmux name=m ! filesink location=" +
                     (folder / "clip.webm").string()) &&
           gstLaunch(video + " ! openh264enc ! h264parse ! m. " + audio + " ! avenc_aac ! aacparse ! m. mp4mux name=m"
                             " faststart=true ! filesink location=" + (folder / "clip.mp4").string()) &&
           gstLaunch(video + " ! openh264enc ! h264parse ! m. " + audio + " ! avenc_aac ! aacparse ! m. mp4mux name=m"
                             " fragment-duration=500 ! filesink location=" + (folder / "fragments.mp4").string());
  }
  static void TearDownTestSuite() {
    delete clips;
    clips = nullptr;
  }

  void SetUp() override {
    BundleWindowTest::SetUp();
    ASSERT_TRUE(made) << "gst-launch-1.0 could not make the clips";
    fs::create_directories(publicFolder / "clips");
    for (const char* name : {"clip.webm", "clip.mp4", "fragments.mp4"})
      fs::copy_file(clips->path() / name, publicFolder / "clips" / name);
    fs::copy_file(clips->path() / "clip.webm", publicFolder / "clips" / "clip");
  }

  void TearDown() override {
    BundleWindowTest::TearDown();
    if (server) server->stop();
    if (serverThread.joinable()) serverThread.join();
  }

  // The index with `body` as its body.
  void writeIndex(const std::string& body) {
    std::string index = kIndex;
    index.replace(index.find("<body></body>"), 13, "<body>" + body + "</body>");
    writeBytes(publicFolder / "index.html", index);
  }

  // A web server of another origin on 127.0.0.1 with `pages` (path, type, body); its origin.
  std::string startForeignServer(std::vector<std::vector<std::string>> pages) {
    server = std::make_unique<httplib::Server>();
    for (auto& page : pages) {
      server->Get(page[0], [page](const httplib::Request&, httplib::Response& response) {
        response.set_content(page[2], page[1]);
      });
    }
    const int port = server->bind_to_any_port("127.0.0.1");
    serverThread = std::thread([this] { server->listen_after_bind(); });
    return "http://127.0.0.1:" + std::to_string(port);
  }

  // Waits until every one of `names` has played; what each got otherwise.
  ::testing::AssertionResult allPlayed(const std::vector<std::string>& names) {
    const json result = waitFor("allPlayed(" + json(names).dump() + ")");
    if (result.is_object()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << eval("JSON.stringify(window.media)").dump();
  }

  static inline platform::testing::TempDir* clips = nullptr;
  static inline bool made = false;
  std::unique_ptr<httplib::Server> server;
  std::thread serverThread;
};

}  // namespace

// Each way a page asks for a bundle video, with and without its own crossorigin: it plays, and
// canvas, bitmaps and WebGL read its frames; the page reads back the crossorigin it set, none where
// it set none. A video of another origin stays as the page asked for it: it plays, and its frames
// are not the page's to read, as on the web.
TEST_F(MediaWindowTest, TheBundlesVideoIsReadByCanvasBitmapsAndWebGLAndKeepsThePagesCrossorigin) {
  std::string clip = readFile(clips->path() / "clip.webm");
  const std::string foreign = startForeignServer({{"/clip.webm", "video/webm", clip}});
  writeIndex(R"(<video id="markup" src="clips/clip.webm"></video>)"
             R"(<video id="source"><source src="clips/clip.webm" type="video/webm"></video>)"
             R"(<video id="credentials" crossorigin="use-credentials" src="clips/clip.webm"></video>)"
             R"(<video id="anonymous" crossorigin src="clips/clip.webm"></video>)"
             R"(<video id="foreign" src=")" + foreign + R"(/clip.webm"></video>)");
  open();
  eval(R"(
    var scripted = document.createElement('video');
    scripted.id = 'scripted';
    scripted.src = 'clips/clip.webm';
    document.body.appendChild(scripted);
    // The page takes back a crossorigin it set: the media stays readable.
    var removed = document.createElement('video');
    removed.id = 'removed';
    removed.crossOrigin = 'anonymous';
    removed.src = 'clips/clip.webm';
    removed.removeAttribute('crossorigin');
    document.body.appendChild(removed);
    // A bundle video the page swaps for one of another origin: that one is asked for as the page set it.
    var switched = document.createElement('video');
    switched.id = 'switched';
    switched.src = 'clips/clip.webm';
    switched.src = document.getElementById('foreign').src;
    document.body.appendChild(switched);
    window.read = function (element) {
      var out = {crossOrigin: element.crossOrigin, attribute: element.getAttribute('crossorigin'),
                 has: element.hasAttribute('crossorigin')};
      var canvas = document.createElement('canvas');
      canvas.width = 160; canvas.height = 120;
      var context = canvas.getContext('2d');
      context.drawImage(element, 0, 0);
      try {
        var data = context.getImageData(0, 0, 160, 120).data, colours = {};
        for (var i = 0; i < data.length; i += 4) colours[data[i] + ',' + data[i + 1] + ',' + data[i + 2]] = true;
        out.colours = Object.keys(colours).length;
        out.dataURL = canvas.toDataURL().slice(0, 22);
      } catch (e) { out.colours = e.name; }
      var gl = document.createElement('canvas').getContext('webgl');
      gl.bindTexture(gl.TEXTURE_2D, gl.createTexture());
      try {
        gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, element);
        out.webgl = gl.getError();
      } catch (e) { out.webgl = e.name; }
      return createImageBitmap(element).then(function (b) { out.bitmap = b.width; return out; },
                                              function (e) { out.bitmap = e.name; return out; });
    };
    window.frames_ = {};
    document.querySelectorAll('video').forEach(function (v) {
      played(v.id, v);
      v.addEventListener('timeupdate', function once() {
        if (v.currentTime <= 0.1) return;
        v.removeEventListener('timeupdate', once);
        v.pause();
        read(v).then(function (r) { window.frames_[v.id] = r; });
      });
    });
    null)");
  const std::vector<std::string> names = {"markup",    "source",  "scripted", "credentials",
                                          "anonymous", "removed", "foreign",  "switched"};
  ASSERT_TRUE(allPlayed(names));
  const json frames = waitFor("Object.keys(window.frames_).length === 8 ? window.frames_ : null");
  ASSERT_TRUE(frames.is_object()) << eval("JSON.stringify(window.frames_)").dump();
  struct Case {
    const char* name;
    json crossOrigin, attribute;  // as the page reads them
    bool readable;
  };
  const Case cases[] = {
      {"markup", nullptr, nullptr, true},
      {"source", nullptr, nullptr, true},
      {"scripted", nullptr, nullptr, true},
      {"credentials", "use-credentials", "use-credentials", true},
      {"anonymous", "anonymous", "", true},
      {"removed", nullptr, nullptr, true},
      {"foreign", nullptr, nullptr, false},
      {"switched", nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    const json& r = frames[c.name];
    EXPECT_EQ(r["crossOrigin"], c.crossOrigin) << c.name;
    EXPECT_EQ(r["attribute"], c.attribute) << c.name;
    EXPECT_EQ(r["has"], !c.attribute.is_null()) << c.name;
    if (c.readable) {
      // videotestsrc's colour bars
      EXPECT_GE(r.value("colours", 0), 7) << c.name << ": " << r.dump();
      EXPECT_EQ(r["dataURL"], "data:image/png;base64,") << c.name;
      EXPECT_EQ(r["webgl"], 0) << c.name;
      EXPECT_EQ(r["bitmap"], 160) << c.name;
    } else {
      EXPECT_EQ(r["colours"], "SecurityError") << c.name << ": " << r.dump();
      EXPECT_EQ(r["webgl"], "SecurityError") << c.name;
    }
  }
}

// Whatever way a page writes a media URL, it reads back what it wrote: the attribute's very text,
// src and currentSrc as the app URL, and the markup as written, never the media server's address.
TEST_F(MediaWindowTest, ThePageReadsBackTheMediaURLsItWrote) {
  writeIndex(R"(<div id="box"><video id="relative" src="./clips/clip.webm#t=0.5"></video>)"
             R"(<video id="source"><source id="inner" src="clips/clip.webm"></video></div>)");
  open();
  eval(R"(
    var box = document.getElementById('box');
    var set = document.createElement('video');
    set.id = 'set';
    set.setAttribute('src', 'clips/clip.webm?a=1&b=2');
    box.appendChild(set);
    var assigned = document.createElement('video');
    assigned.id = 'assigned';
    assigned.src = '/clips/clip.webm';
    box.appendChild(assigned);
    window.audio = new Audio('clips/clip.webm');
    ['relative', 'source', 'set', 'assigned'].forEach(function (id) { played(id, document.getElementById(id)); });
    played('audio', window.audio);
    null)");
  ASSERT_TRUE(allPlayed({"relative", "source", "set", "assigned", "audio"}));
  struct Case {
    const char* element;
    const char* attribute;  // getAttribute('src') and the attribute node's value
    const char* src;
    const char* currentSrc;  // nullptr: a <source>, which has none
  };
  const Case cases[] = {
      {"relative", "./clips/clip.webm#t=0.5", "app://localhost/clips/clip.webm#t=0.5", "app://localhost/clips/clip.webm#t=0.5"},
      {"inner", "clips/clip.webm", "app://localhost/clips/clip.webm", nullptr},
      {"source", nullptr, "", "app://localhost/clips/clip.webm"},
      {"set", "clips/clip.webm?a=1&b=2", "app://localhost/clips/clip.webm?a=1&b=2", "app://localhost/clips/clip.webm?a=1&b=2"},
      {"assigned", "/clips/clip.webm", "app://localhost/clips/clip.webm", "app://localhost/clips/clip.webm"},
  };
  for (const auto& c : cases) {
    const std::string element = "document.getElementById('" + std::string(c.element) + "')";
    EXPECT_EQ(eval(element + ".getAttribute('src')"), c.attribute ? json(c.attribute) : json()) << c.element;
    EXPECT_EQ(eval(element + ".getAttributeNode('src') && " + element + ".getAttributeNode('src').value"),
              c.attribute ? json(c.attribute) : json()) << c.element;
    EXPECT_EQ(eval(element + ".src"), c.src) << c.element;
    if (c.currentSrc) {
      EXPECT_EQ(eval(element + ".currentSrc"), c.currentSrc) << c.element;
    }
  }
  EXPECT_EQ(eval("audio.src + ' ' + audio.currentSrc + ' ' + audio.getAttribute('src')"),
            "app://localhost/clips/clip.webm app://localhost/clips/clip.webm clips/clip.webm");

  // The markup, by every way a page serialises it.
  const json markup = eval(R"([box.innerHTML, box.outerHTML, box.getHTML(), new XMLSerializer().serializeToString(box),
                                document.documentElement.outerHTML])");
  ASSERT_EQ(markup.size(), 5u) << markup.dump();
  for (const auto& text : markup) {
    const std::string html = text.get<std::string>();
    EXPECT_EQ(html.find("127.0.0.1"), std::string::npos) << html;
    EXPECT_EQ(html.find("crossorigin"), std::string::npos) << html;
    EXPECT_NE(html.find(R"(src="./clips/clip.webm#t=0.5")"), std::string::npos) << html;
    EXPECT_NE(html.find(R"(<source id="inner" src="clips/clip.webm")"), std::string::npos) << html;
    EXPECT_NE(html.find(R"(src="clips/clip.webm?a=1&amp;b=2")"), std::string::npos) << html;
    EXPECT_NE(html.find(R"(src="/clips/clip.webm")"), std::string::npos) << html;
  }
  // Markup read back and set again plays as the first did.
  eval("var copy = document.createElement('div'); copy.innerHTML = box.innerHTML; document.body.appendChild(copy);"
       "played('copied', copy.querySelector('#set')); null");
  EXPECT_TRUE(allPlayed({"copied"}));
}

// An app that keeps where the user was stores the video's currentSrc; the media server's port and
// token change at the next launch, the stored app URL still plays.
TEST_F(MediaWindowTest, AStoredCurrentSrcPlaysOnTheNextLaunch) {
  writeIndex(R"(<video id="v" src="clips/clip.webm"></video>)");
  open();
  eval("played('first', document.getElementById('v')); null");
  ASSERT_TRUE(allPlayed({"first"}));
  const json stored = eval("document.getElementById('v').currentSrc");
  EXPECT_EQ(stored, "app://localhost/clips/clip.webm");
  const std::string serverOf = "performance.getEntriesByType('resource').map(function (e) { return e.name; })"
                               ".filter(function (n) { return n.indexOf('clip.webm') >= 0; })[0] || null";
  const json firstServer = eval(serverOf);
  close();

  writeIndex("");
  open();
  eval("var next = document.createElement('video'); next.src = " + stored.dump() + ";"
       "document.body.appendChild(next); played('next', next); null");
  ASSERT_TRUE(allPlayed({"next"}));
  // The media server's own address, where the page's resource timings tell it, changed.
  const json nextServer = eval(serverOf);
  if (firstServer.is_string() && nextServer.is_string()) {
    EXPECT_NE(firstServer, nextServer);
  }
}

// Media plays in every document and shadow root of the app: a srcdoc frame, an about:blank frame a
// script fills, a frame a script writes, a declarative shadow root, a closed one of a custom element
// that reaches it through its ElementInternals, and a closed attached one. A frame of another origin
// gets nothing of the page's media script.
TEST_F(MediaWindowTest, MediaPlaysInEveryDocumentAndShadowRootOfTheApp) {
  const std::string foreign = startForeignServer({{"/frame.html", "text/html", R"(<!doctype html><script>
    var d = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, 'src');
    parent.postMessage({nativeSrc: /\[native code\]/.test(String(d.set)),
                        nativeAttribute: /\[native code\]/.test(String(Element.prototype.setAttribute))}, '*');
  </script>)"}});
  writeIndex(R"(<iframe id="srcdoc" srcdoc="<video src='clips/clip.webm'></video>"></iframe>)"
             R"(<iframe id="blank"></iframe>)"
             R"(<div id="declarative"><template shadowrootmode="open">)"
             R"(<video src="clips/clip.webm"></video></template></div>)"
             R"(<media-card id="card"><template shadowrootmode="closed">)"
             R"(<video src="clips/clip.webm"></video></template></media-card>)"
             R"(<div id="attached"></div>)");
  open();
  eval(R"(
    window.foreignReport = null;
    window.addEventListener('message', function (e) { if ('nativeSrc' in e.data) window.foreignReport = e.data; });
    var other = document.createElement('iframe');
    other.src = )" + json(foreign + "/frame.html").dump() + R"(;
    document.body.appendChild(other);

    var blank = document.getElementById('blank').contentDocument;
    blank.body.innerHTML = '<video src="clips/clip.webm"></video>';
    var written = document.createElement('iframe');
    document.body.appendChild(written);
    written.contentDocument.open();
    written.contentDocument.write('<!doctype html><video src="clips/clip.webm"></video>');
    written.contentDocument.close();

    // A component defined once the page is parsed, as a late script defines it.
    customElements.define('media-card', class extends HTMLElement {
      constructor() { super(); this.root = this.attachInternals().shadowRoot; }
    });
    var attachedRoot = document.getElementById('attached').attachShadow({mode: 'closed'});
    attachedRoot.innerHTML = '<video src="clips/clip.webm"></video>';

    played('blank', blank.querySelector('video'));
    played('written', written.contentDocument.querySelector('video'));
    played('declarative', document.getElementById('declarative').shadowRoot.querySelector('video'));
    played('card', document.getElementById('card').root.querySelector('video'));
    played('attached', attachedRoot.querySelector('video'));
    var frame = document.getElementById('srcdoc');
    function srcdoc() {
      var video = frame.contentDocument.querySelector('video');
      if (video) played('srcdoc', video); else setTimeout(srcdoc, 50);
    }
    srcdoc();
    null)");
  EXPECT_TRUE(allPlayed({"srcdoc", "blank", "written", "declarative", "card", "attached"}));
  EXPECT_EQ(waitFor("window.foreignReport"), json({{"nativeSrc", true}, {"nativeAttribute", true}}));
}

// H.264 and AAC in mp4 play and seek, Media Source takes them as fragments, as stream players (HLS
// and DASH ones) feed it, and a clip whose name has no extension plays by what it holds.
TEST_F(MediaWindowTest, AnMp4OfH264AndAacPlaysAndSeeksAndMediaSourceTakesItsFragments) {
  writeIndex(R"(<video id="mp4" src="clips/clip.mp4"></video><video id="extensionless" src="clips/clip"></video>)");
  open();
  EXPECT_EQ(eval(R"(document.createElement('video').canPlayType('video/mp4; codecs="avc1.42E01E, mp4a.40.2"'))"),
            "probably");
  EXPECT_EQ(eval(R"(MediaSource.isTypeSupported('video/mp4; codecs="avc1.42E01E, mp4a.40.2"'))"), true);
  eval(R"(
    var mp4 = document.getElementById('mp4');
    mp4.addEventListener('seeked', function () { window.seeked = {at: mp4.currentTime, duration: mp4.duration}; });
    mp4.addEventListener('timeupdate', function onTime() {
      if (mp4.currentTime <= 0.1) return;
      mp4.removeEventListener('timeupdate', onTime);
      mp4.currentTime = 1.0;
    });
    played('mp4', mp4);

    var streamed = document.createElement('video');
    var source = new MediaSource();
    streamed.src = URL.createObjectURL(source);
    source.addEventListener('sourceopen', function () {
      var buffer = source.addSourceBuffer('video/mp4; codecs="avc1.42E01E, mp4a.40.2"');
      fetch('clips/fragments.mp4').then(function (r) { return r.arrayBuffer(); }).then(function (bytes) {
        buffer.addEventListener('updateend', function () { source.endOfStream(); }, {once: true});
        buffer.appendBuffer(bytes);
      });
    }, {once: true});
    played('streamed', streamed);
    played('extensionless', document.getElementById('extensionless'));
    null)");
  EXPECT_TRUE(allPlayed({"mp4", "streamed", "extensionless"}));
  const json seeked = waitFor("window.seeked");
  EXPECT_NEAR(seeked.value("at", 0.0), 1.0, 0.25) << seeked.dump();
  EXPECT_NEAR(seeked.value("duration", 0.0), 2.0, 0.4) << seeked.dump();
}
